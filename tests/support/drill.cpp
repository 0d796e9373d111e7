#include "support/drill.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <glib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/sandbox.hpp"
#include "support/spawn.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrun_test {

namespace {

    // What the service keeps in the mirror folder for itself (set-aside copies, staging) and the folder
    // icon file it writes there.
    constexpr const char* kConflictFolder = ".kestrun-conflicts";
    constexpr const char* kStagingFolder = ".kestrun-conflicts/.staging";
    constexpr const char* kFolderIconFile = ".directory";

    const char* kind_name(DrillFault::Kind kind)
    {
        switch (kind) {
        case DrillFault::Kind::Hang:
            return "hang";
        case DrillFault::Kind::HangAfterRun:
            return "hang_after_run";
        case DrillFault::Kind::FailAfterEntries:
            return "fail_after";
        case DrillFault::Kind::CutListing:
            return "cut";
        case DrillFault::Kind::SleepBefore:
            return "sleep";
        case DrillFault::Kind::EditCloudBefore:
            return "edit_cloud";
        case DrillFault::Kind::ListUnsized:
            return "unsized";
        }
        return "";
    }

    // Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be
    // empty, because the search would then stay at the same position.
    std::size_t occurrences(const std::string& text, const std::string& needle)
    {
        std::size_t found = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
            ++found;
        return found;
    }

    // The slash test keeps siblings apart: ".kestrun-conflicts/a" is under ".kestrun-conflicts",
    // but ".kestrun-conflicts-old" is not.
    bool under(const std::string& path, const std::string& folder)
    {
        return path == folder
            || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
    }

    std::string digest_file(const fs::path& file)
    {
        return content_digest(read_file(file));
    }

    // The complete contents known before the fault: any file's, on either side.
    std::set<std::string> all_contents(const DrillSnapshot& before)
    {
        std::set<std::string> contents;
        for (const auto& [path, digest] : before.local.files)
            contents.insert(digest);
        for (const auto& [path, digest] : before.cloud.files)
            contents.insert(digest);
        return contents;
    }

    // Checks one side in two passes: each file there afterwards must hold a complete, permitted
    // content, and each file there before must still exist unless the test allows its removal.
    // `side` is only a label for messages. EXPECT rather than ASSERT lets one run report all
    // offending files.
    void expect_side_safe(const char* side, const TreeSnapshot& before_side, const TreeSnapshot& after_side,
        const DrillSnapshot& before, const std::map<std::string, std::vector<std::string>>& also_allowed,
        const std::set<std::string>& removed)
    {
        const std::set<std::string> known = all_contents(before);
        for (const auto& [path, digest] : after_side.files) {
            SCOPED_TRACE(fmt::format("{}: {}", side, path));
            // Staging lies inside the conflict folder, so it has to be ruled out first; otherwise
            // an unfinished file there would be judged as a set-aside copy.
            if (under(path, kStagingFolder))
                continue;
            if (under(path, kConflictFolder)) {
                // Set-aside copies are judged by content alone, whatever their name: the content
                // of any file on either side before the fault will do, or any content listed in
                // also_allowed.
                bool allowed = known.contains(digest);
                for (const auto& [written, contents] : also_allowed)
                    for (const std::string& content : contents)
                        allowed = allowed || content_digest(content) == digest;
                EXPECT_TRUE(allowed) << "a set-aside copy holds no complete content any file had";
                continue;
            }
            // Elsewhere content is tied to the name. If a.txt held "old" locally and "new" in the
            // cloud, either may be there now, but not the first half of "new" and not the content
            // of b.txt.
            std::set<std::string> allowed;
            if (auto found = before.local.files.find(path); found != before.local.files.end())
                allowed.insert(found->second);
            if (auto found = before.cloud.files.find(path); found != before.cloud.files.end())
                allowed.insert(found->second);
            if (auto found = also_allowed.find(path); found != also_allowed.end())
                for (const std::string& content : found->second)
                    allowed.insert(content_digest(content));
            // The set is empty when the name was on neither side and has no content in
            // also_allowed. A file the test expects to appear must therefore be listed there with
            // its content.
            EXPECT_TRUE(allowed.contains(digest))
                << (allowed.empty() ? "a file under a name no side had before"
                                    : "the file holds neither an old nor a new complete content");
        }
        // Only this side's earlier files are required. One that existed on the other side alone
        // may still be waiting for its transfer. Set-aside copies may go.
        for (const auto& [path, digest] : before_side.files) {
            if (under(path, kConflictFolder) || removed.contains(path))
                continue;
            EXPECT_TRUE(after_side.files.contains(path)) << side << ": " << path << " is gone";
        }
    }

} // namespace

