// The service stays answerable while a cycle downloads a conflict copy and while thousands of calls wait
// for it, and arguments it refuses change nothing.
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using Clock = std::chrono::steady_clock;

struct Answer {
    bool ok = false;
    std::string text;
    std::string error;
    std::chrono::milliseconds took {};
};

// Calls over a connection of the test's own, so that a measured time is the service's alone.
class Connection {
public:
    explicit Connection(const std::string& address)
        : connection_(kestrun_test::open_bus_connection(address))
    {
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (connection_ != nullptr)
            g_object_unref(connection_);
    }
    [[nodiscard]] GDBusConnection* get() const { return connection_; }

    // arguments may be null for a member that takes none. A floating GVariant, as g_variant_new
    // makes it, is consumed by the call, so each call needs a fresh one.
    Answer call(const char* method, GVariant* arguments, std::chrono::milliseconds timeout = 30s)
    {
        Answer answer;
        const auto start = Clock::now();
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, "com.kestrun.CloudSync.Daemon",
            "/com/kestrun/CloudSync", "com.kestrun.CloudSync1", method, arguments, nullptr,
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &error);
        answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (reply == nullptr) {
            // GDBus puts the error's D-Bus name in front of a remote message; stripping it leaves
            // the text that the service sent, which the tests compare in full.
            g_dbus_error_strip_remote_error(error);
            answer.error = error->message;
            g_error_free(error);
            return answer;
        }
        answer.ok = true;
        // A reply is a tuple: one child for a member with a result, none for one like PinPath,
        // which leaves text empty. The string is copied before its GVariant is released.
        if (g_variant_n_children(reply) == 1) {
            GVariant* text = g_variant_get_child_value(reply, 0);
            answer.text = g_variant_get_string(text, nullptr);
            g_variant_unref(text);
        }
        g_variant_unref(reply);
        return answer;
    }

private:
    GDBusConnection* connection_;
};

// The service's thread count, from /proc.
[[nodiscard]] int thread_count(pid_t pid)
{
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    // A line such as "Threads:  12" gives 12: the label is 8 characters long, and stoi skips the
    // blanks after it.
    while (std::getline(status, line))
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    // Also the result when the process is gone, since the file then cannot be opened. It is below
    // the zero that the test's maximum starts at, so a failed reading cannot raise it.
    return -1;
}

