// The one-shot subcommands on the built program, in a sandbox HOME, with the real rclone and, for the
// mounts, real FUSE.
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/rclone/mount.hpp"
#include "support/background.hpp"
#include "support/http_fake.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using kestrun_test::HttpFake;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// getline drops the newline and gives no extra entry for a final one: "a\nb\n" becomes two lines,
// "a\n\nb" becomes three with an empty one between, and an empty text gives none. Callers rely on
// this when they compare the number of lines or events.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// A loopback port on which nothing listens (it was free a moment ago).
std::uint16_t dead_port()
{
    kestrun_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialiser, so the kernel picks a free port here. The
    // socket is bound but listen is not called on it, so nothing accepts connections on that port.
    // A failed bind gives 0.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 0;
    // The port chosen by the kernel is not written back by bind; getsockname reads it, in network
    // byte order, into the same structure.
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// The value of one variable in a process's environment, or nothing.
std::optional<std::string> environment_of(pid_t pid, const std::string& name)
{
    // The kernel shows here the environment the process was started with, as NAME=value entries
    // that each end in a NUL byte, hence the NUL as separator for getline. A file that cannot be
    // opened makes the loop run zero times and the result is nothing.
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string entry; std::getline(file, entry, '\0');) {
        // The "=" is part of the comparison so that a longer variable name with the same beginning
        // does not match. For the name PATH and the entry "PATH=/bin", substr(5) skips the name
        // and the sign and gives "/bin".
        if (entry.starts_with(name + "="))
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

// Both the device and the setuid helper are needed for an ordinary user to mount. The helper is
// looked for in two fixed places and not through PATH, so scripts a test puts in bin_dir() do not
// change the answer.
bool fuse_available()
{
    return fs::exists("/dev/fuse") && (fs::exists("/usr/bin/fusermount3") || fs::exists("/bin/fusermount3"));
}

// Runs the built program against the sandbox and the remote that RcloneRemoteTest prepares. Short
// commands go through run(); a mount that has to stay up goes through start_mount() and lives in
// background_. What the program did is then read from its output, from the state database and from
// the kernel's view of the mounts. Folders a test may mount are noted in mounted_ so that TearDown
// can release them whatever the outcome.
class CommandsTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        // Many tests compare the whole output, which informational log lines would break. Tests
        // that wait for a progress line, such as "iniciando rclone mount", raise the level to info
        // themselves.
        set_env("QUILLMERE_LOG", "warn");
    }

    void TearDown() override
    {
        // Nothing of a failed test may stay mounted: end the program, then whatever it left behind.
        background_.reset();
        earlier_.clear();
        // The list may name a folder several times, and folders that were released properly are in
        // it too, so both calls also run where nothing is left. The rclone process is ended before
        // its folder is unmounted, and the base class tears down its sandbox last, once the
        // folders below root() are released.
        for (const auto& folder : mounted_) {
            kestrun_rclone::kill_stale_rclone_mount(folder);
            kestrun_rclone::unmount_path(folder);
        }
        RcloneRemoteTest::TearDown();
    }

    // Runs the program to its end and returns its exit status and both outputs. The env entries
    // apply to this run alone, on top of what set_env() established; a nullopt value takes the
    // variable away. Exceeding 60 seconds fails the test, but the result is still returned, so the
    // caller's own checks run and add their output.
    kestrun_test::ProcessResult run(
        std::vector<std::string> words, const std::map<std::string, std::optional<std::string>>& env = {})
    {
        words.insert(words.begin(), KESTRUN_DAEMON_BIN);
        auto result = kestrun_test::run_process(words, env, std::chrono::seconds(60));
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    // Starts `mount` in the background and waits for its "Montado" line; gives the remote-control
    // address, or an empty text when the mount never came up.
    std::string start_mount(std::vector<std::string> words, const fs::path& folder)
    {
        // The folder is noted before the program starts, so a mount that fails half-way is cleaned
        // up as well. The size of the list also numbers the output files: the first start in a
        // test writes mount-1.out and mount-1.err, the second mount-2.out and mount-2.err.
        mounted_.push_back(folder);
        words.insert(words.begin(), { KESTRUN_DAEMON_BIN, "mount" });
        const std::string run_name = "mount-" + std::to_string(mounted_.size());
        // The assignment drops the program that was in background_ before. A test that needs the
        // earlier one alive has to move it into earlier_ first.
        background_ = std::make_unique<kestrun_test::BackgroundProcess>(
            words, root() / (run_name + ".out"), root() / (run_name + ".err"));
        EXPECT_TRUE(background_->started());
        std::string address;
        const bool up = kestrun_test::wait_for(
            [&] {
                // The output is read afresh on each poll, and the line counts only once its
                // closing ")" and newline are there, so a half-written address is not taken. Until
                // then, the wait ends early if the program has exited; wait_for then succeeds but
                // the address stays empty, which is why callers check for an empty result.
                const std::string out = background_->out();
                const auto at = out.find("(RC ");
                if (at == std::string::npos || out.find(")\n", at) == std::string::npos)
                    return background_->wait(std::chrono::milliseconds(0)).has_value();
                address = out.substr(at + 4, out.find(")\n", at) - at - 4);
                return true;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(50));
        EXPECT_TRUE(up) << background_->out() << background_->err();
        return address;
    }

    // Interrupts the foreground mount and gives its exit code.
    std::optional<int> interrupt_mount()
    {
        // If the program is still running after 40 seconds the result is nothing, which compares
        // unequal to 0 in the callers and fails their check.
        background_->send(SIGINT);
        return background_->wait(std::chrono::seconds(40));
    }

    [[nodiscard]] kestrun_core::AppPaths paths() const { return *kestrun_core::AppPaths::resolve(); }

    // Opens the database in the test process while the program may still be running, so it shows
    // what has really been stored at that moment. An empty result means that there is no row for
    // this id, which tests use to prove that a row was removed.
    std::optional<kestrun_core::MountRecord> mount_row(const std::string& id)
    {
        auto state = kestrun_core::AppState::open(paths());
        EXPECT_TRUE(state.has_value());
        auto row = state->get_mount(id);
        EXPECT_TRUE(row.has_value());
        return row ? *row : std::nullopt;
    }

    // "account|kind|message" for every event, oldest first ("-" for no account).
    std::vector<std::string> events()
    {
        // With no state file there can be no events. Running sqlite3 on a missing file would
        // create an empty database, and the query would then fail for want of the table.
        if (!fs::exists(paths().state_file()))
            return {};
        // ifnull is needed because joining NULL with || makes the whole SQL result NULL, so an
        // event without an account would come out as a blank line. One line per event holds as
        // long as no message contains a newline.
        const auto listed = kestrun_test::run_process({ "sqlite3", paths().state_file().string(),
            "SELECT ifnull(account_id,'-')||'|'||kind||'|'||message FROM sync_events ORDER BY id" });
        EXPECT_EQ(listed.exit_status, 0) << listed.err;
        return lines_of(listed.out);
    }

    // Stop-signal cases: the name each row shows, and the signal.
    struct SignalRow {
        const char* name;
        int signal;
    };

    // The one program under observation; interrupt_mount() and the output checks refer to it. It
    // is empty after its pointer has been moved into earlier_.
    std::unique_ptr<kestrun_test::BackgroundProcess> background_;
    // Programs a test keeps running while it starts another one in background_.
    std::vector<std::unique_ptr<kestrun_test::BackgroundProcess>> earlier_;
    // Folders for TearDown to release. start_mount() adds its own; tests that start a mount
    // through run() or directly must add the folder themselves.
    std::vector<fs::path> mounted_;
};

// Has to be a macro used in the test body itself: GTEST_SKIP returns from the function in which it
// stands, so inside a helper it would leave the helper and the test would go on. The trailing
// semicolon comes from the place of use.
#define SKIP_WITHOUT_FUSE()                                                                                  \
    if (!fuse_available())                                                                                   \
    GTEST_SKIP() << "FUSE is not available here (/dev/fuse or fusermount3 missing)"

} // namespace

TEST_F(CommandsTest, ListRemotesShowsEachRemoteWithItsType)
{
    // Without a configuration file rclone knows no remotes. This counts as success with a
    // placeholder line, unlike the last case below, where rclone itself is missing.
    fs::remove(rclone_config());
    const auto none = run({ "list-remotes" });
    EXPECT_EQ(none.exit_status, 0) << none.err;
    EXPECT_EQ(none.out, "(nenhum remote)\n");

    // The sections are deliberately out of order, so that the sorted listing differs from the
    // file, and [untyped] has no type, which leaves out the part in parentheses.
    write_file(
        rclone_config(), "[gd]\ntype = local\n\n[untyped]\nremote = /nowhere\n\n[od]\ntype = onedrive\n");
    const auto listed = run({ "list-remotes" });
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    // rclone reports the remotes sorted by name.
    EXPECT_EQ(listed.out, "gd:  (local)\nod:  (onedrive)\nuntyped:\n");

    // What rclone prints comes from a file anyone may have edited: it cannot drive the terminal.
    write_file(rclone_config(),
        "[a\x1b]0;owned\x07"
        "b\x1b[2J]\ntype = local\n");
    // The literal above is split after \x07 because a hex escape takes every hex digit that
    // follows it, and the "b" of the name would be read as one.
    const auto escaped = run({ "list-remotes" });
    EXPECT_EQ(escaped.exit_status, 0) << escaped.err;
    EXPECT_EQ(escaped.out, "a\\u{1b}]0;owned\\u{7}b\\u{1b}[2J:  (local)\n");

    // No rclone anywhere on PATH: the command fails instead of printing an empty list.
    fs::remove(bin_dir() / "rclone");
    // PATH is narrowed to bin_dir(), from which rclone has just been removed, so a copy installed
    // on the machine cannot be found either.
    const auto without = run({ "list-remotes" }, { { "PATH", bin_dir().string() } });
    EXPECT_EQ(without.exit_status, 1) << without.out;
    EXPECT_TRUE(without.err.starts_with("Error: ")) << without.err;
    EXPECT_FALSE(contains(without.out, "nenhum")) << without.out;
}

TEST_F(CommandsTest, UnmountReleasesTheFolderOnlyAndPrintsIt)
{
    // A row the command must not touch.
    {
        // The inner block closes the database before the program is started. The row points at the
        // very folder that is unmounted below, so its survival shows that the command works on the
        // folder and leaves the mounts table alone.
        auto state = kestrun_core::AppState::open(paths());
        ASSERT_TRUE(state.has_value());
        kestrun_core::MountRecord record;
        record.account_id = "acc-1";
        record.remote = "kestrun-gdrive";
        record.mount_path = root() / "free";
        ASSERT_TRUE(state->upsert_mount(record).has_value());
    }
    fs::create_directories(root() / "free");
    const auto free = run({ "unmount", "--path", (root() / "free").string() });
    // The expected ending starts with a newline, so at least one line has to come before the
    // command's own.
    EXPECT_EQ(free.exit_status, 0) << free.err;
    // The driver may warn that nothing was mounted there; the command's own line comes last.
    EXPECT_TRUE(free.out.ends_with("\nDesmontado " + (root() / "free").string() + "\n")) << free.out;
    EXPECT_TRUE(mount_row("acc-1").has_value());
    EXPECT_TRUE(events().empty());

    // Unmounting a path that does not exist also succeeds. Here the output must be that one line
    // exactly, with no warning in front of it, and the folder must not be created on the way.
    const auto absent = run({ "unmount", "--path", (root() / "never-made").string() });
    EXPECT_EQ(absent.exit_status, 0) << absent.err;
    EXPECT_EQ(absent.out, "Desmontado " + (root() / "never-made").string() + "\n");
    EXPECT_FALSE(fs::exists(root() / "never-made"));
}

TEST_F(CommandsTest, StatsPrintsTheSnapshot)
{
    const std::string core_idle = R"({"bytes":0,"transfers":0,"errors":0,"speed":0})";
    // The fractions show the rounding: a speed of 1536.7 is printed as 1537 and 42.6 percent as
    // 43%. The second transfer has a slash and a space in its name and no progress yet.
    const std::string core_busy = R"({"bytes":10,"transfers":2,"errors":1,"speed":1536.7,)"
                                  R"("transferring":[{"name":"a.bin","percentage":42.6},)"
                                  R"({"name":"pasta/b c","percentage":0}]})";
    // One answer of the fake remote control and the complete standard output it must lead to. The
    // VFS request has its own status and body because its failure must not fail the command.
    struct Row {
        const char* name;
        std::string core;
        int vfs_status;
        std::string vfs;
        std::string expected;
    };
    const std::string core_hostile
        = R"({"bytes":1,"transfers":1,"errors":0,"speed":0,)"
          R"("transferring":[{"name":"a\u001b]0;owned\u0007\n\u009b2Jb","percentage":5}]})";
    // The VFS object is printed compactly with its keys sorted, so "inUse" before "fs" in the
    // answer becomes "fs" before "inUse". An error status and a body of 60000 nested brackets both
    // end as vfs=null with exit code 0: the depth must neither crash the program nor be echoed.
    const std::array<Row, 4> rows { {
        { "idle", core_idle, 200, R"({ "inUse": 1, "fs": "/x" })",
            "bytes=0 transfers=0 errors=0 speed=0\nvfs={\"fs\":\"/x\",\"inUse\":1}\n" },
        { "a shared file's name with control characters", core_hostile, 200, "{}",
            "bytes=1 transfers=1 errors=0 speed=0\n  → a\\u{1b}]0;owned\\u{7}\\n\\u{9b}2Jb (5%)\nvfs={}\n" },
        { "statistics nested without end", core_idle, 200, std::string(60000, '[') + std::string(60000, ']'),
            "bytes=0 transfers=0 errors=0 speed=0\nvfs=null\n" },
        { "busy without VFS statistics", core_busy, 500, "no vfs",
            "bytes=10 transfers=2 errors=1 speed=1537\n  → a.bin (43%)\n  → pasta/b c (0%)\nvfs=null\n" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<HttpFake::Route> routes { HttpFake::Route::answer("/rc/noop", 200, "{}"),
            HttpFake::Route::answer("/core/stats", 200, row.core),
            HttpFake::Route::answer("/vfs/stats", row.vfs_status, row.vfs) };
        // Each of the three routes asks for the credentials, so the run that succeeds proves that
        // they are sent with every kind of request, not just with the first.
        for (auto& route : routes)
            route.basic_auth = "alice:s3cret";
        HttpFake rc(routes, root() / row.name);
        ASSERT_TRUE(rc.started());

        const auto shown = run({ "stats", "--rc-addr", rc.address() },
            { { "RCLONE_RC_USER", "alice" }, { "RCLONE_RC_PASS", "s3cret" } });
        EXPECT_EQ(shown.exit_status, 0) << shown.err;
        EXPECT_EQ(shown.out, row.expected);

        // Without the credentials the interface refuses the liveness request.
        const auto refused = run({ "stats", "--rc-addr", rc.address() },
            { { "RCLONE_RC_USER", std::nullopt }, { "RCLONE_RC_PASS", std::nullopt } });
        // The liveness request to /rc/noop comes first, so a refusal there gives the same message
        // as a port on which nobody answers, and the statistics are not reached.
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.err, "Error: RC não responde em " + rc.address() + "\n");
    }
}

TEST_F(CommandsTest, StatsStopsReadingAnEndlessAnswer)
{
    // The liveness request is answered normally so that the endless body is met in /core/stats.
    // Reading has to stop at the size limit, well before the 60 seconds of run(), and no partial
    // statistics may be printed.
    HttpFake rc({ HttpFake::Route::answer("/rc/noop", 200, "{}"),
                    HttpFake::Route::stalled("/core/stats", HttpFake::Hang::Endless) },
        root() / "rc");
    ASSERT_TRUE(rc.started());
    const auto result = run({ "stats", "--rc-addr", rc.address() });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(contains(result.err, "resposta HTTP maior que 16 MiB")) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
}

TEST_F(CommandsTest, StatsSendsTheRemoteControlPasswordOnlyToThisComputer)
{
    // An address of this machine that is not a loopback one.
    std::string outside;
    // A failed getifaddrs leaves the text empty and the test is skipped, as on a machine that has
    // only loopback addresses. The loop ends at the first suitable address.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr && outside.empty(); entry = entry->ifa_next) {
            // An interface without an address is listed with a null pointer, so this has to be
            // checked before the family is read.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if ((ntohl(address->sin_addr.s_addr) >> 24U) == 127U)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
                outside = text;
        }
        ::freeifaddrs(list);
    }
    if (outside.empty())
        GTEST_SKIP() << "no address outside the loopback here";
    // These routes do not demand credentials, so the command succeeds for both hosts. Whether the
    // password was sent shows only in the requests the fake has recorded.
    const std::vector<HttpFake::Route> routes { HttpFake::Route::answer("/rc/noop", 200, "{}"),
        HttpFake::Route::answer("/core/stats", 200, R"({"bytes":0,"transfers":0,"errors":0,"speed":0})") };
    struct Row {
        const char* name;
        std::string host;
        bool password_sent;
    };
    const std::array<Row, 2> rows { {
        { "loopback", "127.0.0.1", true },
        { "another address", outside, false },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpFake rc(routes, root() / row.name, row.host);
        ASSERT_TRUE(rc.started());
        const auto result = run({ "stats", "--rc-addr", rc.address() },
            { { "RCLONE_RC_USER", "alice" }, { "RCLONE_RC_PASS", "s3cret" } });
        EXPECT_EQ(result.exit_status, 0) << result.err;
        const auto requests = rc.requests();
        // Without this check an empty list would let the loop below pass without having examined
        // anything.
        ASSERT_FALSE(requests.empty());
        for (const auto& request : requests)
            EXPECT_EQ(request.authorization.empty(), !row.password_sent) << request.path;
    }
}

