/*
 * Gives a test its own folder tree and environment and undoes both afterwards. Changes to
 * variables go through set_env, which notes the earlier value in saved_env_; TearDown restores
 * from that map and then deletes root_. The environment belongs to the whole process, so programs
 * the test starts inherit the changes as well. The free functions below need no sandbox.
 */
#include "support/sandbox.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kestrun_test {

namespace {

    std::optional<std::string> get_env(const std::string& name)
    {
        // Keeps an unset variable apart from an empty one, so that TearDown can unset the former
        // again.
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

} // namespace

void SandboxTest::SetUp()
{
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, which is why the string is mutable.
    // left_by_a_test in process.cpp recognises sandboxes by this folder prefix, so the two must
    // change together.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmere-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(home());
    fs::create_directories(bin_dir());
    set_env("HOME", home().string());
    set_env("XDG_CONFIG_HOME", config_home().string());
    set_env("XDG_DATA_HOME", data_home().string());
    set_env("XDG_CACHE_HOME", cache_home().string());
    set_env("RCLONE_CONFIG", rclone_config().string());
    set_env("NO_COLOR", "1");
    prepend_path(bin_dir());
}

void SandboxTest::TearDown()
{
    for (const auto& [name, value] : saved_env_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    saved_env_.clear();
    // root_ is still empty when mkdtemp failed, and then there is nothing to delete.
    if (!root_.empty()) {
        std::error_code error;
        // Make every folder writable again so a test that removed write rights still cleans up.
        for (auto it
             = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            // The folder is opened when the iterator advances, so the new mode is in place before
            // the descent. Symbolic links are left out because chmod would follow them to targets
            // outside the sandbox.
            if (it->is_directory(error) && !it->is_symlink(error))
                ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(root_, error);
    }
}

void SandboxTest::set_env(const std::string& name, const std::optional<std::string>& value)
{
    // Saves on the first change only; a second set_env of the same name would otherwise record the
    // test's own value as the one to restore.
    if (!saved_env_.contains(name))
        saved_env_[name] = get_env(name);
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

void SandboxTest::prepend_path(const fs::path& dir)
{
    const auto current = get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    set_env("PATH", dir.string() + ":" + current);
}

fs::path SandboxTest::write_file(const fs::path& path, const std::string& content)
{
    const fs::path full = path.is_absolute() ? path : root_ / path;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full;
}

fs::path SandboxTest::write_script(const std::string& name, const std::string& body)
{
    const fs::path path = write_file(bin_dir() / name, body);
    // Amounts to mode 0750; without the execute bits the script could not be started by name.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

void set_mtime(const fs::path& path, std::int64_t seconds)
{
    // Sets the access time to the same value. With AT_SYMLINK_NOFOLLOW a symbolic link is stamped
    // itself, not its target.
    const timespec times[2] = { { static_cast<time_t>(seconds), 0 }, { static_cast<time_t>(seconds), 0 } };
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    out << in.rdbuf();
    return out.str();
}

bool wait_for(
    const std::function<bool()>& predicate, std::chrono::milliseconds timeout, std::chrono::milliseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Checked ahead of the deadline, so the predicate runs at least once even with a zero
        // timeout, and once more after the last sleep.
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

} // namespace kestrun_test
