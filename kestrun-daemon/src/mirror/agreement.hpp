#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrun/core/config.hpp"
#include "kestrun/core/state.hpp"
#include "mirror/job.hpp"
#include "mirror/scan.hpp"

// Whether each side of an indexed pair still holds the version its row agreed, from what the file system
// and the listing show, and when that cannot be told without reading the content. A row can vouch for a
// side only when the side's time was no longer "now" when the row's values were seen: a save (or a cloud
// edit) made right after, within the time stamp's granularity, shows the same size and time.
namespace kestrun_cloud_syncd::mirror {

enum class SideState : std::uint8_t {
    // Shows what the row agreed, and the row can vouch for it.
    Unchanged,
    // Shows another size or time.
    Changed,
    // Shows the row's size and time, but the row cannot quite vouch for it: its time was still "now"
    // on a clock that ticks finely when the row was seen, its change time moved, or the cloud's time
    // differs below what the provider keeps. Alone, the content decides; beside a change on the other
    // side, it counts as unchanged (an unseen edit would have had to land in the same tick).
    Unsure,
    // The same, where an unseen edit is likely: its time was still "now" on a clock of whole seconds
    // (a file system that keeps seconds, OneDrive), or it is another file with the same times. The
    // content decides even beside a change on the other side: different bytes are a conflict.
    Suspect,
};

// How finely the provider keeps the times rclone gives its files: milliseconds on Google Drive, whole
// seconds on OneDrive.
[[nodiscard]] std::int64_t cloud_time_step_ns(kestrun_core::Provider provider);

// The local file against its row. Rows written before the finer values were kept compare by whole
// seconds, as they always did, and are never taken for racy.
[[nodiscard]] SideState local_state(const LocalFile& file, const kestrun_core::IndexedSides& row);
// The listed cloud file against its row, its time compared as finely as the provider keeps it.
[[nodiscard]] SideState remote_state(
    const RemoteFile& file, const kestrun_core::IndexedSides& row, std::int64_t cloud_step_ns);

// What a pair shows of the version its row agreed: both sides still hold it, one of them shows another,
// or only the content can tell (compare_contents: the same bytes on both sides is agreement).
enum class Agreement : std::uint8_t { Holds, Differs, CompareContent };
// Whether the cloud file's time moved, within its second, by more than the provider's step: more than
// its rounding of what it was sent can account for, so an edit made in the cloud.
[[nodiscard]] bool cloud_time_moved(
    const RemoteFile& file, const kestrun_core::IndexedSides& row, std::int64_t cloud_step_ns);

[[nodiscard]] Agreement pair_agreement(const LocalFile& local, const kestrun_core::IndexedSides& row,
    const RemoteFile& remote, std::int64_t cloud_step_ns);

// Nanoseconds since 1970, now.
[[nodiscard]] std::int64_t now_ns();

// A moment no later than the file's own time: a row seen then can never vouch for the file, so the next
// cycle compares its content (for rows written right after the engine placed the file itself).
[[nodiscard]] std::int64_t seen_no_later_than(const LocalFile& file);

// Keeps in the row the finer values of the two sides and the moment (no later than) they were seen.
void keep_finer_values(kestrun_core::MirrorIndexEntry& row, const LocalFile& local,
    const std::optional<RemoteFile>& remote, std::int64_t seen_at_ns);

} // namespace kestrun_cloud_syncd::mirror