TEST_F(CommandsTest, StatsFailsWhenNothingAnswers)
{
    // The message must name the address that was tried, so the same text is used for the argument
    // and for the expected error.
    const std::string address = "127.0.0.1:" + std::to_string(dead_port());
    const auto result = run({ "stats", "--rc-addr", address });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: RC não responde em " + address + "\n");
    EXPECT_TRUE(result.out.empty()) << result.out;
}

TEST_F(CommandsTest, StatsThatNeverAnswersTimesOut)
{
    // Liveness is answered and the statistics request then hangs, so the error must be the one for
    // statistics and carry its cause below it. This differs from the "RC não responde" message of
    // a failed liveness request.
    HttpFake rc({ HttpFake::Route::answer("/rc/noop", 200, "{}"),
                    HttpFake::Route::stalled("/core/stats", HttpFake::Hang::BeforeAnswer) },
        root() / "rc");
    ASSERT_TRUE(rc.started());
    const auto result = run({ "stats", "--rc-addr", rc.address() });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: timeout stats\n\nCaused by:\n    deadline has elapsed\n");
}

TEST_F(CommandsTest, ForegroundMountUntilInterrupted)
{
    SKIP_WITHOUT_FUSE();
    write_file(cloud() / "hello.txt", "olá\n");
    const auto paths_now = paths();
    // The account carries a folder of its own, "/unused", yet the rows expect the mount in the
    // standard OneDrive folder. No --path is given in this test: the folder follows the provider
    // of the account that uses the remote, and is the Google Drive one when no account does.
    auto onedrive_account = kestrun_core::AccountConfig::create(kestrun_core::Provider::OneDrive, "/unused");
    onedrive_account.rclone_remote = kRemote;

    struct Row {
        const char* name;
        bool onedrive_account;
        fs::path folder;
        std::string remote;
    };
    const std::array<Row, 3> rows { {
        { "remote no account uses", false, paths_now.google_drive_mount(), kRemote },
        { "remote of a OneDrive account", true, paths_now.onedrive_mount(), kRemote },
        { "the account's remote written with its colon", true, paths_now.onedrive_mount(),
            std::string(kRemote) + ":" },
    } };
    // With both variables set the program has no need to generate credentials, which is checked
    // below, and the stats command run from this test inherits the same pair and is let in.
    set_env("RCLONE_RC_USER", "alice");
    set_env("RCLONE_RC_PASS", "s3cret");
    set_env("QUILLMERE_LOG", "info");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kestrun_core::AppConfig config;
        if (row.onedrive_account)
            config.accounts.push_back(onedrive_account);
        ASSERT_TRUE(config.save(paths_now).has_value());
        // A mount of a remote that belongs to no account is recorded under "adhoc-" followed by
        // the remote's name; otherwise the account's id is the key of the row and of the events.
        const std::string id = row.onedrive_account ? onedrive_account.id : "adhoc-kestrun-gdrive";
        // The database is kept from one row to the next, so the events of this pass are found by
        // counting from here.
        const auto events_before = events().size();

        const std::string address = start_mount({ "--remote", row.remote }, row.folder);
        ASSERT_FALSE(address.empty());
        EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
        EXPECT_TRUE(contains(background_->out(),
            "Montado kestrun-gdrive em " + row.folder.string() + " (RC " + address + ")\n"))
            << background_->out();
        // This line is printed after the one start_mount() waited for, so it may not be there yet
        // and has to be polled.
        ASSERT_TRUE(kestrun_test::wait_for(
            [&] { return contains(background_->out(), "aguardando Ctrl+C para desmontar…\n"); }));
        EXPECT_FALSE(contains(background_->out(), "Credenciais do RC geradas")) << background_->out();
        EXPECT_TRUE(kestrun_rclone::is_mountpoint(row.folder));
        EXPECT_TRUE(fs::exists(row.folder / "hello.txt"));

        const auto row_now = mount_row(id);
        ASSERT_TRUE(row_now.has_value());
        // The record holds the bare name, also in the row that passes the remote with its colon.
        EXPECT_EQ(row_now->remote, kRemote);
        EXPECT_EQ(row_now->mount_path, row.folder);
        EXPECT_EQ(row_now->rc_addr, address);
        ASSERT_TRUE(row_now->pid.has_value());
        EXPECT_NE(*row_now->pid, 0U);
        EXPECT_TRUE(row_now->started_at.has_value());
        const auto rclone_pid = static_cast<pid_t>(*row_now->pid);

        // The test's environment asks for info, which would add log lines to the output; with warn
        // it is exactly the two lines counted below.
        const auto shown = run({ "stats", "--rc-addr", address }, { { "QUILLMERE_LOG", "warn" } });
        EXPECT_EQ(shown.exit_status, 0) << shown.err;
        const auto lines = lines_of(shown.out);
        ASSERT_EQ(lines.size(), 2U) << shown.out;
        EXPECT_TRUE(lines[0].starts_with("bytes=")) << lines[0];
        EXPECT_TRUE(contains(lines[0], " errors=0 speed=")) << lines[0];
        ASSERT_TRUE(lines[1].starts_with("vfs={")) << lines[1];
        // substr(4) skips "vfs=" and keeps the opening brace. With exceptions turned off, invalid
        // JSON gives a discarded value, for which is_object() is false, so the check fails cleanly
        // instead of throwing.
        const auto vfs = nlohmann::json::parse(lines[1].substr(4), nullptr, false);
        EXPECT_TRUE(vfs.is_object() && vfs.contains("diskCache")) << lines[1];

        EXPECT_EQ(interrupt_mount(), 0) << background_->out() << background_->err();
        EXPECT_TRUE(background_->out().ends_with("Desmontado.\n")) << background_->out();
        EXPECT_FALSE(kestrun_rclone::is_mountpoint(row.folder));
        EXPECT_FALSE(mount_row(id).has_value());
        // Signal 0 sends nothing and only asks whether the process exists. It is polled because
        // rclone may end slightly after the program that started it. The pid was copied earlier
        // since the row is gone by now.
        EXPECT_TRUE(kestrun_test::wait_for([&] { return ::kill(rclone_pid, 0) != 0; }));
        const auto logged = events();
        ASSERT_EQ(logged.size(), events_before + 2);
        EXPECT_EQ(logged[events_before],
            fmt::format("{}|mount|kestrun-gdrive -> {} (rc {})", id, row.folder.string(), address));
        EXPECT_EQ(logged[events_before + 1], id + "|unmount|ok");
    }
}