class BusLoadTest : public BusTest {
protected:
    void TearDown() override
    {
        // A download left hanging by a failed test must not outlive it.
        if (const auto pid = hanging_pid(); pid > 0)
            ::kill(pid, SIGKILL);
        BusTest::TearDown();
    }

    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }
    [[nodiscard]] fs::path hanging_marker() const { return root() / "hanging.pid"; }
    // Zero while the marker does not exist, since the failed read gives no number. A caller must
    // see more than zero before it signals: kill with 0 would hit the test's whole process group.
    [[nodiscard]] pid_t hanging_pid() const
    {
        pid_t pid = 0;
        std::ifstream(hanging_marker()) >> pid;
        return pid;
    }

    // One mirrored Google Drive account past its first download.
    void write_mirrored_config(bool enabled)
    {
        write_file(config_file(),
            fmt::format("[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                        "label = \"Google Drive\"\nmount_path = \"{}\"\nsync_mode = \"mirrored\"\n"
                        "enabled = {}\ninitial_mirror_done = true\n",
                kGoogleId, kRemote, mirror().string(), enabled ? "true" : "false"));
    }

    // rclone first on PATH: a copy into the conflict folder hangs (its process id written down first);
    // everything else goes to the real rclone.
    void hang_conflict_downloads()
    {
        // The script needs both signs, the copyto word and a path inside .kestrun-conflicts, so
        // ordinary copies still run. It writes the number to a .part file and renames it, so a
        // reader never sees a half-written marker. exec keeps the process id, so $$ is also the id
        // of the sleep, and a kill ends that very process. The real rclone is given by path,
        // because the plain name would find this script again.
        write_script("rclone",
            fmt::format(R"(#!/bin/sh
copy=0
conflict=0
for arg in "$@"; do
    [ "$arg" = copyto ] && copy=1
    case "$arg" in */.kestrun-conflicts/*) conflict=1 ;; esac
done
if [ $copy = 1 ] && [ $conflict = 1 ]; then
    echo $$ > "{}.part" && mv "{}.part" "{}"
    exec sleep 3600
fi
exec "{}" "$@"
)",
                hanging_marker().string(), hanging_marker().string(), hanging_marker().string(),
                real_rclone().string()));
    }
};

// The wrapper freezes the cycle inside its download, so the test can measure answers for as long
// as it needs instead of racing a short copy. Killing the sleep then lets the cycle finish.
TEST_F(BusLoadTest, CallsAnswerWhileAConflictCopyDownloads)
{
    write_file(cloud() / "notas.txt", "a versão da nuvem");
    write_file(mirror() / "notas.txt", "a versão do PC, mais longa que a outra");
    write_mirrored_config(true);
    hang_conflict_downloads();
    start_ready_service();
    // The restore cycle finds the file changed on both sides and starts fetching the cloud's version.
    ASSERT_TRUE(kestrun_test::wait_for([&] { return hanging_pid() > 0; }, 60s)) << "no conflict download";

    Connection bus(address());
    ASSERT_NE(bus.get(), nullptr);
    // PauseSync is last and changes state: the cycle already running must still record its
    // conflict afterwards.
    for (const char* method : { "GetStatus", "ListAccounts", "ListConflicts", "PauseSync" }) {
        SCOPED_TRACE(method);
        const Answer answer = bus.call(method, nullptr, 1s);
        EXPECT_TRUE(answer.ok) << answer.error;
        EXPECT_LT(answer.took, 1s);
    }
    // Still empty, because the conflict is recorded after the download ends. This also shows that
    // the calls above ran during the download.
    EXPECT_EQ(bus.call("ListConflicts", nullptr).text, "[]");

    // The download ends (here: fails); the cycle goes on and records the conflict under the mutex.
    ::kill(hanging_pid(), SIGKILL);
    std::string conflicts;
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] {
            conflicts = bus.call("ListConflicts", nullptr).text;
            return contains(conflicts, "notas.txt");
        },
        60s))
        << conflicts;
    EXPECT_TRUE(contains(conflicts, R"("remote_exists": false)")) << conflicts;
    EXPECT_EQ(kestrun_test::read_file(mirror() / "notas.txt"), "a versão do PC, mais longa que a outra");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "notas.txt"), "a versão da nuvem");
}

// While one call holds the service mutex, 2,000 more pile up behind it: they wait as queue entries on
// a bounded set of threads, progress stays readable, and once the holder lets go every one is answered.
TEST_F(BusLoadTest, TwoThousandWaitingCallsUseBoundedThreadsAndAreAllAnswered)
{
    constexpr int kCalls = 2000;
    // Far below the number of calls: a service that gave each waiting call its own thread would
    // show over 2,000.
    constexpr int kThreadBound = 40;
    // The real tool is looked up before the script of the same name is written, or the script
    // could find and run itself. Only the first output line is used, and an empty result stops the
    // test.
    const auto which = kestrun_test::run_process({ "which", "mountpoint" }, {}, 10s);
    const std::string real_mountpoint = which.out.substr(0, which.out.find('\n'));
    ASSERT_FALSE(real_mountpoint.empty());
    // The test creates and removes hold; the script creates held once it starts to wait, which
    // tells the test that the mutex is taken.
    const fs::path hold = root() / "hold";
    const fs::path held = root() / "held";
    // Preparing a mirror asks `mountpoint` about the folder with the service mutex held; while the hold
    // file exists, that question waits.
    write_script("mountpoint",
        fmt::format("#!/bin/sh\nif [ -e \"{0}\" ]; then\n    : > \"{1}\"\n    while [ -e \"{0}\" ]; do sleep "
                    "0.05; done\nfi\nexec \"{2}\" \"$@\"\n",
            hold.string(), held.string(), real_mountpoint));
    write_mirrored_config(false);
    auto& service = start_ready_service();

    Connection bus(address());
    ASSERT_NE(bus.get(), nullptr);
    // Asynchronous replies are delivered to the context that was the thread's default when the
    // call was made. With a private one, on_reply runs only inside the iterations below, on this
    // thread, so tally needs no lock.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct Tally {
        int answered = 0;
        int failed = 0;
        std::string first_error;
    } tally;
    const auto on_reply = [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* counts = static_cast<Tally*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Failures count as answered too, so the final wait ends once every call has come back,
        // whatever its result.
        ++counts->answered;
        if (reply != nullptr) {
            g_variant_unref(reply);
            return;
        }
        ++counts->failed;
        if (counts->first_error.empty())
            counts->first_error = error->message;
        g_error_free(error);
    };
    // Returns without waiting for the reply. The timeout of 120,000 ms is long because it includes
    // the time a call spends queued behind the holder.
    const auto send = [&](const char* method, GVariant* arguments) {
        g_dbus_connection_call(bus.get(), "com.kestrun.CloudSync.Daemon", "/com/kestrun/CloudSync",
            "com.kestrun.CloudSync1", method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
            on_reply, &tally);
    };

    write_file(hold, "");
    send("StartMirror", g_variant_new("(s)", kGoogleId));
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] {
            // Does not block, so the wait can look for the file again. held must exist before the
            // flood is sent, or some GetStatus calls could be answered before the mutex is taken.
            g_main_context_iteration(context, FALSE);
            return fs::exists(held);
        },
        20s));
    for (int i = 0; i < kCalls; ++i)
        send("GetStatus", nullptr);
    int most_threads = 0;
    // The calls reach the service while the holder waits; progress is read without the service mutex.
    Connection side(address());
    for (int round = 0; round < 10; ++round) {
        g_main_context_iteration(context, FALSE);
        most_threads = std::max(most_threads, thread_count(service.pid()));
        const Answer progress = side.call("GetSyncProgress", nullptr, 5s);
        EXPECT_TRUE(progress.ok) << progress.error;
    }

    fs::remove(hold);
    const bool all = kestrun_test::wait_for(
        [&] {
            // Handles every reply that is ready before the count is compared. The target is 2,001,
            // as StartMirror is counted along with the 2,000 GetStatus calls.
            while (g_main_context_iteration(context, FALSE)) { }
            most_threads = std::max(most_threads, thread_count(service.pid()));
            return tally.answered == kCalls + 1;
        },
        120s);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    EXPECT_TRUE(all) << tally.answered << " of " << kCalls + 1 << " answered";
    EXPECT_EQ(tally.failed, 0) << tally.first_error;
    // Proves that /proc was read at least once; otherwise the upper bound would hold for the
    // starting zero.
    EXPECT_GT(most_threads, 0);
    EXPECT_LE(most_threads, kThreadBound);
}

// Every refused argument fails with its text before anything is stored: the configuration, the state
// database and the mirror folder are as they were.
TEST_F(BusLoadTest, RefusedArgumentsChangeNothing)
{
    write_file(mirror() / "Fotos" / "praia.jpg", "jpg");
    write_mirrored_config(false);
    start_ready_service();
    Connection bus(address());
    ASSERT_NE(bus.get(), nullptr);
    // These two accepted calls leave something to lose: a folder choice and a pin that a wrongly
    // stored argument could alter.
    ASSERT_TRUE(bus.call("SetSyncFolders", g_variant_new("(sbs)", kGoogleId, FALSE, R"(["Fotos"])")).ok);
    ASSERT_TRUE(bus.call("PinPath", g_variant_new("(ss)", kGoogleId, "Fotos/praia.jpg")).ok);

    // One byte over the 255 limit, while huge, at 122,880 bytes, is also over the 4096 limit for
    // whole paths.
    const std::string long_name(256, 'n');
    const std::string huge(std::size_t { 120 } * 1024, 'x');
    const std::string not_an_array = "folders_json inválido: esperado um array JSON de nomes de pasta";
    const std::string not_top = "nome de pasta inválido em folders_json (só pastas do topo, sem \"/\"): ";
    // arguments is a plain function pointer, to which lambdas without captures convert. It builds
    // the GVariant when the row is run, since a call consumes it.
    struct Row {
        std::string name;
        const char* method;
        GVariant* (*arguments)(const std::string&);
        std::string argument;
        std::string error;
    };
    const auto folders
        = [](const std::string& json) { return g_variant_new("(sbs)", kGoogleId, FALSE, json.c_str()); };
    const auto folders_all
        = [](const std::string& json) { return g_variant_new("(sbs)", kGoogleId, TRUE, json.c_str()); };
    const auto remote = [](const std::string& name) { return g_variant_new("(ss)", "drive", name.c_str()); };
    const auto pin = [](const std::string& path) { return g_variant_new("(ss)", kGoogleId, path.c_str()); };
    const auto unpin
        = [](const std::string& path) { return g_variant_new("(ssb)", kGoogleId, path.c_str(), FALSE); };
    // The limits are tried apart: "Fotos/" plus 256 letters is 262 bytes, well under 4096, so the
    // limit on a single name must refuse it. Refused names come back in JSON form, so a name with
    // one backslash shows two in the message. The name ".." has no slash, so it is not caught as a
    // nested path and has a message of its own.
    const std::vector<Row> rows {
        { "not JSON", "SetSyncFolders", folders, "not json", not_an_array },
        { "an object", "SetSyncFolders", folders, R"({"a":1})", not_an_array },
        { "numbers", "SetSyncFolders", folders, "[1,2]", not_an_array },
        { "trailing text", "SetSyncFolders", folders, R"(["Fotos"] x)", not_an_array },
        { "empty text", "SetSyncFolders", folders, "", not_an_array },
        { "not an array with sync_all", "SetSyncFolders", folders_all, "not json", not_an_array },
        { "climbs out", "SetSyncFolders", folders, R"(["../../etc"])", not_top + R"("../../etc")" },
        { "nested", "SetSyncFolders", folders, R"(["Fotos","a/b/c"])", not_top + R"("a/b/c")" },
        { "backslash", "SetSyncFolders", folders, R"(["a\\b"])", not_top + R"("a\\b")" },
        { "parent", "SetSyncFolders", folders, R"([".."])",
            R"(nome de pasta inválido em folders_json: "..")" },
        { "NUL", "SetSyncFolders", folders, R"(["a\u0000b"])",
            "nome de pasta inválido em folders_json (contém NUL)" },
        { "empty name", "SetSyncFolders", folders, R"(["Fotos", ""])",
            "nome de pasta vazio em folders_json" },
        { "blank name", "SetSyncFolders", folders, R"(["  "])", "nome de pasta vazio em folders_json" },
        { "long name", "SetSyncFolders", folders, "[\"" + long_name + "\"]",
            "nome de pasta longo demais em folders_json (mais de 255 bytes)" },
        { "huge remote", "AddAccount", remote, huge, "nome de remote longo demais (mais de 255 bytes)" },
        { "long remote", "AddAccount", remote, long_name, "nome de remote longo demais (mais de 255 bytes)" },
        { "huge pin", "PinPath", pin, huge, "caminho longo demais (mais de 4096 bytes)" },
        { "long pin name", "PinPath", pin, "Fotos/" + long_name,
            "nome longo demais no caminho (mais de 255 bytes)" },
        { "huge sync pin", "SyncPin", pin, huge, "caminho longo demais (mais de 4096 bytes)" },
        { "huge unpin", "UnpinPath", unpin, huge, "caminho longo demais (mais de 4096 bytes)" },
    };

    const auto snapshot = [&] {
        std::string text = kestrun_test::read_file(config_file());
        const auto dump = kestrun_test::run_process({ "sqlite3", state_file().string(), ".dump" }, {}, 30s);
        text += dump.out;
        for (const auto& entry : fs::recursive_directory_iterator(mirror()))
            text += entry.path().string() + "\n";
        return text;
    };
    const std::string before = snapshot();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer answer = bus.call(row.method, row.arguments(row.argument));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, row.error);
    }
    EXPECT_EQ(snapshot(), before);
    // Asks the service itself, so a refused list kept in memory but never written would show here.
    EXPECT_EQ(bus.call("GetSyncFolders", g_variant_new("(s)", kGoogleId)).text,
        R"({"folders":["Fotos"],"sync_all":false})");
}

} // namespace
