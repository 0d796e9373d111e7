#pragma once

#include <filesystem>
#include <string>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/result.hpp"
#include "mirror/local_path.hpp"
#include "mirror/scan.hpp"

// What an upload reads: a copy of the local file taken while nothing wrote to it, so that rclone never
// sees its source move. A source that changes under the copy makes rclone fail, and on failing it
// removes what it wrote at the destination, which may have been the cloud's only copy.
namespace kestrun_cloud_syncd::mirror {

class UploadSource {
public:
    // Copies the file (a clone where the file system shares blocks, else an in-kernel copy) under its
    // own name into a folder of its own in staging, with its times, and checks that the file was left
    // untouched while it was copied; a file written meanwhile is copied again, a few times, and then fails as
    // in use.
    [[nodiscard]] static kestrun_core::Result<UploadSource> take(
        const std::filesystem::path& mirror_root, const SafeLocalPath& file);

    UploadSource(UploadSource&& other) noexcept;
    UploadSource& operator=(UploadSource&&) = delete;
    UploadSource(const UploadSource&) = delete;
    UploadSource& operator=(const UploadSource&) = delete;
    // Removes the copy.
    ~UploadSource();

    // The copy, to give rclone.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The local file as it was when the copy was taken: what the upload sends.
    [[nodiscard]] const LocalFile& sent() const { return sent_; }

private:
    UploadSource(kestrun_core::UniqueFd staging, std::string folder_name, kestrun_core::UniqueFd folder,
        std::string name, std::filesystem::path path);

    // The staging folder and the copy's own folder in it, by name and open.
    kestrun_core::UniqueFd staging_;
    std::string folder_name_;
    kestrun_core::UniqueFd folder_;
    // The copy in its folder: the local file's own name.
    std::string name_;
    std::filesystem::path path_;
    LocalFile sent_;
};

} // namespace kestrun_cloud_syncd::mirror