TEST_F(CommandsTest, MountWithoutCredentialsKeepsItsPasswordToItself)
{
    SKIP_WITHOUT_FUSE();
    // Both variables are taken away so that the program has to generate a pair, whatever the
    // environment of the test run contains.
    set_env("RCLONE_RC_USER", std::nullopt);
    set_env("RCLONE_RC_PASS", std::nullopt);
    const fs::path folder = root() / "mnt";
    const std::string address = start_mount({ "--remote", kRemote, "--path", folder.string() }, folder);
    ASSERT_FALSE(address.empty());
    EXPECT_TRUE(contains(background_->out(), "Credenciais do RC geradas")) << background_->out();

    const auto row = mount_row("adhoc-kestrun-gdrive");
    ASSERT_TRUE(row.has_value() && row->pid.has_value());
    // The generated pair is handed to rclone through its environment, and that is where the test
    // picks it up, since neither output may show the password.
    const auto user = environment_of(static_cast<pid_t>(*row->pid), "RCLONE_RC_USER");
    const auto password = environment_of(static_cast<pid_t>(*row->pid), "RCLONE_RC_PASS");
    ASSERT_TRUE(user.has_value() && password.has_value());
    // The length also gives the two checks below their meaning: an empty password would be "found"
    // in any text.
    ASSERT_GE(password->size(), 16U);
    EXPECT_FALSE(contains(background_->out(), *password));
    EXPECT_FALSE(contains(background_->err(), *password));

    const auto refused = run({ "stats", "--rc-addr", address });
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "Error: RC não responde em " + address + "\n");
    const auto allowed = run(
        { "stats", "--rc-addr", address }, { { "RCLONE_RC_USER", *user }, { "RCLONE_RC_PASS", *password } });
    EXPECT_EQ(allowed.exit_status, 0) << allowed.err;

    // Released behind the program's back: the row stays until the program itself ends.
    const auto released = run({ "unmount", "--path", folder.string() });
    EXPECT_EQ(released.exit_status, 0) << released.err;
    EXPECT_TRUE(released.out.ends_with("Desmontado " + folder.string() + "\n")) << released.out;
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_TRUE(mount_row("adhoc-kestrun-gdrive").has_value());

    // The folder is already free at this point. The program must still end with success and remove
    // its row, as it would after unmounting the folder itself.
    EXPECT_EQ(interrupt_mount(), 0) << background_->err();
    EXPECT_FALSE(mount_row("adhoc-kestrun-gdrive").has_value());
}

