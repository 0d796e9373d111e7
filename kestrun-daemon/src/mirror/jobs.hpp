#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/rclone/copy_server.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/lsjson.hpp"
#include "mirror/account_run.hpp"
#include "mirror/cancel.hpp"
#include "mirror/job.hpp"
#include "mirror/progress.hpp"
#include "mirror/scan.hpp"

namespace kestrun_cloud_syncd::mirror {

// The one reading of a listed file's size and time: the time cut to whole seconds.
[[nodiscard]] RemoteFile remote_file_of(const kestrun_rclone::RemoteEntry& entry);

// What the workers of one cycle count together. The cycle reads them once every worker has ended.
struct TransferCounters {
    // Starts at the number of planned jobs that are not transfers; +1 as each transfer ends, however.
    std::atomic<std::uint64_t> files_done { 0 };
    // + the remote size of each download.
    std::atomic<std::uint64_t> bytes_done { 0 };
    // The bytes that have arrived of the downloads still running: counted in the records, so that a
    // long download shows its progress while it runs.
    std::atomic<std::uint64_t> bytes_arriving { 0 };
    std::atomic<std::uint32_t> uploads { 0 };
    std::atomic<std::uint32_t> downloads { 0 };
    // Transfers that found the other side changed meanwhile and recorded a conflict instead.
    std::atomic<std::uint32_t> conflicts { 0 };
};

// Writes the index rows of one cycle's transfers through one connection to the state database, as group
// commits: a row handed in while another batch is being committed waits for the next one, which takes
// all that came meanwhile in one transaction. A row of a file just renamed into the mirror folder is
// committed only after the folder's file system is synced, once for the whole batch: a kill or power
// cut leaves rows only for files already on the disk. A row that cannot be written fails alone; the
// others of its batch are still written. Safe from several threads at once.
class IndexWriter {
public:
    IndexWriter(std::filesystem::path state_file, std::filesystem::path mirror_root);
    IndexWriter(const IndexWriter&) = delete;
    IndexWriter& operator=(const IndexWriter&) = delete;
    ~IndexWriter();

    // Returns once the row is committed, or with the reason it is not. `placed`: the row records a file
    // renamed into the mirror folder that has not been synced yet.
    [[nodiscard]] kestrun_core::Result<void> write(const kestrun_core::MirrorIndexEntry& row, bool placed);
    // Records, before its copy starts, an upload that replaces a cloud file (AppState's uploads started).
    [[nodiscard]] kestrun_core::Result<void> mark_upload_started(
        std::string_view account_id, std::string_view relative_path);

    // The transactions and syncs so far.
    [[nodiscard]] std::size_t commits() const;
    [[nodiscard]] std::size_t syncs() const;

private:
    struct Ticket;
    void commit(const std::vector<Ticket*>& batch);
    [[nodiscard]] kestrun_core::Result<void> open_state();

    std::filesystem::path state_file_;
    std::filesystem::path mirror_root_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Ticket*> waiting_;
    bool committing_ = false;
    std::size_t commits_ = 0;
    std::size_t syncs_ = 0;
    // Used only by the thread committing a batch; opened by the first batch.
    std::unique_ptr<kestrun_core::AppState> state_;
};

// Everything a cycle hands to its transfer workers; read-only while they run.
struct TransferContext : AccountRun {
    TransferContext() = default;
    explicit TransferContext(AccountRun run)
        : AccountRun(std::move(run))
    {
    }

