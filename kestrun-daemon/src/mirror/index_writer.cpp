/*
 * Writes mirror index rows in batches, so that threads finishing files at the same time share one
 * disk sync and one database write. Each caller queues a ticket and either waits or, when nobody
 * is committing, commits every ticket waiting. mutex_ guards the queue, the counters and the
 * committing_ flag; the database connection is used outside the mutex, by whichever thread set
 * that flag.
 */
#include "mirror/jobs.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"
#include "mirror/local_path.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace fs = std::filesystem;
    namespace log = kestrun_core::log;
    using kestrun_core::Error;
    using kestrun_core::Result;

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";

} // namespace

// Lives on the stack of its write() call, which returns only once done is set; that keeps both the
// ticket and the caller's row valid while another thread commits them.
struct IndexWriter::Ticket {
    const kestrun_core::MirrorIndexEntry* row = nullptr;
    bool placed = false;
    bool done = false;
    Result<void> result;
};

IndexWriter::IndexWriter(fs::path state_file, fs::path mirror_root)
    : state_file_(std::move(state_file))
    , mirror_root_(std::move(mirror_root))
{
}

IndexWriter::~IndexWriter() = default;

Result<void> IndexWriter::write(const kestrun_core::MirrorIndexEntry& row, bool placed)
{
    Ticket ticket;
    ticket.row = &row;
    ticket.placed = placed;
    std::unique_lock lock(mutex_);
    waiting_.push_back(&ticket);
    // Example: while A commits its own row, B and C queue theirs; when A finishes, whichever wakes
    // first commits both and the other finds its ticket done.
    while (!ticket.done) {
        if (committing_) {
            changed_.wait(lock);
            continue;
        }
        // No batch is being committed: this thread commits every row waiting, its own among them.
        committing_ = true;
        // Emptied under the lock, so a row arriving during the commit falls into the next batch.
        const std::vector<Ticket*> batch = std::exchange(waiting_, {});
        lock.unlock();
        // An exception leaving here would keep committing_ set and every later caller waiting.
        try {
            commit(batch);
        } catch (const std::exception& failure) {
            for (Ticket* waiting : batch)
                waiting->result = fail(fmt::format("índice não gravado: {}", failure.what()));
        }
        lock.lock();
        committing_ = false;
        // Set under the lock, after the results: once it is released an owner may return and its
        // ticket is gone.
        for (Ticket* waiting : batch)
            waiting->done = true;
        changed_.notify_all();
    }
    return std::move(ticket.result);
}

void IndexWriter::commit(const std::vector<Ticket*>& batch)
{
    std::vector<Ticket*> rows;
    rows.reserve(batch.size());
    // One sync serves all placed rows of the batch; a batch without any skips it.
    if (std::ranges::any_of(batch, [](const Ticket* ticket) { return ticket->placed; })) {
        Result<void> synced;
        const kestrun_core::UniqueFd root(::open(mirror_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.valid()) {
            DurablePlacement durable;
            durable.add(root.get());
            synced = durable.make_durable(mirror_root_);
        } else {
            synced = fail(fmt::format("{}: {}", kestrun_core::io_text(errno), path_text(mirror_root_)));
        }
        {
            const std::lock_guard lock(mutex_);
            ++syncs_;
        }
        for (Ticket* ticket : batch) {
            // A failed sync costs only the placed rows, whose files may not be on the disk yet;
            // the others are still written.
            if (ticket->placed && !synced)
                ticket->result = std::unexpected(synced.error());
            else
                rows.push_back(ticket);
        }
    } else {
        rows = batch;
    }
    if (rows.empty())
        return;
    if (auto opened = open_state(); !opened) {
        for (Ticket* ticket : rows)
            ticket->result = std::unexpected(opened.error());
        return;
    }
    std::vector<kestrun_core::MirrorIndexEntry> entries;
    entries.reserve(rows.size());
    for (const Ticket* ticket : rows)
        entries.push_back(*ticket->row);
    {
        const std::lock_guard lock(mutex_);
        // Counts batches, not rows: the row-by-row retry below adds nothing.
        ++commits_;
    }
    const auto all = state_->upsert_mirror_index_all(entries);
    if (all)
        return;
    // One row that cannot be written must not cost the others theirs: each on its own.
    log::warn(kTarget, "lote do índice não gravado — linha a linha",
        { { "rows", rows.size() }, { "error", Error(all.error()) } });
    for (Ticket* ticket : rows) {
        if (auto one = state_->upsert_mirror_index(*ticket->row); !one)
            ticket->result = std::unexpected(Error(one.error()));
    }
}

// Call only while holding the committing_ turn, since mutex_ does not cover state_. A failed open
// leaves state_ empty, so the next call tries again.
Result<void> IndexWriter::open_state()
{
    if (state_)
        return {};
    auto opened = kestrun_core::AppState::open_path(state_file_);
    if (!opened)
        return std::unexpected(Error(opened.error()));
    state_ = std::make_unique<kestrun_core::AppState>(std::move(*opened));
    return {};
}

Result<void> IndexWriter::mark_upload_started(std::string_view account_id, std::string_view relative_path)
{
    // The connection is the committing thread's: this takes that turn between two batches.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !committing_; });
    committing_ = true;
    lock.unlock();
    Result<void> marked = open_state();
    if (marked) {
        if (auto written = state_->mark_upload_started(account_id, relative_path); !written)
            marked = std::unexpected(Error(written.error()));
    }
    lock.lock();
    committing_ = false;
    // Rows queued during this turn have no committer yet; their threads must wake to take it.
    changed_.notify_all();
    return marked;
}

std::size_t IndexWriter::commits() const
{
    const std::lock_guard lock(mutex_);
    return commits_;
}

std::size_t IndexWriter::syncs() const
{
    const std::lock_guard lock(mutex_);
    return syncs_;
}

} // namespace kestrun_cloud_syncd::mirror