TEST_F(CommandsTest, AStopSignalWhileTheMountComesUpEndsItAtOnce)
{
    // rclone is slow to come up and the configured limit would wait for it for ten minutes.
    kestrun_core::AppConfig config;
    config.mount_timeout_secs = 600;
    ASSERT_TRUE(config.save(paths()).has_value());
    // The wrapper around rclone delays the mount subcommand by two minutes, far beyond the five
    // seconds allowed below, so a program that waited for rclone before heeding the signal would
    // fail the test.
    kestrun_test::RcloneWrapperBehaviour slow;
    slow.when_arg = "mount";
    slow.sleep_secs = 120;
    set_wrapper_behaviour(slow);
    set_env("QUILLMERE_LOG", "info");

    static constexpr std::array<SignalRow, 3> rows { {
        { "Ctrl+C", SIGINT },
        { "terminated", SIGTERM },
        { "terminal closed", SIGHUP },
    } };
    const fs::path folder = root() / "mnt";
    // start_mount() is not used because it waits for the "Montado" line, which must not appear
    // here. The folder is therefore noted by hand, once for all rows.
    mounted_.push_back(folder);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string run_name = std::string("early-") + std::to_string(row.signal);
        background_ = std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> {
                KESTRUN_DAEMON_BIN, "mount", "--remote", kRemote, "--path", folder.string() },
            root() / (run_name + ".out"), root() / (run_name + ".err"));
        ASSERT_TRUE(background_->started());
        // The rclone child has just been started; the folder is not mounted yet.
        ASSERT_TRUE(kestrun_test::wait_for(
            [&] { return contains(background_->out(), "iniciando rclone mount"); }, std::chrono::seconds(30)))
            << background_->out();
        // The clock starts just before the signal. The wait below allows 30 seconds but the limit
        // is five, so a program that ends late is reported as slow rather than as still running.
        const auto sent = std::chrono::steady_clock::now();
        background_->send(row.signal);

        EXPECT_EQ(background_->wait(std::chrono::seconds(30)), 0) << background_->out() << background_->err();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
        EXPECT_TRUE(background_->out().ends_with("Montagem cancelada.\n")) << background_->out();
        EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
        EXPECT_FALSE(mount_row("adhoc-kestrun-gdrive").has_value());
        // Removing the row is not enough: the delayed rclone must be gone too, or it could mount
        // the folder after the program has reported the cancellation. The next row uses the same
        // folder.
        EXPECT_TRUE(kestrun_test::wait_for(
            [&] { return kestrun_rclone::find_rclone_mount_processes(folder).empty(); }));
    }
}

