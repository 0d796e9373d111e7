#include "mirror/agreement.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>

namespace kestrun_cloud_syncd::mirror {

namespace {

    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    constexpr std::int64_t kLastNanosecond = kNanosPerSecond - 1;
    // A file system with nanosecond times still stamps from a clock that moves in ticks of a few
    // milliseconds: a save within this of the moment the row was seen may show the same time.
    constexpr std::int64_t kFineLocalStep = 50'000'000;
    // A file system that keeps whole seconds (two on FAT).
    constexpr std::int64_t kCoarseLocalStep = 2 * kNanosPerSecond;
    // What the cloud's clock may lag behind ours, at the least, on top of its own step.
    constexpr std::int64_t kCloudMargin = 50'000'000;

    // The instant of a time in whole seconds and a fraction; an unknown fraction is taken as the last
    // instant of its second, the latest the time may stand for. Far from 1970, the nearest instant held.
    [[nodiscard]] std::int64_t instant_of(std::int64_t secs, std::int32_t nsec)
    {
        constexpr std::int64_t kMostSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
        const std::int64_t held = std::clamp(secs, -kMostSeconds, kMostSeconds);
        return held * kNanosPerSecond + (nsec >= 0 ? nsec : kLastNanosecond);
    }

    // Whether the time was within `step` of the moment the row's values were seen (or later).
    [[nodiscard]] bool still_now(std::int64_t instant, std::int64_t seen_at, std::int64_t step)
    {
        return seen_at != 0 && instant >= seen_at - step;
    }

    // Unsure or Suspect when the side's time was still "now" as the row was seen; none otherwise.
    [[nodiscard]] std::optional<SideState> local_racy(const kestrun_core::IndexedSides& row)
    {
        const bool whole_seconds
            = row.mtime_nsec <= 0 && (row.ctime_ns == 0 || row.ctime_ns % kNanosPerSecond == 0);
        if (!still_now(instant_of(row.mtime_secs, row.mtime_nsec), row.recorded_at_ns,
                whole_seconds ? kCoarseLocalStep : kFineLocalStep))
            return std::nullopt;
        return whole_seconds ? SideState::Suspect : SideState::Unsure;
    }

    [[nodiscard]] std::optional<SideState> remote_racy(
        const kestrun_core::IndexedSides& row, std::int64_t step)
    {
        if (!still_now(instant_of(row.remote_mtime_or_local(), row.remote_mtime_nsec), row.recorded_at_ns,
                step + std::max(step, kCloudMargin)))
            return std::nullopt;
        return step >= kNanosPerSecond ? SideState::Suspect : SideState::Unsure;
    }

} // namespace

std::int64_t cloud_time_step_ns(kestrun_core::Provider provider)
{
    return provider == kestrun_core::Provider::OneDrive ? kNanosPerSecond : 1'000'000;
}

SideState local_state(const LocalFile& file, const kestrun_core::IndexedSides& row)
{
    if (file.size != row.size || file.mtime != row.mtime_secs)
        return SideState::Changed;
    if (row.mtime_nsec >= 0 && file.mtime_nsec >= 0 && file.mtime_nsec != row.mtime_nsec)
        return SideState::Changed;
    // The same times on another file, or on one whose metadata changed since: most likely a tool that
    // keeps times, which only the content can tell from no change at all.
    if (row.inode != 0 && file.inode != 0 && file.inode != row.inode)
        return SideState::Suspect;
    if (const auto racy = local_racy(row))
        return *racy;
    if (row.ctime_ns != 0 && file.ctime_ns != 0 && file.ctime_ns != row.ctime_ns)
        return SideState::Unsure;
    return SideState::Unchanged;
}

SideState remote_state(
    const RemoteFile& file, const kestrun_core::IndexedSides& row, std::int64_t cloud_step_ns)
{
    if (file.size != row.remote_size_or_local() || file.mtime_secs != row.remote_mtime_or_local())
        return SideState::Changed;
    // Within the second, only as finely as the provider keeps times; a difference there may be the
    // provider rounding what was sent, so the content decides.
    const std::int64_t step = std::max<std::int64_t>(cloud_step_ns, 1);
    if (const auto racy = remote_racy(row, step))
        return *racy;
    if (step < kNanosPerSecond && row.remote_mtime_nsec >= 0 && file.mtime_nsec >= 0
        && file.mtime_nsec / step != row.remote_mtime_nsec / step)
        return SideState::Unsure;
    return SideState::Unchanged;
}

bool cloud_time_moved(
    const RemoteFile& file, const kestrun_core::IndexedSides& row, std::int64_t cloud_step_ns)
{
    const std::int64_t step = std::max<std::int64_t>(cloud_step_ns, 1);
    if (step >= kNanosPerSecond || row.remote_mtime_nsec < 0 || file.mtime_nsec < 0
        || file.mtime_secs != row.remote_mtime_or_local())
        return false;
    return std::abs(static_cast<std::int64_t>(file.mtime_nsec) - row.remote_mtime_nsec) > step;
}

Agreement pair_agreement(const LocalFile& local, const kestrun_core::IndexedSides& row,
    const RemoteFile& remote, std::int64_t cloud_step_ns)
{
    const SideState here = local_state(local, row);
    const SideState there = remote_state(remote, row, cloud_step_ns);
    if (here == SideState::Changed || there == SideState::Changed)
        return Agreement::Differs;
    if (here == SideState::Unchanged && there == SideState::Unchanged)
        return Agreement::Holds;
    return Agreement::CompareContent;
}

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t seen_no_later_than(const LocalFile& file)
{
    return instant_of(file.mtime, std::max<std::int32_t>(file.mtime_nsec, 0));
}

void keep_finer_values(kestrun_core::MirrorIndexEntry& row, const LocalFile& local,
    const std::optional<RemoteFile>& remote, std::int64_t seen_at_ns)
{
    row.mtime_nsec = local.mtime_nsec;
    row.ctime_ns = local.ctime_ns;
    row.inode = local.inode;
    // Without a listing, the cloud file shows the time rclone gave it: the local file's.
    row.remote_mtime_nsec = remote ? remote->mtime_nsec : local.mtime_nsec;
    row.recorded_at_ns = seen_at_ns;
}

} // namespace kestrun_cloud_syncd::mirror
