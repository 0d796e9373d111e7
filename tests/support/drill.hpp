#pragma once

// The fault drills' harness: the real service program run against a local folder standing in for the
// cloud, through a stand-in rclone that misbehaves on request, with the tools to kill it at a chosen
// moment, fill its disk, and check afterwards that no file was lost or half written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/process.hpp"
#include "support/rclone_remote.hpp"

namespace kestrun_test {

// One fault of the stand-in rclone. It applies to the calls that carry every word of `when` as an
// argument and, when `arg_contains` is set, an argument containing that text; the first rule that
// matches and has calls left is taken.
struct DrillFault {
    enum class Kind {
        // Never ends (after passing `entries` listing entries when that is set).
        Hang,
        // Runs the real rclone to its end, then never ends: the work is done but never reported.
        HangAfterRun,
        // Passes `entries` listing entries, then fails: an unfinished listing, an error, status 1.
        FailAfterEntries,
        // Passes `entries` listing entries as a well-formed listing and exits 0: a short listing that
        // claims to be whole.
        CutListing,
        // Sleeps `seconds`, then runs the real rclone.
        SleepBefore,
        // Writes `content` to the cloud file `path` (the user editing it in the cloud), then runs the
        // real rclone.
        EditCloudBefore,
        // The real listing, with every file whose name ends with `content` listed with the size -1, as
        // Google Drive lists its own documents.
        ListUnsized,
    };
    Kind kind = Kind::Hang;
    std::vector<std::string> when {};
    std::string arg_contains {};
    int entries = -1; // -1: not set
    int seconds = 0;
    std::filesystem::path path {};
    std::string content {};
    // How many matching calls it takes; none: every one.
    std::optional<int> times {};