TEST_F(CommandsTest, ForegroundMountIsReleasedOnTerminationAndHangUp)
{
    SKIP_WITHOUT_FUSE();
    static constexpr std::array<SignalRow, 2> rows { {
        { "terminated", SIGTERM },
        { "terminal closed", SIGHUP },
    } };
    const fs::path folder = root() / "mnt";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(start_mount({ "--remote", kRemote, "--path", folder.string() }, folder).empty());
        const auto held = mount_row("adhoc-kestrun-gdrive");
        ASSERT_TRUE(held.has_value() && held->pid.has_value());
        // Kept before the signal is sent, because the row that holds it disappears when the
        // program ends.
        const auto rclone_pid = static_cast<pid_t>(*held->pid);

        background_->send(row.signal);
        EXPECT_EQ(background_->wait(std::chrono::seconds(40)), 0) << background_->out() << background_->err();
        EXPECT_TRUE(background_->out().ends_with("Desmontado.\n")) << background_->out();
        EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
        EXPECT_FALSE(mount_row("adhoc-kestrun-gdrive").has_value());
        // rclone may take a while to notice its folder is gone while the machine is busy.
        EXPECT_TRUE(
            kestrun_test::wait_for([&] { return ::kill(rclone_pid, 0) != 0; }, std::chrono::seconds(30)));
    }
}

