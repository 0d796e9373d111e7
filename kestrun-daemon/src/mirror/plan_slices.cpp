/*
 * Runs the two lookup passes over the local files, on several threads when there are many. The
 * first pass needs only the local map, the index and the scope; the second takes its result and
 * looks each file up in the remote map. Each slice writes to its own part, and the parts are
 * joined in slice order, so the files keep the local map's order. The results hold pointers into
 * the maps, which must outlive them unchanged.
 */
#include <cstddef>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun/core/thread.hpp"
#include "mirror/plan.hpp"
#include "mirror/plan_detail.hpp"

namespace kestrun_cloud_syncd::mirror {

using detail::classify;
using detail::find_in;
using detail::ScopeTest;
using detail::Verdict;

namespace {

    // Below this many files a pass over them runs on the calling thread alone.
    constexpr std::size_t kParallelFrom = 20000;
    constexpr std::size_t kPassThreads = 4;

    // Runs work(first, end, part) over [0, count) cut into slices, one thread each, for a large count;
    // each slice fills its own part. The plan sorts what it makes, so how the work was cut never shows.
    template <class Part, class Work>
    std::vector<Part> in_slices(std::size_t count, std::size_t items, Work work)
    {
        // With 20001 items the slices are [0, 5000), [5000, 10000), [10000, 15000) and [15000,
        // 20001): each end is the next start, so rounding loses nothing.
        const std::size_t slices = items < kParallelFrom ? 1 : kPassThreads;
        // Sized before any thread starts, since the threads hold references to its elements.
        // Declared before threads, so that an exception joins them before the parts go away.
        std::vector<Part> parts(slices);
        std::vector<std::jthread> threads;
        for (std::size_t slice = 1; slice < slices; ++slice) {
            const auto run
                = [&, slice] { work(count * slice / slices, count * (slice + 1) / slices, parts[slice]); };
            // A slice that gets no thread of its own runs here: slower, the same plan.
            if (auto started = kestrun_core::start_thread("quillmere-plan", run))
                threads.push_back(std::move(*started));
            else
                run();
        }
        work(0, count / slices, parts[0]);
        // Has to come before the return, which hands over parts the threads may still be filling.
        threads.clear(); // joins
        return parts;
    }

} // namespace

LocalSide prepare_local_side(const LocalMap& local, const IndexMap& index, const SyncScope& scope)
{
    auto parts = in_slices<LocalSide>(
        local.size(), local.size(), [&](std::size_t first, std::size_t end, LocalSide& into) {
            // One per slice: the test caches its answers as it goes, so sharing it between threads
            // would be a data race.
            ScopeTest in_scope(scope);
            into.files.reserve(end - first);
            for (std::size_t at = first; at < end; ++at) {
                const LocalMap::value_type& entry = local.entry_at(at);
                const IndexedFile* row = find_in(index, entry.first);
                into.index_met += row ? 1 : 0;
                const Verdict verdict = classify(entry.first, in_scope);
                if (verdict == Verdict::Unsafe)
                    into.warnings.push_back({ PlanWarning::Kind::UnsafePath, { entry.first } });
                // Skipped and unsafe files are kept too, with planned false, because the remote
                // pass still counts them.
                into.files.push_back({ &entry, row, verdict == Verdict::Plan });
            }
        });
    LocalSide joined = std::move(parts.front());
    joined.files.reserve(local.size());
    for (std::size_t slice = 1; slice < parts.size(); ++slice) {
        LocalSide& part = parts[slice];
        joined.files.insert(joined.files.end(), part.files.begin(), part.files.end());
        std::move(part.warnings.begin(), part.warnings.end(), std::back_inserter(joined.warnings));
        joined.index_met += part.index_met;
    }
    return joined;
}

namespace detail {

    RemotePass pair_with_remote(const LocalSide& local_side, const RemoteMap& remote, std::size_t capacity)
    {
        const std::vector<LocalSide::File>& files = local_side.files;
        auto parts = in_slices<RemotePass>(
            files.size(), files.size(), [&](std::size_t first, std::size_t end, RemotePass& into) {
                into.candidates.reserve(end - first);
                for (std::size_t i = first; i < end; ++i) {
                    const LocalSide::File& file = files[i];
                    const RemoteFile* found = find_in(remote, file.entry->first);
                    // Counted before the planned test: three files found remotely, one of them
                    // skipped, give remote_met 3 but two candidates.
                    into.remote_met += found ? 1 : 0;
                    if (file.planned)
                        into.candidates.push_back(
                            { &file.entry->first, &file.entry->second, file.index, found });
                }
            });
        RemotePass joined;
        joined.candidates.reserve(capacity);
        for (const RemotePass& part : parts) {
            joined.candidates.insert(joined.candidates.end(), part.candidates.begin(), part.candidates.end());
            joined.remote_met += part.remote_met;
        }
        return joined;
    }

} // namespace detail

} // namespace kestrun_cloud_syncd::mirror
