#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "config_render.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/core/files.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core {

namespace {

    constexpr std::string_view kTarget = "kestrun_core::config";
    // Far above any save of ours (a few milliseconds), and a bound on how long a holder that hangs can
    // stall the others.
    constexpr auto kLockLimit = std::chrono::seconds(30);

    void make_private_dir(const std::filesystem::path& dir)
    {
        std::error_code error;
        if (std::filesystem::is_directory(dir, error))
            ::chmod(dir.c_str(), 0700);
    }

    // The folders a save needs, then the lock that the whole read-change-write holds.
    CoreResult<FileLock> begin_write(const AppPaths& paths)
    {
        KR_TRY(paths.ensure_dirs());
        make_private_dir(paths.config_dir());
        make_private_dir(paths.data_dir());
        return FileLock::acquire(lock_file_for(paths.config_file()), kLockLimit);
    }

    bool is_plain_file(const std::filesystem::path& path)
    {
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    // A file at the path that cannot be read as a configuration (a hand edit that does not parse, say)
    // is never written over: it is kept beside as config.toml.bad-<UTC time>, linked so that the path
    // never lacks a file. When no copy can be made the save is refused.
    CoreResult<std::filesystem::path> keep_aside(const std::filesystem::path& path, const CoreError& why)
    {
        const std::time_t now = std::time(nullptr);
        std::tm utc {};
        ::gmtime_r(&now, &utc);
        std::array<char, 32> stamp {};
        std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path kept = path;
            kept += ".bad-" + std::string(stamp.data())
                + (attempt == 0 ? std::string() : fmt::format("-{}", attempt));
            if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                log::warn(kTarget, "config.toml ilegível guardado à parte antes de ser substituído",
                    { { "kept", kept }, { "error", std::string_view(why.display()) } });
                return kept;
            }
            if (errno != EEXIST)
                break;
        }
        return std::unexpected(CoreError::config(fmt::format(
            "{} não pôde ser lido ({}) e não foi possível guardar uma cópia dele: a alteração não foi "
            "gravada para não apagar o arquivo; corrija-o ou remova-o",
            to_valid_utf8(path.native()), why.display())));
    }

    // Writes the record over the file; the file's own lock is held by the caller. A file there that
    // does not read is kept aside first.
    CoreResult<std::optional<std::filesystem::path>> write_locked(
        const AppPaths& paths, const AppConfig& record, const CoreResult<AppConfig>& loaded)
    {
        const std::string text = KR_TRY(detail::render_config_text(record));
        const std::filesystem::path path = paths.config_file();
        std::optional<std::filesystem::path> kept;
        // Anything but a file (a device, a folder) is refused by the write itself.
        if (!loaded && is_plain_file(path))
            kept = KR_TRY(keep_aside(path, loaded.error()));
        KR_TRY(replace_file(path, text));
        return kept;
    }

} // namespace

CoreResult<void> AppConfig::save(const AppPaths& paths) const
{
    // Rendered before anything else, so that a value that cannot be written leaves everything as it was.
    KR_TRY(detail::render_config_text(*this));
    const FileLock lock = KR_TRY(begin_write(paths));
    static_cast<void>(KR_TRY(write_locked(paths, *this, load(paths))));
    return {};
}

CoreResult<ConfigSaved> AppConfig::save_change(
    const AppPaths& paths, const std::function<void(AppConfig&)>& change)
{
    change(*this);
    const FileLock lock = KR_TRY(begin_write(paths));
    const std::filesystem::path path = paths.config_file();
    struct stat info { };
    const bool present = ::stat(path.c_str(), &info) == 0;
    const CoreResult<AppConfig> loaded = load(paths);
    // A file that is gone (or unreadable) gets this program's record whole: nothing it knows is lost.
    ConfigSaved saved { .file = *this, .kept_aside = std::nullopt };
    if (present && loaded) {
        saved.file = *loaded;
        change(saved.file);
    }
    saved.kept_aside = KR_TRY(write_locked(paths, saved.file, loaded));
    return saved;
}

CoreResult<AppConfig> AppConfig::update_file(
    const AppPaths& paths, const std::function<void(AppConfig&)>& change)
{
    const FileLock lock = KR_TRY(begin_write(paths));
    AppConfig current = KR_TRY(load(paths));
    change(current);
    static_cast<void>(KR_TRY(write_locked(paths, current, current)));
    return current;
}

} // namespace kestrun_core