TEST_F(CommandsTest, ASecondMountOfALiveFolderIsRefusedAndEachHolderKeepsToItsOwnRow)
{
    SKIP_WITHOUT_FUSE();
    write_file(cloud() / "a.txt", "a");
    const fs::path folder = root() / "mnt";
    const std::string id = "adhoc-kestrun-gdrive";
    ASSERT_FALSE(start_mount({ "--remote", kRemote, "--path", folder.string() }, folder).empty());
    // Moving the program out of background_ keeps it alive when start_mount() fills that member
    // again. The reference points into the vector and stays valid only while nothing more is added
    // to earlier_.
    auto& first = earlier_.emplace_back(std::move(background_));
    const auto first_row = mount_row(id);
    ASSERT_TRUE(first_row.has_value() && first_row->pid.has_value());
    const auto first_pid = static_cast<pid_t>(*first_row->pid);

    // The first holder's rclone lives: the second mount refuses instead of ending it.
    const auto refused = run({ "mount", "--remote", kRemote, "--path", folder.string() });
    EXPECT_EQ(refused.exit_status, 1) << refused.out;
    EXPECT_TRUE(contains(refused.err,
        folder.string() + " já é servida por um rclone mount em execução (pid " + std::to_string(first_pid)
            + ")"))
        << refused.err;
    // The refusal must leave the first mount untouched: its rclone still runs, a file can be read
    // through it and the row keeps its pid.
    EXPECT_EQ(::kill(first_pid, 0), 0);
    EXPECT_EQ(kestrun_test::read_file(folder / "a.txt"), "a");
    const auto kept = mount_row(id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->pid, first_row->pid);

    // Released behind the first holder's back, the folder is mounted by a second one.
    const auto released = run({ "unmount", "--path", folder.string() });
    ASSERT_EQ(released.exit_status, 0) << released.err;
    // A lazily released folder ends its rclone once nothing holds the mount any more, which can take
    // seconds on a busy machine.
    ASSERT_TRUE(kestrun_test::wait_for([&] { return ::kill(first_pid, 0) != 0; }, std::chrono::seconds(30)));
    ASSERT_FALSE(start_mount({ "--remote", kRemote, "--path", folder.string() }, folder).empty());
    // Both holders record the same remote under the same id, so the second row takes the place of
    // the first, and only the pid tells whose it is.
    const auto second_row = mount_row(id);
    ASSERT_TRUE(second_row.has_value() && second_row->pid.has_value());
    EXPECT_NE(second_row->pid, first_row->pid);

    // The first holder ends: the row and the mount are the second one's and stay.
    first->send(SIGINT);
    EXPECT_EQ(first->wait(std::chrono::seconds(40)), 0) << first->out() << first->err();
    const auto after_first = mount_row(id);
    ASSERT_TRUE(after_first.has_value());
    EXPECT_EQ(after_first->pid, second_row->pid);
    EXPECT_TRUE(kestrun_rclone::mount_at(folder).has_value());
    EXPECT_EQ(kestrun_test::read_file(folder / "a.txt"), "a");

    EXPECT_EQ(interrupt_mount(), 0) << background_->err();
    EXPECT_FALSE(mount_row(id).has_value());
    EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
}

TEST_F(CommandsTest, UnmountThatLeavesTheFolderMountedFails)
{
    SKIP_WITHOUT_FUSE();
    const fs::path folder = root() / "mnt";
    ASSERT_FALSE(start_mount({ "--remote", kRemote, "--path", folder.string() }, folder).empty());
    // Tools first on PATH that release nothing.
    const std::array tools = { "fusermount3", "fusermount", "umount" };
    for (const char* tool : tools)
        write_script(tool, "#!/bin/sh\nexit 1\n");

    const auto kept = run({ "unmount", "--path", folder.string() });
    EXPECT_EQ(kept.exit_status, 1) << kept.out;
    EXPECT_EQ(kept.err,
        "Error: " + folder.string() + " continua montado: nenhuma ferramenta conseguiu desmontá-lo\n");
    EXPECT_FALSE(contains(kept.out, "Desmontado")) << kept.out;
    // The error has to match the real state: the mount is still there, and the program that holds
    // it goes on running.
    EXPECT_TRUE(kestrun_rclone::mount_at(folder).has_value());

    // The failing scripts have to go before the interrupt, because the running program needs the
    // real tools to release its folder when it ends.
    for (const char* tool : tools)
        fs::remove(bin_dir() / tool);
    EXPECT_EQ(interrupt_mount(), 0) << background_->err();
    EXPECT_FALSE(kestrun_rclone::mount_at(folder).has_value());
}

TEST_F(CommandsTest, MountThatCannotBeRecordedIsReleased)
{
    SKIP_WITHOUT_FUSE();
    // A mounts table without the columns a row needs: the database opens, the row cannot be written.
    const fs::path state = paths().state_file();
    fs::create_directories(state.parent_path());
    // The table exists with a single column, so creating it again where it is missing changes
    // nothing, while inserting a complete row fails.
    const auto made
        = kestrun_test::run_process({ "sqlite3", state.string(), "CREATE TABLE mounts(account_id TEXT);" });
    ASSERT_EQ(made.exit_status, 0) << made.err;

    const fs::path folder = root() / "mnt";
    mounted_.push_back(folder);
    // run() is enough here since the program must give up by itself. It may not claim success or
    // leave a folder mounted or an rclone running without a row by which it could be found later.
    const auto result = run({ "mount", "--remote", kRemote, "--path", folder.string() });
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_FALSE(contains(result.out, "Montado")) << result.out;
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_TRUE(
        kestrun_test::wait_for([&] { return kestrun_rclone::find_rclone_mount_processes(folder).empty(); }));
}

TEST_F(CommandsTest, MountOfAnUnknownRemoteFails)
{
    kestrun_core::AppConfig config;
    // Keeps any wait for the mount short, so that a remote that cannot work does not hold up the
    // test.
    config.mount_timeout_secs = 2;
    ASSERT_TRUE(config.save(paths()).has_value());
    const fs::path folder = root() / "mnt";
    mounted_.push_back(folder);
    const auto result = run({ "mount", "--remote", "no-such-remote", "--path", folder.string() },
        { { "QUILLMERE_LOG", "warn" } });
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    // A mount that did not come about leaves no event behind, neither a mount nor an unmount.
    EXPECT_TRUE(events().empty());
}

