#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/rclone/detect.hpp"

// Which local files removing an account may delete: those the cloud, listed for the removal, holds in
// the version the index agreed on and the disk still shows. An index row alone says what was agreed,
// never what the cloud holds now: a file deleted or changed in the cloud since stays on the PC.
namespace kestrun_cloud_syncd {

// A local file as it stood when it was found equal to its cloud copy; it may go only while it still
// stands so (any write, rename or change of its metadata shows in one of these).
struct FileStamp {
    std::uint64_t size = 0;
    timespec mtime {};
    timespec ctime {};
    ino_t inode = 0;

    [[nodiscard]] static FileStamp of(const struct stat& info);
    [[nodiscard]] bool matches(const struct stat& info) const;
};

// What the listing made for a removal found: relative path to the stamp of each file the cloud holds.
using CloudHeldFiles = std::unordered_map<std::string, FileStamp>;

// Lists the account's cloud as a cycle does and compares each indexed file as a cycle would: the local
// file and the listed one must both show the row's size and time, and their contents must then be the
// same (the provider's hash where the listing carries one, bytes otherwise), since size and time cannot
// tell a save made in the second the row was written. Runs rclone: never call it with the service
// mutex held. Fails only when the cloud could not be listed.
[[nodiscard]] kestrun_core::Result<CloudHeldFiles> files_the_cloud_holds(
    const kestrun_rclone::RcloneBinary& rclone, const kestrun_core::AccountConfig& account,
    const std::filesystem::path& root, const std::vector<kestrun_core::MirrorIndexEntry>& rows,
    const std::optional<std::string>& bandwidth_limit);

} // namespace kestrun_cloud_syncd