DrillFault DrillFault::hang(std::vector<std::string> when, int after_entries)
{
    // A negative count makes set_faults leave "entries" out of the rule.
    return { .kind = Kind::Hang, .when = std::move(when), .entries = after_entries };
}

DrillFault DrillFault::hang_after_run(std::vector<std::string> when)
{
    return { .kind = Kind::HangAfterRun, .when = std::move(when) };
}

DrillFault DrillFault::fail_after(std::vector<std::string> when, int entries)
{
    return { .kind = Kind::FailAfterEntries, .when = std::move(when), .entries = entries };
}

DrillFault DrillFault::cut_listing(std::vector<std::string> when, int entries)
{
    return { .kind = Kind::CutListing, .when = std::move(when), .entries = entries };
}

DrillFault DrillFault::sleep_before(std::vector<std::string> when, int seconds)
{
    return { .kind = Kind::SleepBefore, .when = std::move(when), .seconds = seconds };
}

DrillFault DrillFault::edit_cloud_before(
    std::vector<std::string> when, fs::path cloud_file, std::string content)
{
    return { .kind = Kind::EditCloudBefore,
        .when = std::move(when),
        .path = std::move(cloud_file),
        .content = std::move(content) };
}

DrillFault DrillFault::list_unsized(std::vector<std::string> when, std::string name_suffix)
{
    // The suffix travels in the `content` field; set_faults writes it out under the key "suffix".
    return { .kind = Kind::ListUnsized, .when = std::move(when), .content = std::move(name_suffix) };
}

std::string content_digest(const std::string& content)
{
    // The size is passed along, so nul bytes inside the content count too. The result is 64
    // lower-case hex digits.
    gchar* text = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(content.data()), content.size());
    std::string digest = text ? text : "";
    g_free(text);
    return digest;
}

std::string random_bytes(std::size_t size, std::uint32_t seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes on each platform.
    // Sizes 4 and 8 with one seed share their first 4 bytes; use different seeds for contents that
    // must have nothing in common.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xffU);
    return bytes;
}

TreeSnapshot snapshot_tree(const fs::path& root, const std::vector<std::string>& skip)
{
    TreeSnapshot snapshot;
    std::error_code error;
    // A missing root and an empty folder give the same empty snapshot.
    if (!fs::exists(root, error))
        return snapshot;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Relative names with forward slashes let trees under different roots be compared
        // directly, as start_in_sync does with the mirror and the cloud.
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (std::any_of(skip.begin(), skip.end(),
                [&](const std::string& folder) { return under(relative, folder); })) {
            // Do not walk into a skipped folder. The links test comes along because a link to a
            // directory also answers true to is_directory.
            if (it->is_directory() && !it->is_symlink())
                it.disable_recursion_pending();
            continue;
        }
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be recorded as a file with its target's content. Directories are not recorded,
        // so an empty folder that comes or goes makes no difference.
        if (it->is_symlink())
            snapshot.links.insert(relative);
        else if (it->is_regular_file())
            snapshot.files.emplace(relative, digest_file(it->path()));
    }
    return snapshot;
}

bool kill_group(pid_t group, std::chrono::milliseconds timeout)
{
    // kill takes the negated number: 0 would hit the test's own process group, and -1 each process
    // it may signal.
    if (group <= 1)
        return false;
    ::kill(-group, SIGKILL);
    // Our own child (the group's leader) is reaped here; the rest are the group's to leave.
    int status = 0;
    // Only an interrupted wait is repeated. When wait_cycle has already reaped the leader, waitpid
    // fails with ECHILD and the loop ends.
    while (::waitpid(group, &status, 0) < 0 && errno == EINTR) { }
    return wait_for([&] { return process_group_empty(group); }, timeout);
}