// Only a remote of rclone's file is mounted: "/" would otherwise mount this computer's own root
// through rclone's local backend, and a remote with a path a folder of it.
TEST_F(CommandsTest, MountAcceptsOnlyAConfiguredRemoteName)
{
    kestrun_core::AppConfig config;
    config.mount_timeout_secs = 2;
    ASSERT_TRUE(config.save(paths()).has_value());
    // Two of the texts begin with the name of the configured remote, "kestrun-gdrive:sub" and
    // "kestrun-gdrive/x", so comparing only the beginning of the name is not enough. The others
    // are local paths or a name the file does not have.
    for (const char* remote :
        { "/", "/tmp", "kestrun-gdrive:sub", ".", "no-such-remote", "kestrun-gdrive/x" }) {
        SCOPED_TRACE(remote);
        const fs::path folder = root() / "mnt";
        mounted_.push_back(folder);
        // The record of rclone calls grows over all passes, so the checks below start from this
        // count and see the calls of the current run alone. Other calls are allowed, for instance
        // to list the remotes; a call whose first word is "mount" is not.
        const std::size_t calls = recorded_calls().size();
        const auto result = run({ "mount", std::string("--remote=") + remote, "--path", folder.string() });
        EXPECT_EQ(result.exit_status, 1) << result.out;
        EXPECT_TRUE(result.err.starts_with("Error: remote não configurado no rclone: ")) << result.err;
        EXPECT_EQ(result.out.find("Montado"), std::string::npos) << result.out;
        EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
        const auto after = recorded_calls();
        for (std::size_t i = calls; i < after.size(); ++i)
            EXPECT_TRUE(after[i].empty() || after[i].front() != "mount");
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(CommandsTest, MountReadinessWaitsAtLeastFiveSeconds)
{
    // An rclone that starts but never answers on its remote control: a configured 2 s still waits 5 s,
    // and no longer than the limits allow.
    kestrun_core::AppConfig config;
    config.mount_timeout_secs = 2;
    // The script answers version itself, passes other subcommands to the real rclone and turns
    // mount into a sleep. exec replaces the shell, so the sleep has the very pid the program
    // started and ending that pid leaves nothing behind. Its 60 seconds lie beyond the upper bound
    // checked below, so the timeout has to come from the program.
    config.rclone_path = write_script("rclone-silent",
        "#!/bin/sh\ncase \"$1\" in\nversion) echo 'rclone v1.60.1' ;;\nmount) exec sleep 60 ;;\n"
        "*) exec /usr/bin/rclone \"$@\" ;;\nesac\n");
    ASSERT_TRUE(config.save(paths()).has_value());
    const fs::path folder = root() / "mnt";
    mounted_.push_back(folder);
    const auto started = std::chrono::steady_clock::now();
    const auto result
        = run({ "mount", "--remote", kRemote, "--path", folder.string() }, { { "QUILLMERE_LOG", "warn" } });
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_TRUE(contains(result.err, "timeout aguardando RC")) << result.err;
    // The lower bound shows that the configured 2 seconds were raised to 5; the upper one leaves
    // room for start-up and clean-up on a busy machine.
    EXPECT_GE(waited, std::chrono::seconds(5));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(folder));
    EXPECT_TRUE(events().empty());
}

namespace {

// Two linked accounts, one per provider, saved in the sandbox's configuration file.
class PinCommandsTest : public CommandsTest {
protected:
    void SetUp() override
    {
        CommandsTest::SetUp();
        const auto paths_now = paths();
        kestrun_core::AppConfig config;
        auto google = kestrun_core::AccountConfig::create(
            kestrun_core::Provider::GoogleDrive, paths_now.google_drive_mount());
        // Fixed ids replace those made by create(), so that expected outputs and events can be
        // written out literally. The Google account keeps its default label, which appears as
        // "Google Drive" in the listings, while the other gets one of its own.
        google.id = "acc-g";
        google.enabled = true;
        auto onedrive = kestrun_core::AccountConfig::create(
            kestrun_core::Provider::OneDrive, paths_now.onedrive_mount());
        onedrive.id = "acc-o";
        onedrive.label = "Trabalho";
        config.accounts = { google, onedrive };
        ASSERT_TRUE(config.save(paths_now).has_value());
    }

    // Reads the table directly and for all accounts, as nullopt sets no filter, so the tests can
    // compare what the commands print with what is stored.
    std::vector<kestrun_core::PinRecord> pins()
    {
        auto state = kestrun_core::AppState::open(paths());
        EXPECT_TRUE(state.has_value());
        auto listed = state->list_pins(std::nullopt);
        EXPECT_TRUE(listed.has_value());
        return listed ? *listed : std::vector<kestrun_core::PinRecord> {};
    }

    // The list-pins form of one pin that has no local content yet, indented as an array element.
    static std::string pin_json(const kestrun_core::PinRecord& pin, const std::string& label)
    {
        // The id and the times are taken from the stored record because a test cannot know them in
        // advance. Paths and labels are inserted without JSON escaping, so this works only for
        // values without quotes, backslashes or control characters. The closing brace has no comma
        // or newline after it; the caller adds them.
        return "  {\n    \"id\": " + std::to_string(pin.id) + ",\n    \"account_id\": \"" + pin.account_id
            + "\",\n    \"account_label\": \"" + label + "\",\n    \"remote_path\": \"" + pin.remote_path
            + "\",\n    \"local_path\": \"" + pin.local_path.value_or("")
            + "\",\n    \"status\": \"ready\",\n"
            + "    \"error\": null,\n    \"bytes\": 0,\n    \"bytes_human\": \"0 B\",\n    \"created_at\": \""
            + kestrun_core::format_time(pin.created_at) + "\",\n    \"synced_at\": \""
            + kestrun_core::format_time(pin.synced_at.value_or(pin.created_at)) + "\"\n  }";
    }
};

} // namespace

TEST_F(PinCommandsTest, PinPrintsThePathAsGivenAndRecordsItNormalised)
{
    struct Row {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err;
        std::string recorded; // the remote path of the newest pin row after the run
    };
    // The rows build on one another, since all use the same database. "/Docs/a "b"/" is echoed as
    // given, in quotes with the inner ones escaped, but stored without its outer slashes. The two
    // failing rows add nothing, so the newest pin is still the one from the second row.
    const std::array<Row, 4> rows { {
        { "no path pins the account root", { "pin", "--account", "acc-g" }, 0,
            "Pin pronto: conta=acc-g path=\"\"\n", "", "" },
        { "path in quoted form", { "pin", "--account", "acc-g", "--path", "/Docs/a \"b\"/" }, 0,
            "Pin pronto: conta=acc-g path=\"/Docs/a \\\"b\\\"/\"\n", "", "Docs/a \"b\"" },
        { "unknown account", { "pin", "--account", "nope", "--path", "Docs" }, 1, "",
            "Error: conta não encontrada: nope\n", "Docs/a \"b\"" },
        { "empty account", { "pin", "--account", "" }, 1, "", "Error: conta não encontrada: \n",
            "Docs/a \"b\"" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run(row.words);
        EXPECT_EQ(result.exit_status, row.status);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        const auto now = pins();
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now.back().remote_path, row.recorded);
    }
    // Four runs, of which two failed: two pins and two events. The pin of the account root has an
    // empty path, which is why nothing stands between the last bar and the space in its event.
    EXPECT_EQ(pins().size(), 2U);
    const auto logged = events();
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_EQ(logged[0], "acc-g|pin| (espelho local)");
    EXPECT_EQ(logged[1], "acc-g|pin|Docs/a \"b\" (espelho local)");
}

TEST_F(PinCommandsTest, UnpinRemovesTheRowAndKeepsTheLocalCopy)
{
    ASSERT_EQ(run({ "pin", "--account", "acc-g", "--path", "Docs" }).exit_status, 0);
    const fs::path kept = write_file(paths().google_drive_mount() / "Docs/keep.txt", "meu\n");

    // The message shows the path in its stored form: "/Fotos/2024/" is reported as Fotos/2024.
    const auto unknown = run({ "unpin", "--account", "acc-g", "--path", "/Fotos/2024/" });
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.err, "Error: pin não encontrado: acc-g:Fotos/2024\n");
    // The path is pinned, but for the other account. A pin is identified by account and path
    // together, so this must fail and leave the row in place.
    const auto other_account = run({ "unpin", "--account", "acc-o", "--path", "Docs" });
    EXPECT_EQ(other_account.err, "Error: pin não encontrado: acc-o:Docs\n");
    EXPECT_EQ(pins().size(), 1U);

    // In the first pass Docs is already pinned from the start of the test, and pinning it again
    // must succeed without a second row, because a single unpin then empties the table. The second
    // pass pins it anew. With or without the flag the printed text is the same and the local file
    // keeps its content.
    for (const bool flag : { false, true }) {
        SCOPED_TRACE(flag ? "with --delete-local" : "without --delete-local");
        ASSERT_EQ(run({ "pin", "--account", "acc-g", "--path", "Docs" }).exit_status, 0);
        std::vector<std::string> words { "unpin", "--account", "acc-g", "--path", "Docs/" };
        if (flag)
            words.emplace_back("--delete-local");
        const auto removed = run(words);
        EXPECT_EQ(removed.exit_status, 0) << removed.err;
        EXPECT_EQ(removed.out, "Pin removido (delete_local=true)\n");
        EXPECT_TRUE(pins().empty());
        EXPECT_EQ(kestrun_test::read_file(kept), "meu\n");
        EXPECT_EQ(events().back(), "acc-g|unpin|Docs");
    }
}

TEST_F(PinCommandsTest, ListPinsForOneAccountAndForAll)
{
    EXPECT_EQ(run({ "list-pins" }).out, "[]\n");
    ASSERT_EQ(run({ "pin", "--account", "acc-g", "--path", "Docs" }).exit_status, 0);
    ASSERT_EQ(run({ "pin", "--account", "acc-o", "--path", "Relatórios/2024" }).exit_status, 0);
    const auto rows = pins();
    ASSERT_EQ(rows.size(), 2U);
    // The two records are told apart by account id, so this choice does not depend on the order in
    // which the database returns them.
    const auto google = rows[0].account_id == "acc-g" ? rows[0] : rows[1];
    const auto onedrive = rows[0].account_id == "acc-o" ? rows[0] : rows[1];
    // The local path is the provider's folder followed by the pinned remote path, here also with a
    // non-ASCII name.
    EXPECT_EQ(google.local_path, (paths().google_drive_mount() / "Docs").string());
    EXPECT_EQ(onedrive.local_path, (paths().onedrive_mount() / "Relatórios/2024").string());

    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string out;
    };
    // An id no account has and an empty id both give an empty array with exit code 0. In
    // particular, an empty id is a filter that matches nothing and not the same as leaving out
    // --account.
    const std::array<Row, 4> cases { {
        { "all accounts", { "list-pins" },
            "[\n" + pin_json(google, "Google Drive") + ",\n" + pin_json(onedrive, "Trabalho") + "\n]\n" },
        { "one account", { "list-pins", "--account", "acc-o" },
            "[\n" + pin_json(onedrive, "Trabalho") + "\n]\n" },
        { "account without pins", { "list-pins", "--account", "acc-x" }, "[]\n" },
        { "empty account id", { "list-pins", "--account", "" }, "[]\n" },
    } };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto result = run(row.words);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, row.out);
    }
}

