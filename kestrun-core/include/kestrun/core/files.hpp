#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "kestrun/core/error.hpp"
#include "kestrun/core/raii.hpp"

// Writing files whole.
namespace kestrun_core {

// Writes every byte, repeating interrupted and short writes.
[[nodiscard]] CoreResult<void> write_all(int fd, std::string_view bytes);

// Replaces the file with the bytes so that a reader sees the old file or the new one, never a part: a
// fresh private temporary file (0600, created exclusively) in the same folder, flushed to disk, renamed
// over the target, then the folder flushed. The target ends up private to the user; on failure the
// temporary file is gone and the target untouched. A target that is a symbolic link (into a dotfiles
// folder, say) keeps its link: the file it leads to is replaced, in that file's own folder.
// Only a regular file is replaced, or a missing one created: a device, FIFO, socket or folder at the
// target (or at the end of its link) is refused with its path named, and left exactly as it was.
[[nodiscard]] CoreResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Refuses, with the path and what it is named, anything at the path (links followed) that is neither
// missing nor a regular file.
[[nodiscard]] CoreResult<void> check_regular_or_missing(const std::filesystem::path& path);

// An advisory lock (flock) on a small lock file of its own, held until the object goes, so that
// read-change-write steps of several processes on one file happen one after another. The lock file
// is created private when missing and removed by its holder on release; a taker checks that the file
// it locked is still the one at the name, so a removal never lets two holders in at once.
class FileLock {
public:
    // Waits at most `limit` for the lock; past it the error says another program holds it.
    [[nodiscard]] static CoreResult<FileLock> acquire(
        const std::filesystem::path& lock_file, std::chrono::milliseconds limit);

    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    FileLock(std::filesystem::path path, UniqueFd fd)
        : path_(std::move(path))
        , fd_(std::move(fd))
    {
    }
    std::filesystem::path path_;
    UniqueFd fd_;
};

// The lock file kept beside a file: "<name>.lock" in the same folder.
[[nodiscard]] std::filesystem::path lock_file_for(const std::filesystem::path& file);

} // namespace kestrun_core
