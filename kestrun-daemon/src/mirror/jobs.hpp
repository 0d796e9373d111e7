#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mirror/scan.hpp"

namespace kestrun_cloud_syncd::mirror {

// One planned action of a mirror cycle for one relative path ("/"-separated, as under the remote).
struct MirrorJob {
    enum class Kind : std::uint8_t { RecordIndex, Upload, Download, Conflict, ForgetIndex };

    Kind kind = Kind::Upload;
    std::string relative_path;
    // RecordIndex: the local size; Download: the remote size.
    std::uint64_t size = 0;
    // RecordIndex: the local modification time, whole seconds.
    std::int64_t mtime_secs = 0;
    // Conflict: the absolute path of the local file.
    std::filesystem::path local_path;
    // Download: the local file as the plan saw it (none: absent). The download is placed only while
    // the live file still matches; otherwise both versions are kept.
    std::optional<LocalFile> planned_local;

    [[nodiscard]] static MirrorJob record_index(std::string relative_path, std::uint64_t size, std::int64_t mtime_secs);
    [[nodiscard]] static MirrorJob upload(std::string relative_path);
    [[nodiscard]] static MirrorJob download(
        std::string relative_path, std::uint64_t remote_size, std::optional<LocalFile> planned_local = std::nullopt);
    [[nodiscard]] static MirrorJob conflict(std::string relative_path, std::filesystem::path local_path);
    [[nodiscard]] static MirrorJob forget_index(std::string relative_path);

    // Upload and Download, the jobs carried out by the transfer workers.
    [[nodiscard]] bool is_transfer() const { return kind == Kind::Upload || kind == Kind::Download; }
};

} // namespace kestrun_cloud_syncd::mirror