TEST_F(PinCommandsTest, ResolvePathInsideAndOutsideTheFolders)
{
    ASSERT_EQ(run({ "pin", "--account", "acc-g", "--path", "Docs" }).exit_status, 0);
    const auto google = paths().google_drive_mount();
    // Only the directory is created; neither nota.txt nor the other file exists, so the answer has
    // to come from the path itself. Nothing is mounted in this test either: the kind "mount" tells
    // which folder the path lies in, not whether it is in use.
    fs::create_directories(google / "Docs");
    struct Row {
        const char* name;
        fs::path path;
        std::string out;
    };
    // The file below Docs counts as pinned through the pin on its parent. The lone byte F3 is not
    // valid UTF-8 and comes out as the replacement character, bytes EF BF BD, which keeps the JSON
    // valid. "GoogleDrive-old" shows that folders are compared by whole path components, since a
    // plain text prefix would match it.
    const std::array<Row, 5> rows { {
        { "pinned file in the Google Drive folder", google / "Docs/nota.txt",
            "{\n  \"account_id\": \"acc-g\",\n  \"remote_path\": \"Docs/nota.txt\",\n  \"kind\": \"mount\",\n"
            "  \"pinned\": true,\n  \"in_conflict\": false,\n  \"label\": \"Google Drive\"\n}\n" },
        { "a file name that is not UTF-8", google / "Docs/n\xf3ta.txt",
            "{\n  \"account_id\": \"acc-g\",\n  \"remote_path\": \"Docs/n\xef\xbf\xbdta.txt\",\n"
            "  \"kind\": \"mount\",\n"
            "  \"pinned\": true,\n  \"in_conflict\": false,\n  \"label\": \"Google Drive\"\n}\n" },
        { "root of the OneDrive folder", paths().onedrive_mount(),
            "{\n  \"account_id\": \"acc-o\",\n  \"remote_path\": \"\",\n  \"kind\": \"mount\",\n"
            "  \"pinned\": false,\n  \"in_conflict\": false,\n  \"label\": \"Trabalho\"\n}\n" },
        { "outside every folder", "/etc/hosts",
            "{\n  \"account_id\": null,\n  \"remote_path\": \"\",\n  \"kind\": \"outside\",\n"
            "  \"pinned\": false,\n  \"in_conflict\": false,\n  \"label\": null\n}\n" },
        { "sibling with a longer name", home() / "GoogleDrive-old/Docs",
            "{\n  \"account_id\": null,\n  \"remote_path\": \"\",\n  \"kind\": \"outside\",\n"
            "  \"pinned\": false,\n  \"in_conflict\": false,\n  \"label\": null\n}\n" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run({ "resolve-path", "--path", row.path.string() });
        // A path outside the account folders is an ordinary answer with null fields, not an error,
        // so the exit code is 0 for each row.
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, row.out);
    }
}
