/*
 * Builds the mirror's jobs, one factory per kind of work, each filling only the fields its kind
 * needs and leaving the others at their defaults. The shorter forms delegate to fuller ones or are
 * extended by them, so a kind's basic fields are set in one place.
 */
#include "mirror/job.hpp"

#include <utility>

namespace kestrun_cloud_syncd::mirror {

MirrorJob MirrorJob::record_index(std::string relative_path, std::uint64_t size, std::int64_t mtime_secs)
{
    // One size and time stand for both sides, so a 10-byte file is recorded as 10 bytes locally
    // and remotely.
    return record_index(std::move(relative_path), size, mtime_secs, size, mtime_secs);
}

MirrorJob MirrorJob::record_index(std::string relative_path, std::uint64_t size, std::int64_t mtime_secs,
    std::uint64_t remote_size, std::int64_t remote_mtime_secs)
{
    MirrorJob job;
    job.kind = Kind::RecordIndex;
    job.relative_path = std::move(relative_path);
    // The job's own size and time describe the local side; the remote pair goes into the nested
    // record, so the two may differ.
    job.size = size;
    job.mtime_secs = mtime_secs;
    job.remote = RemoteFile { remote_size, remote_mtime_secs, true };
    return job;
}

MirrorJob MirrorJob::record_agreed(
    std::string relative_path, const LocalFile& local, const RemoteFile& remote)
{
    // The base call first copies the local values to the remote side; the listed remote values
    // then replace them.
    MirrorJob job = record_index(std::move(relative_path), local.size, local.mtime);
    RemoteFile listed { remote.size, remote.mtime_secs, true };
    // The three-value initialiser leaves out the nanoseconds, so they are carried over separately.
    listed.mtime_nsec = remote.mtime_nsec;
    job.remote = listed;
    job.planned_local = local;
    return job;
}

MirrorJob MirrorJob::upload(std::string relative_path, std::optional<RemoteFile> planned_remote)
{
    MirrorJob job;
    job.kind = Kind::Upload;
    job.relative_path = std::move(relative_path);
    // An empty value is passed on as empty, keeping it distinct from a planned remote file of zero
    // bytes.
    job.planned_remote = planned_remote;
    return job;
}

MirrorJob MirrorJob::download(
    std::string relative_path, std::uint64_t remote_size, std::optional<LocalFile> planned_local)
{
    MirrorJob job;
    job.kind = Kind::Download;
    job.relative_path = std::move(relative_path);
    // Here the size is the remote one, unlike in an index job; this overload leaves the remote
    // record unset.
    job.size = remote_size;
    job.planned_local = planned_local;
    return job;
}

MirrorJob MirrorJob::download(
    std::string relative_path, const RemoteFile& remote, std::optional<LocalFile> planned_local)
{
    MirrorJob job = download(std::move(relative_path), remote.size, planned_local);
    job.remote = remote;
    return job;
}

MirrorJob MirrorJob::conflict(std::string relative_path, std::string local_relative_path)
{
    MirrorJob job;
    job.kind = Kind::Conflict;
    job.relative_path = std::move(relative_path);
    job.local_relative_path = std::move(local_relative_path);
    return job;
}

MirrorJob MirrorJob::forget_index(std::string relative_path)
{
    MirrorJob job;
    job.kind = Kind::ForgetIndex;
    job.relative_path = std::move(relative_path);
    return job;
}

} // namespace kestrun_cloud_syncd::mirror