    // When set, the copies go through this one server instead of one `rclone copyto` each.
    std::shared_ptr<const kestrun_rclone::CopyServer> server;
    // The index rows go to the run's database: through `index_writer` when set, else each through a
    // connection of its own (and each placed download is synced on its own).
    std::shared_ptr<IndexWriter> index_writer;
    SharedLiveQueue queue;
    std::shared_ptr<TransferCounters> counters;
    // Copied into every progress record.
    std::uint64_t files_total = 0;
    std::uint64_t bytes_total = 0;
};

// How many transfers of an account run at once: 8 for Google Drive, 3 for OneDrive.
[[nodiscard]] std::size_t mirror_parallelism(kestrun_core::Provider provider);

// One transfer: marks its queue item, copies the file, writes its index row, counts and reports
// progress. Never takes the service mutex.
[[nodiscard]] kestrun_core::Result<void> run_mirror_job(const TransferContext& context, const MirrorJob& job);

// How the transfers of one cycle ended, beyond what the counters say.
struct TransferReport {
    // Left unstarted because the account's cancel generation moved on.
    std::size_t unstarted = 0;
    // Ended in an error or an uncaught failure.
    std::size_t failed = 0;
    // The error of the first transfer that failed, in plan order.
    std::string first_error;
};

// From how many transfers on one cycle share one copy server: below it the starts of one `copyto` per
// file are paid in parallel, in a few rounds, which a server's own start would not beat.
[[nodiscard]] std::size_t batch_threshold(std::size_t parallelism);

// Runs the transfers in plan order on at most `parallelism` worker threads and returns when every one
// has ended. A failed transfer is logged and the others go on. Once the account's cancel generation
// moves on, no further transfer starts. From batch_threshold transfers on, every copy of the cycle goes
// through one copy server (one rclone start for the cycle); when it cannot start, each file has its
// own `copyto` as below the threshold. The index rows go through the context's writer, or one made for
// these transfers.
TransferReport run_transfers(
    const TransferContext& context, const std::vector<MirrorJob>& transfers, std::size_t parallelism);

// How a copy that did not fail ended.
enum class TransferOutcome { Copied, Tolerated };

// What an upload does to a remote file already at its path.
enum class RemoteExisting : bool { Replace, Keep };

// Copies the local file to the remote. A Personal Vault path is not copied (Tolerated). With
// RemoteExisting::Keep a remote file of that name is left as it is (rclone skips the copy). The local
// file is read from `local_relative_path` when given (its name differs from the cloud's in case only).
// rclone is given a copy of the local file taken while nothing wrote to it, never the file itself;
// `sent`, when given, receives the local file as that copy saw it.
[[nodiscard]] kestrun_core::Result<TransferOutcome> upload_file(const kestrun_rclone::RcloneBinary& rclone,
    const std::filesystem::path& mirror_root, std::string_view remote, std::string_view relative_path,
    const std::optional<std::string>& bandwidth_limit, RemoteExisting existing = RemoteExisting::Replace,
    const kestrun_rclone::CopyServer* server = nullptr, std::string_view local_relative_path = {},
    LocalFile* sent = nullptr);

struct DownloadResult {
    enum class Kind {
        // The download now stands at its path.
        Placed,
        // The local file changed while the download ran: both versions were kept in a conflict folder
        // and the local file was left alone.
        SetAside,
        // rclone refused with a tolerated failure; nothing changed.
        Tolerated,
        // The local file changed while the download ran, but the path already has an open conflict:
        // the download was dropped and nothing changed, as the path is not recorded twice.
        Dropped,
    };
    Kind kind = Kind::Placed;
    // Placed: the file now at the path.
    std::optional<LocalFile> placed;
    // SetAside: the conflict folder's two copies (the local one is absent when the local file was gone).
    std::filesystem::path local_copy;
    std::filesystem::path remote_copy;
};

// Whose conflict a download that is set aside becomes: the account, and the database its row goes to
// (through a connection of its own).
struct ConflictOwner {
    std::string account_id;
    std::filesystem::path state_file;
};

// What the cloud holds right now at each of the paths (none: no file there), from one lookup of just
// those paths; the error of that lookup otherwise. Call it right before the uploads it guards: a batch
// of uploads asks once for all of its targets.
using CloudTargets = std::unordered_map<std::string, std::optional<RemoteFile>>;
[[nodiscard]] kestrun_core::Result<CloudTargets> look_up_cloud_targets(
    const kestrun_rclone::RcloneBinary& rclone, std::string_view remote,
    const std::vector<std::string>& paths);

// How an upload stands against what the cloud holds now.
enum class UploadCheck : std::uint8_t {
    // The cloud holds what the plan saw (that file, or none): the upload may go ahead.
    AsPlanned,
    // A cloud file appeared where the plan saw none, or the plan's one is gone: nothing is uploaded, and
    // the next cycle decides from what both sides then hold.
    LeaveForNextCycle,
    // The plan's cloud file was changed meanwhile: both versions are kept as a conflict and the cloud
    // file is left alone.
    Conflict,
};
// Compares sizes and times only: whether a size was listed says nothing about a change.
[[nodiscard]] UploadCheck check_upload(
    const std::optional<RemoteFile>& planned, const std::optional<RemoteFile>& now);

// Downloads the remote file into a staging folder inside ".kestrun-conflicts" and renames it into
// place only while the local file is still as the plan saw it, so that a killed transfer never leaves a
// truncated file and a local edit made meanwhile is never overwritten: both versions are then kept and
// recorded as the owner's conflict. The local file is `local_relative_path` when given. A placed file
// reaches the disk before this returns, or with Durability::WithRow when its row is written (the
// caller's IndexWriter syncs first). Through the server, `on_bytes` hears the bytes that have arrived
// while a large file comes.
enum class Durability : bool { Now, WithRow };
[[nodiscard]] kestrun_core::Result<DownloadResult> download_file(const kestrun_rclone::RcloneBinary& rclone,
    const std::filesystem::path& mirror_root, std::string_view remote, std::string_view relative_path,
    const std::optional<std::string>& bandwidth_limit, std::uint64_t remote_size,
    const std::optional<LocalFile>& planned_local, const ConflictOwner& owner,
    const kestrun_rclone::CopyServer* server = nullptr, std::string_view local_relative_path = {},
    Durability durability = Durability::Now, const kestrun_rclone::ByteSink& on_bytes = {});

// The index row of an agreed pair: the local file, and the remote file as listed (none: the same size
// and time as the local file), seen no later than `seen_at_ns` (0: now).
[[nodiscard]] kestrun_core::MirrorIndexEntry agreed_row(std::string_view account_id,
    std::string_view relative_path, const LocalFile& file,
    const std::optional<RemoteFile>& remote = std::nullopt, std::int64_t seen_at_ns = 0);

// Removes what killed downloads left in the staging folder, folders included. Only safe while no cycle
// of the account runs.
void clear_staging(const std::filesystem::path& mirror_root);

// Removes everything inside the open folder (never following a link); gives the number of files removed.
std::uint64_t remove_below(int folder);

} // namespace kestrun_cloud_syncd::mirror