    [[nodiscard]] static DrillFault hang(std::vector<std::string> when, int after_entries = -1);
    [[nodiscard]] static DrillFault hang_after_run(std::vector<std::string> when);
    [[nodiscard]] static DrillFault fail_after(std::vector<std::string> when, int entries);
    [[nodiscard]] static DrillFault cut_listing(std::vector<std::string> when, int entries);
    [[nodiscard]] static DrillFault sleep_before(std::vector<std::string> when, int seconds);
    [[nodiscard]] static DrillFault edit_cloud_before(
        std::vector<std::string> when, std::filesystem::path cloud_file, std::string content);
    [[nodiscard]] static DrillFault list_unsized(std::vector<std::string> when, std::string name_suffix);
    DrillFault& only(int calls)
    {
        times = calls;
        return *this;
    }
    DrillFault& on_arg_containing(std::string text)
    {
        arg_contains = std::move(text);
        return *this;
    }
};

// Every file below a folder (links not followed) with a digest of its content.
struct TreeSnapshot {
    std::map<std::string, std::string> files; // relative path -> SHA-256 of the content
    std::set<std::string> links; // symbolic links, not followed
};

// `skip` names relative paths left out with everything below them.
[[nodiscard]] TreeSnapshot snapshot_tree(
    const std::filesystem::path& root, const std::vector<std::string>& skip = {});
[[nodiscard]] std::string content_digest(const std::string& content);
// Bytes no layer can compress or share, the same for the same seed.
[[nodiscard]] std::string random_bytes(std::size_t size, std::uint32_t seed);

// Both sides and everything around them, taken before a fault.
struct DrillSnapshot {
    TreeSnapshot local; // the mirror folder, the service's own folder (.kestrun-conflicts) aside
    TreeSnapshot cloud;
    TreeSnapshot outside; // HOME without the mirror folder and the service's own files
};

// Kills a whole process group with SIGKILL and waits (bounded) until none of it is left.
[[nodiscard]] bool kill_group(pid_t group, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A tmpfs of a few kibibytes mounted on a folder while it lives (root only): the full disk.
class SmallFileSystem {
public:
    SmallFileSystem(std::filesystem::path folder, std::size_t kibibytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    [[nodiscard]] bool mounted() const { return why_not_.empty(); }
    // Gives it more room (the user freeing space); false when that failed.
    bool grow(std::size_t kibibytes);
    // Why it could not be mounted, for the skip message.
    [[nodiscard]] const std::string& why_not() const { return why_not_; }

private:
    std::filesystem::path folder_;
    std::string why_not_;
};

// A drill: a sandbox with an alias remote over cloud(), one mirrored Google Drive account whose folder
// is mirror(), the stand-in rclone first on PATH, and the service program run as `mirror-now`.
class DrillTest : public RcloneRemoteTest {
protected:
    static constexpr const char* kAccount = "7d1f3c52-9a4e-4b6d-8c20-5e3a1f7b9d04";

    void SetUp() override;
    void TearDown() override;

    // The account's folder: HOME/GoogleDrive unless a drill moved it (before write_account).
    [[nodiscard]] std::filesystem::path mirror() const
    {
        return mirror_.empty() ? home() / "GoogleDrive" : mirror_;
    }
    void move_mirror(std::filesystem::path folder) { mirror_ = std::move(folder); }
    [[nodiscard]] std::filesystem::path state_file() const
    {
        return data_home() / "kestrun-cloud-sync/state.db";
    }
    [[nodiscard]] std::filesystem::path events_file() const { return root() / "drill-events.log"; }

    // The account's configuration; `selection` is the TOML list of chosen folders, none for everything.
    void write_account(bool initial_done, const std::optional<std::string>& selection = std::nullopt);
    // Writes the files into the cloud and runs the first cycle, which downloads them: both sides agree.
    void start_in_sync(const std::map<std::string, std::string>& cloud_files);
    // Bystander files in HOME outside the mirror folder, which no drill may touch.
    void place_bystanders();

    // The faults the stand-in rclone applies from now on, replacing the earlier ones (also mid-cycle).
    void set_faults(const std::vector<DrillFault>& faults);
    void clear_faults() { set_faults({}); }

    // One `mirror-now` run to its end (bounded).
    ProcessResult run_cycle(std::chrono::seconds timeout = std::chrono::seconds(180));
    // One `mirror-now` run in a process group of its own, its output in cycle-<n>.out/.err; the pid,
    // which is also the group.
    pid_t start_cycle();
    // Waits (bounded) for the started cycle to end by itself; its exit status, none on time-out or signal.
    std::optional<int> wait_cycle(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(180));
    // Waits until `needle` occurs `count` times in the stand-in's events, then kills the group. False
    // when the event did not come within the time (the group is killed all the same).
    bool kill_group_after_event(pid_t group, const std::string& needle, std::size_t count = 1,
        std::chrono::seconds timeout = std::chrono::seconds(60));
    // The same, watching the cycle's own log (its standard error, log level debug).
    bool kill_group_after_log(pid_t group, const std::string& needle, std::size_t count = 1,
        std::chrono::seconds timeout = std::chrono::seconds(60));
    // The rclone processes (stand-ins and the real ones they run) of this drill still running, wherever
    // their process group: the service starts each in a group of its own, which killing the service's
    // group leaves running.
    [[nodiscard]] std::vector<pid_t> live_rclones() const;
    // Kills them all (the machine stopping); false when one is still there after a while.
    bool end_rclones();
    [[nodiscard]] std::size_t event_count(const std::string& needle) const;
    [[nodiscard]] std::string events() const { return read_file(events_file()); }
    [[nodiscard]] std::string cycle_log(pid_t pid) const;

    // The messages of the account's recorded cycles, oldest first ("up=1 down=0 del=0 conflicts=0").
    [[nodiscard]] std::vector<std::string> cycle_events() const;
    [[nodiscard]] std::string sql(const std::string& query) const;

    [[nodiscard]] DrillSnapshot snapshot() const;
    // The safe writer's promise since `before`: every file under its real name on each side holds a
    // complete content it held before on either side or one in `also_allowed` (what the drill wrote
    // meanwhile, by path); no file there before is gone (but those in `removed`); every set-aside
    // conflict copy holds one such complete content; nothing outside the mirror folder changed.
    void expect_safe(const DrillSnapshot& before,
        const std::map<std::string, std::vector<std::string>>& also_allowed = {},
        const std::set<std::string>& removed = {}) const;
    // Without faults: a cycle that succeeds, then a second one that transfers nothing, sets no new
    // conflict aside and changes nothing on either side. (A conflict still open is counted by every
    // cycle's record; it is not new work.)
    void expect_recovers_then_idle();
    [[nodiscard]] std::size_t conflicts_recorded() const;

private:
    std::filesystem::path mirror_;
    int cycles_started_ = 0;
    std::vector<pid_t> groups_;
};

} // namespace kestrun_test