SmallFileSystem::SmallFileSystem(fs::path folder, std::size_t kibibytes)
    : folder_(std::move(folder))
{
    std::error_code error;
    fs::create_directories(folder_, error);
    const std::string options = fmt::format("size={}k,mode=0700", kibibytes);
    // A refused mount does not throw; the reason is kept as text, so that a test can tell why the
    // drill cannot run.
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        why_not_ = fmt::format("a small tmpfs cannot be mounted here ({}): the drill needs root with mount "
                               "rights, as CI has",
            std::strerror(errno));
}

bool SmallFileSystem::grow(std::size_t kibibytes)
{
    const std::string options = fmt::format("size={}k,mode=0700", kibibytes);
    // A remount changes the limit in place and keeps the files, so a cycle that ran out of space
    // can be repeated on the same content with more room.
    return mounted() && ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem()
{
    // A plain unmount fails with EBUSY while some process still has a file open there. The lazy
    // one takes the folder out of the tree at once and frees the memory after the last use.
    if (mounted())
        ::umount2(folder_.c_str(), MNT_DETACH);
}

void DrillTest::SetUp()
{
    RcloneRemoteTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here.
    if (HasFatalFailure())
        return;
    // The stand-in replaces the recording wrapper: one script between the service and the real rclone.
    write_script("rclone",
        fmt::format(
            "#!/bin/sh\nexec /usr/bin/python3 '{}/drill_rclone.py' \"$@\"\n", KESTRUN_TEST_SUPPORT_DIR));
    // Child processes inherit these three. The events path is also the mark by which live_rclones
    // tells this drill's processes from others.
    set_env("KESTRUN_DRILL_REAL_RCLONE", real_rclone().string());
    set_env("KESTRUN_DRILL_CONTROL", (root() / "drill-control.json").string());
    set_env("KESTRUN_DRILL_EVENTS", events_file().string());
    clear_faults();
}

void DrillTest::TearDown()
{
    // The cycles go before the rclones: a service still alive could start another rclone after
    // end_rclones took its list.
    for (const pid_t group : groups_)
        if (!process_group_empty(group))
            (void)kill_group(group);
    EXPECT_TRUE(end_rclones()) << "rclone processes of the drill are still running";
    RcloneRemoteTest::TearDown();
}

std::vector<pid_t> DrillTest::live_rclones() const
{
    // Each carries the drill's own events file in its environment: that names this drill's processes.
    const std::string mark = "KESTRUN_DRILL_EVENTS=" + events_file().string();
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders have names made of digits only; the rest of /proc is passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string environment = read_file(entry.path() / "environ");
        std::size_t start = 0;
        bool ours = false;
        // The environment is a run of entries that each end in a nul. Comparing a whole entry, not
        // a prefix, keeps out a drill whose events path merely begins with this one. An empty read
        // matches nothing.
        while (!ours && start < environment.size()) {
            const auto end = std::min(environment.find('\0', start), environment.size());
            ours = environment.compare(start, end - start, mark) == 0;
            start = end + 1;
        }
        if (!ours)
            continue;
        // The service and the tools the drill runs carry it too: only rclone and its stand-in count.
        const std::string command = read_file(entry.path() / "cmdline");
        const std::string program = fs::path(command.substr(0, command.find('\0'))).filename().string();
        if (program != "rclone" && command.find("drill_rclone.py") == std::string::npos)
            continue;
        const std::string stat = read_file(entry.path() / "stat");
        // The state letter comes two characters after the closing parenthesis, as in "812 (rclone)
        // Z 1". The search runs from the end because the name in parentheses may hold a ")"
        // itself. A zombie has ended and merely waits to be reaped.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

bool DrillTest::end_rclones()
{
    for (const pid_t pid : live_rclones())
        ::kill(pid, SIGKILL);
    // The list is read anew on each poll, but the signal is not repeated: a process that started
    // after the first list is only waited for.
    return wait_for([&] { return live_rclones().empty(); }, 10s);
}

void DrillTest::write_account(bool initial_done, const std::optional<std::string>& selection)
{
    // `selection` goes in as it stands, so it must be a TOML array: ["Work"] gives sync_all =
    // false and sync_folders = ["Work"]. Without one, sync_all is true and the list is empty.
    write_file(config_home() / "kestrun-cloud-sync/config.toml",
        fmt::format("[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                    "label = \"Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\nenabled = true\n"
                    "sync_all = {}\nsync_folders = {}\ninitial_mirror_done = {}\n",
            kAccount, kRemote, mirror().string(), selection ? "false" : "true", selection.value_or("[]"),
            initial_done ? "true" : "false"));
}

void DrillTest::start_in_sync(const std::map<std::string, std::string>& cloud_files)
{
    for (const auto& [path, content] : cloud_files)
        write_file(cloud() / path, content);
    // The account starts with initial_mirror_done = false, so the cycle below begins from an
    // account that has not been mirrored yet.
    write_account(false);
    const auto first = run_cycle();
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    // The conflict folder and the icon file are the service's own and have no counterpart in the
    // cloud. Equal maps mean the same names with the same digests.
    const TreeSnapshot local = snapshot_tree(mirror(), { kConflictFolder, kFolderIconFile });
    ASSERT_EQ(local.files, snapshot_tree(cloud()).files) << "the first download left the sides different";
}

void DrillTest::place_bystanders()
{
    // Call this before the first snapshot: its `outside` part then holds these files and the link,
    // and expect_safe notices when one changes or goes.
    write_file(home() / "Documents/letter.txt", "not the mirror's");
    write_file(home() / "GoogleDrive-notes.txt", "next to the mirror folder");
    std::error_code error;
    fs::create_symlink(home() / "Documents", home() / "Documents-link", error);
}

void DrillTest::set_faults(const std::vector<DrillFault>& faults)
{
    nlohmann::json rules = nlohmann::json::array();
    for (const DrillFault& fault : faults) {
        // Each rule carries only the keys its fault needs. One without options becomes
        // {"fault":"hang_after_run","when":[...]}.
        nlohmann::json rule { { "fault", kind_name(fault.kind) }, { "when", fault.when } };
        if (!fault.arg_contains.empty())
            rule["arg_contains"] = fault.arg_contains;
        // Zero is a real value, a fault before the first entry, and is written; only a negative
        // count means "not set".
        if (fault.entries >= 0)
            rule["entries"] = fault.entries;
        if (fault.kind == DrillFault::Kind::SleepBefore)
            rule["seconds"] = fault.seconds;
        if (fault.kind == DrillFault::Kind::EditCloudBefore) {
            rule["path"] = fault.path.string();
            rule["content"] = fault.content;
        }
        if (fault.kind == DrillFault::Kind::ListUnsized)
            rule["suffix"] = fault.content;
        if (fault.times)
            rule["times"] = *fault.times;
        rules.push_back(std::move(rule));
    }
    const fs::path control = root() / "drill-control.json";
    // Counts of the rules taken belong to the rules they counted.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root(), error))
        if (entry.path().filename().string().starts_with("drill-control.json.taken."))
            fs::remove(entry.path(), error);
    // Written whole and renamed over the old one: a call never reads half a file.
    const fs::path fresh = root() / "drill-control.json.new";
    std::ofstream(fresh, std::ios::trunc) << nlohmann::json { { "rules", rules } }.dump();
    fs::rename(fresh, control);
}

ProcessResult DrillTest::run_cycle(std::chrono::seconds timeout)
{
    // Blocks until the program ends. Only a timeout fails the test here; the exit status is left
    // to the caller, since a cycle under a fault may well fail.
    auto result = run_process({ KESTRUN_DRILL_DAEMON_BIN, "mirror-now", "--account", kAccount },
        { { "QUILLMERE_LOG", "info" } }, timeout);
    EXPECT_FALSE(result.timed_out) << "the cycle did not end within " << timeout.count() << " s";
    return result;
}

pid_t DrillTest::start_cycle()
{
    const int number = ++cycles_started_;
    std::vector<std::string> env;
    // The child gets a complete environment of its own. An inherited QUILLMERE_LOG is dropped
    // first, because with two entries it would be open which one the program reads.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("QUILLMERE_LOG="))
            env.emplace_back(*entry);
    env.emplace_back("QUILLMERE_LOG=debug");
    // groups_ and kill_group use this pid as a process group id, so the child has to lead a group
    // of its own.
    const pid_t pid = spawn_child({ { KESTRUN_DRILL_DAEMON_BIN, "mirror-now", "--account", kAccount }, env,
        ChildOutput::append_to(root() / fmt::format("cycle-{}.out", number)),
        ChildOutput::append_to(root() / fmt::format("cycle-{}.err", number)), true });
    EXPECT_GT(pid, 0) << "the service program did not start";
    if (pid > 0) {
        groups_.push_back(pid);
        // Lets cycle_log find the number again from the pid: if the second cycle runs as 4711,
        // cycle-2.pid holds 4711 and its log is cycle-2.err.
        std::ofstream(root() / fmt::format("cycle-{}.pid", number)) << pid;
    }
    return pid;
}

std::optional<int> DrillTest::wait_cycle(pid_t pid, std::chrono::seconds timeout)
{
    // Stays empty both when the time runs out and when a signal ended the cycle; only the first
    // also fails the test.
    std::optional<int> code;
    bool ended = false;
    const bool done = wait_for(
        [&] {
            int status = 0;
            // Returns 0 while the cycle runs, and -1 once the pid has been reaped. Waiting for a
            // cycle that was already waited for or killed therefore lasts the full timeout and
            // fails.
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped != pid)
                return false;
            ended = true;
            if (WIFEXITED(status))
                code = WEXITSTATUS(status);
            return true;
        },
        timeout, 50ms);
    EXPECT_TRUE(done && ended) << "the cycle did not end within " << timeout.count() << " s";
    return code;
}

std::string DrillTest::cycle_log(pid_t pid) const
{
    for (int number = 1; number <= cycles_started_; ++number) {
        // Stays 0 when a cycle did not start and so left no pid file, which matches no started
        // cycle.
        pid_t noted = 0;
        std::ifstream(root() / fmt::format("cycle-{}.pid", number)) >> noted;
        if (noted == pid)
            return read_file(root() / fmt::format("cycle-{}.err", number));
    }
    return {};
}

std::size_t DrillTest::event_count(const std::string& needle) const
{
    return occurrences(events(), needle);
}

bool DrillTest::kill_group_after_event(
    pid_t group, const std::string& needle, std::size_t count, std::chrono::seconds timeout)
{
    // The count covers the whole events text, not just this cycle: with 3 matches there before,
    // ask for 4 to catch the next one. The short poll keeps the kill close to the event.
    const bool seen = wait_for([&] { return event_count(needle) >= count; }, timeout, 10ms);
    // The group is killed even if the event did not come, so nothing runs on; the returned false
    // tells the test that the intended moment was missed.
    EXPECT_TRUE(kill_group(group)) << "processes of the killed cycle are still running";
    return seen;
}

bool DrillTest::kill_group_after_log(
    pid_t group, const std::string& needle, std::size_t count, std::chrono::seconds timeout)
{
    // Unlike events, the log belongs to this one cycle, so counting starts at zero. `group` must
    // be a pid from start_cycle.
    const bool seen = wait_for([&] { return occurrences(cycle_log(group), needle) >= count; }, timeout, 10ms);
    EXPECT_TRUE(kill_group(group)) << "processes of the killed cycle are still running";
    return seen;
}

std::string DrillTest::sql(const std::string& query) const
{
    auto result = run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The sqlite3 shell ends each row with a newline; a count of 3 arrives as "3\n" and leaves as
    // "3".
    while (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result.out;
}

std::vector<std::string> DrillTest::cycle_events() const
{
    // Before the first cycle there may be no state file. sqlite3 would then open an empty
    // database, and the missing table would fail the test.
    if (!fs::exists(state_file()))
        return {};
    const std::string rows = sql(fmt::format(
        "SELECT message FROM sync_events WHERE kind = 'mirror_cycle' AND account_id = '{}' ORDER BY id",
        kAccount));
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < rows.size()) {
        // The last row has lost its newline in sql(), so the end of the text closes it. A message
        // with a line break inside would count as two.
        const auto end = std::min(rows.find('\n', start), rows.size());
        messages.push_back(rows.substr(start, end - start));
        start = end + 1;
    }
    return messages;
}

std::size_t DrillTest::conflicts_recorded() const
{
    // count(*) answers one number even for an empty table, so stoul has something to read.
    return fs::exists(state_file()) ? std::stoul(sql("SELECT count(*) FROM conflicts")) : 0;
}

DrillSnapshot DrillTest::snapshot() const
{
    DrillSnapshot taken;
    // Only staging is left out, not the whole conflict folder, because expect_safe has to judge
    // the set-aside copies.
    taken.local = snapshot_tree(mirror(), { kStagingFolder, kFolderIconFile });
    // The icon file is not skipped on this side: if a cycle uploaded it, it would show up as a
    // name no side had before.
    taken.cloud = snapshot_tree(cloud(), { kStagingFolder });
    const std::string mirror_in_home = mirror().lexically_relative(home()).generic_string();
    // The mirror is covered by `local`. The other folders hold configuration, state and caches,
    // which change in normal work and would drown a real change outside the mirror.
    taken.outside = snapshot_tree(home(),
        { mirror_in_home, ".config/kestrun-cloud-sync", ".local/share/kestrun-cloud-sync", ".cache",
            ".config/rclone" });
    return taken;
}

void DrillTest::expect_safe(const DrillSnapshot& before,
    const std::map<std::string, std::vector<std::string>>& also_allowed,
    const std::set<std::string>& removed) const
{
    // Reads the disk as it is now, so no cycle may still be running: wait for it or kill its group
    // first. Both sides get the whole `before`, since a file may rightly hold what the other side
    // had.
    const DrillSnapshot after = snapshot();
    expect_side_safe("local", before.local, after.local, before, also_allowed, removed);
    expect_side_safe("cloud", before.cloud, after.cloud, before, also_allowed, removed);
    // Outside the mirror nothing may change at all, so the maps must be equal; also_allowed and
    // removed do not apply here.
    EXPECT_EQ(after.outside.files, before.outside.files) << "files outside the mirror folder changed";
    EXPECT_EQ(after.outside.links, before.outside.links) << "links outside the mirror folder changed";
    EXPECT_EQ(after.local.links, before.local.links) << "links in the mirror folder changed";
}

void DrillTest::expect_recovers_then_idle()
{
    // Rules still in force would hit the recovery cycle as well.
    clear_faults();
    const auto recovery = run_cycle();
    ASSERT_EQ(recovery.exit_status, 0)
        << "the cycle after the fault failed: " << recovery.out << recovery.err;
    // The baseline is taken after the recovery, which may rightly move files, record conflicts and
    // log its own cycle. Only the next cycle has to leave all this alone.
    const DrillSnapshot settled = snapshot();
    const std::size_t recorded = cycle_events().size();
    const std::size_t conflicts = conflicts_recorded();
    const auto idle = run_cycle();
    ASSERT_EQ(idle.exit_status, 0) << idle.out << idle.err;
    const auto messages = cycle_events();
    // Exactly one more message: with 4 recorded before, there must be 5 now. Otherwise the last
    // message could be the recovery's own and say nothing about this cycle.
    ASSERT_EQ(messages.size(), recorded + 1) << "the second cycle recorded no cycle";
    // Only the three counters at the start are compared; the rest of the message is free to
    // differ.
    EXPECT_TRUE(messages.back().starts_with("up=0 down=0 del=0 "))
        << "the second cycle was not idle: " << messages.back();
    EXPECT_EQ(conflicts_recorded(), conflicts) << "the second cycle set a new conflict aside";
    const DrillSnapshot after = snapshot();
    // The counters are the service's own account, so the files on both sides are compared as well.
    EXPECT_EQ(after.local.files, settled.local.files) << "the idle cycle changed the mirror folder";
    EXPECT_EQ(after.cloud.files, settled.cloud.files) << "the idle cycle changed the cloud";
}

} // namespace kestrun_test
