#pragma once

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "mirror/local_path.hpp"
#include "support/sandbox.hpp"

namespace mirror_test {

namespace fs = std::filesystem;

// Sends the service's log lines to a file of the test, and offers small tree builders.
class LogCapture {
public:
    explicit LogCapture(fs::path file)
        : path_(std::move(file))
        , fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600))
    {
        kestrun_core::log::configure(kestrun_core::log::Filter::parse("debug"), false, fd_.get());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { kestrun_core::log::configure(kestrun_core::log::Filter::parse("info"), false, 1); }

    [[nodiscard]] std::string text() const { return kestrun_test::read_file(path_); }
    [[nodiscard]] std::size_t count(const std::string& needle) const
    {
        const std::string all = text();
        std::size_t found = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++found;
        return found;
    }

private:
    fs::path path_;
    kestrun_core::UniqueFd fd_;
};

// Watches durable placement while it lives: every file renamed into place and every sync, in order.
// At each sync `recorded` names what the database records at that moment (by file name), so that a
// row committed before the sync of its file shows. Syncs still reach the disk (the system's syncfs).
class PlacementWatch {
public:
    explicit PlacementWatch(std::function<std::set<std::string>()> recorded)
        : recorded_(std::move(recorded))
    {
        kestrun_cloud_syncd::mirror::set_placement_hooks_for_tests({
            [this](std::string_view name) {
                const std::lock_guard lock(mutex_);
                waiting_.insert(std::string(name));
                placed_.insert(std::string(name));
            },
            [this](int fd) {
                const std::set<std::string> rows = recorded_();
                const std::lock_guard lock(mutex_);
                for (const std::string& name : waiting_)
                    if (rows.contains(name))
                        early_.insert(name);
                waiting_.clear();
                ++syncs_;
                return ::syncfs(fd) == 0 ? 0 : errno;
            },
        });
    }
    PlacementWatch(const PlacementWatch&) = delete;
    PlacementWatch& operator=(const PlacementWatch&) = delete;
    ~PlacementWatch() { kestrun_cloud_syncd::mirror::set_placement_hooks_for_tests({}); }

    // Placed and never synced afterwards: a power cut could still empty them.
    [[nodiscard]] std::set<std::string> unsynced() const
    {
        const std::lock_guard lock(mutex_);
        return waiting_;
    }
    // Already recorded when the sync that covers them came: the row went first.
    [[nodiscard]] std::set<std::string> recorded_before_sync() const
    {
        const std::lock_guard lock(mutex_);
        return early_;
    }
    [[nodiscard]] std::set<std::string> placed() const
    {
        const std::lock_guard lock(mutex_);
        return placed_;
    }
    [[nodiscard]] int syncs() const
    {
        const std::lock_guard lock(mutex_);
        return syncs_;
    }

private:
    std::function<std::set<std::string>()> recorded_;
    mutable std::mutex mutex_;
    std::set<std::string> waiting_;
    std::set<std::string> placed_;
    std::set<std::string> early_;
    int syncs_ = 0;
};

// The last component of a relative path.
inline std::string file_name_of(std::string_view relative_path)
{
    const auto slash = relative_path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
}

using kestrun_test::set_mtime;

// A tmpfs mounted on a folder for as long as it lives; `mounted()` is false where mounting is not
// allowed (not root, or no mount rights in the container).
class TmpfsMount {
public:
    explicit TmpfsMount(fs::path folder)
        : folder_(std::move(folder))
    {
        fs::create_directories(folder_);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=16m") == 0;
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount()
    {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    [[nodiscard]] bool mounted() const { return mounted_; }

private:
    fs::path folder_;
    bool mounted_ = false;
};

// Every file below a folder (links not followed), as paths relative to it.
inline std::vector<std::string> files_below(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file() && !it->is_symlink())
            found.push_back(fs::relative(it->path(), folder).generic_string());
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace mirror_test
