#pragma once

// The planned actions of a mirror cycle, as plain values: what the plan makes, the transfers carry out
// and the progress records show.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mirror/scan.hpp"

namespace kestrun_cloud_syncd::mirror {

// One cloud file as a listing showed it, as the plan and the transfers compare it.
struct RemoteFile {
    std::uint64_t size = 0;
    // Whole seconds since 1970 (negative before); 0 when the listing gave no usable time.
    std::int64_t mtime_secs = 0;
    // False when the listing gave no size (exported documents): `size` is then 0 and says nothing.
    bool size_known = true;
    // The fraction of the listed time in nanoseconds, as fine as the listing gives it; -1: not known.
    std::int32_t mtime_nsec = -1;

    // The size and whole-second time; the fraction is compared where it matters (same_listed_time).
    bool operator==(const RemoteFile& other) const
    {
        return size == other.size && mtime_secs == other.mtime_secs && size_known == other.size_known;
    }
};

// Whether two listings show the same time to the fraction, where both give one.
[[nodiscard]] inline bool same_listed_time(const RemoteFile& a, const RemoteFile& b)
{
    return a.mtime_secs == b.mtime_secs
        && (a.mtime_nsec < 0 || b.mtime_nsec < 0 || a.mtime_nsec == b.mtime_nsec);
}

// One planned action of a mirror cycle for one relative path ("/"-separated, as under the remote).
struct MirrorJob {
    enum class Kind : std::uint8_t { RecordIndex, Upload, Download, Conflict, ForgetIndex };

    Kind kind = Kind::Upload;
    std::string relative_path;
    // RecordIndex: the local size; Download: the remote size.
    std::uint64_t size = 0;
    // RecordIndex: the local modification time, whole seconds.
    std::int64_t mtime_secs = 0;
    // Download: the local file as the plan saw it; none means the plan saw no local file. The download
    // replaces the local file only while it still matches; otherwise both versions are kept.
    // RecordIndex from record_agreed: the local file as seen, which the row records.
    std::optional<LocalFile> planned_local;
    // RecordIndex and Download: the remote file as listed, which its index row records for that side;
    // none for a download planned without the listing's values.
    std::optional<RemoteFile> remote;
    // Upload: the cloud file the plan saw at the path; none means it saw none. The upload replaces a
    // cloud file only while it is still this one, and never one the plan did not see.
    std::optional<RemoteFile> planned_remote;
    // Upload, Download and Conflict: the local file's own path when it differs from the cloud's (a file
    // renamed on the PC in letter case only, on a cloud that ignores case); empty: the same path.
    std::string local_relative_path;

    // With no remote side given, the remote file is taken to show the local size and time.
    [[nodiscard]] static MirrorJob record_index(
        std::string relative_path, std::uint64_t size, std::int64_t mtime_secs);
    [[nodiscard]] static MirrorJob record_index(std::string relative_path, std::uint64_t size,
        std::int64_t mtime_secs, std::uint64_t remote_size, std::int64_t remote_mtime_secs);
    // The row of a pair found to hold the same content, with both sides as they were seen.
    [[nodiscard]] static MirrorJob record_agreed(
        std::string relative_path, const LocalFile& local, const RemoteFile& remote);
    [[nodiscard]] static MirrorJob upload(
        std::string relative_path, std::optional<RemoteFile> planned_remote = std::nullopt);
    [[nodiscard]] static MirrorJob download(std::string relative_path, std::uint64_t remote_size,
        std::optional<LocalFile> planned_local = std::nullopt);
    [[nodiscard]] static MirrorJob download(std::string relative_path, const RemoteFile& remote,
        std::optional<LocalFile> planned_local = std::nullopt);
    [[nodiscard]] static MirrorJob conflict(std::string relative_path, std::string local_relative_path = {});
    [[nodiscard]] static MirrorJob forget_index(std::string relative_path);

    // Upload and Download, the jobs carried out by the transfer workers.
    [[nodiscard]] bool is_transfer() const { return kind == Kind::Upload || kind == Kind::Download; }
};

} // namespace kestrun_cloud_syncd::mirror
