// Mirror cycles driven through the bus: the built service on a private bus, the real rclone against local
// folders standing in for the clouds.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fmt/ranges.h>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/rclone/mount.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using kestrun_test::bus_flag;
using kestrun_test::bus_number;
using kestrun_test::bus_text;
using Clock = std::chrono::steady_clock;

// Every regular file below a folder with its content, conflict folder and desktop metadata left out.
using Tree = std::map<std::string, std::string>;

Tree read_tree(const fs::path& folder)
{
    Tree tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        if (it->is_directory() && it->path().filename() == ".kestrun-conflicts") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !kestrun_core::is_mirror_noise_path(relative))
            tree.emplace(relative, kestrun_test::read_file(it->path()));
    }
    return tree;
}

std::string names(const Tree& tree)
{
    std::string text;
    for (const auto& [name, content] : tree)
        text += fmt::format("{} ({} bytes)\n", name, content.size());
    return text;
}

// A content of its own for each name, long enough that a cut-off copy shows.
std::string content_for(const std::string& name, std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += name + ";";
    text.resize(size);
    return text;
}

// The command lines of live processes that run rclone (or its wrapper) on something of the sandbox.
std::vector<std::string> sandbox_rclone_processes(const fs::path& sandbox)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string state;
        {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close != std::string::npos)
                std::istringstream(line.substr(close + 1)) >> state;
        }
        if (state == "Z")
            continue;
        std::string command = kestrun_test::read_file(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (contains(command, "rclone") && contains(command, sandbox.string()))
            found.push_back(command);
    }
    return found;
}

bool sandbox_mounted(const fs::path& sandbox)
{
    return contains(kestrun_test::read_file("/proc/self/mountinfo"), sandbox.string());
}

// A bus connection of the test's own, to time single calls without starting a client program.
class DirectClient {
public:
    explicit DirectClient(const std::string& address)
        : connection_(kestrun_test::open_bus_connection(address))
    {
    }
    DirectClient(const DirectClient&) = delete;
    DirectClient& operator=(const DirectClient&) = delete;
    ~DirectClient()
    {
        if (connection_ != nullptr)
            g_object_unref(connection_);
    }

    [[nodiscard]] bool connected() const { return connection_ != nullptr; }

    // The text of a member without arguments; empty when the call failed.
    std::string call(const char* method)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, "com.kestrun.CloudSync.Daemon",
            "/com/kestrun/CloudSync", "com.kestrun.CloudSync1", method, nullptr, G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
        if (reply == nullptr) {
            g_clear_error(&error);
            return {};
        }
        const char* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        std::string out = text;
        g_variant_unref(reply);
        return out;
    }

private:
    GDBusConnection* connection_;
};

class MirrorCycleBusTest : public BusTest {
protected:
    static constexpr const char* kOneDriveRemote = "kestrun-onedrive";
    // Only the tick at start, which finds no enabled account.
    static constexpr const char* kQuietTick = "mirror_interval_secs = 3600\n";
    static constexpr const char* kSkipped = "ciclo já em andamento — ignorado";
    static constexpr const char* kRunning = "ciclo já em andamento para esta conta";

    void SetUp() override
    {
        BusTest::SetUp();
        fs::create_directories(onedrive_cloud());
        add_alias_remote(kOneDriveRemote, onedrive_cloud());
    }

    [[nodiscard]] fs::path onedrive_cloud() const { return root() / "cloud-onedrive"; }
    [[nodiscard]] fs::path google_folder() const { return home() / "GoogleDrive"; }
    [[nodiscard]] fs::path onedrive_folder() const { return home() / "OneDrive"; }

    [[nodiscard]] AccountRow onedrive(bool enabled, const char* mode = "mirrored") const
    {
        return { kOneDriveId, "one_drive", kOneDriveRemote, "OneDrive", onedrive_folder(), mode, enabled };
    }

    [[nodiscard]] nlohmann::json account(const std::string& id)
    {
        for (const auto& entry : nlohmann::json::parse(call_ok("ListAccounts")))
            if (entry["id"] == id)
                return entry;
        return nlohmann::json();
    }

    [[nodiscard]] nlohmann::json progress(const std::string& id)
    {
        for (const auto& entry : nlohmann::json::parse(call_ok("GetSyncProgress")))
            if (entry["account_id"] == id)
                return entry;
        return nlohmann::json();
    }

    [[nodiscard]] int cycles_logged(const std::string& id)
    {
        return std::stoi(sql(fmt::format(
            "SELECT count(*) FROM sync_events WHERE account_id = '{}' AND kind = 'mirror_cycle'", id)));
    }

    // Waits for the account's first cycle (the initial download) to be recorded.
    void wait_for_first_cycle(const std::string& id)
    {
        ASSERT_TRUE(kestrun_test::wait_for([&] { return cycles_logged(id) >= 1; }, 60s))
            << (services_.empty() ? "" : services_.back()->out());
    }

    kestrun_test::BusReply run_now(const std::string& id) { return call("RunMirrorNow", { bus_text(id) }); }

    [[nodiscard]] std::size_t skipped_cycles()
    {
        const std::string out = services_.back()->out();
        std::size_t count = 0;
        for (auto at = out.find(kSkipped); at != std::string::npos; at = out.find(kSkipped, at + 1))
            ++count;
        return count;
    }

    // RunMirrorNow that really ran its cycle: a call that met the end of another cycle of the account
    // (a background one just finishing), and was told so, is asked again.
    kestrun_test::BusReply run_now_settled(const std::string& id)
    {
        kestrun_test::BusReply reply;
        const auto give_up = Clock::now() + 60s;
        do {
            reply = run_now(id);
            if (reply.ok || !contains(reply.error_message, kRunning))
                return reply;
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < give_up);
        ADD_FAILURE() << "every RunMirrorNow of " << id << " was skipped";
        return reply;
    }

    // Switches the accounts on and waits for their initial downloads, after which nothing runs.
    void enable_and_settle(const std::vector<std::string>& ids)
    {
        for (const auto& id : ids) {
            ASSERT_EQ(call_ok("SetAccountEnabled", { bus_text(id), bus_flag(true) }), "");
            wait_for_first_cycle(id);
            ASSERT_TRUE(run_now_settled(id).ok);
        }
    }

    [[nodiscard]] nlohmann::json open_conflicts() { return nlohmann::json::parse(call_ok("ListConflicts")); }

    [[nodiscard]] std::int64_t conflict_id(const nlohmann::json& conflicts, const std::string& relative)
    {
        for (const auto& conflict : conflicts)
            if (conflict["relative_path"] == relative)
                return conflict["id"].get<std::int64_t>();
        ADD_FAILURE() << "no open conflict for " << relative << ": " << conflicts.dump(2);
        return -1;
    }

    // A wrapper that holds every download from a remote for a second and logs when each starts and ends.
    void hold_downloads(const fs::path& times)
    {
        std::string body = fmt::format(R"sh(#!/bin/sh
if [ "$1" = copyto ]; then
    case "$2" in
    kestrun-*:*)
        echo "+ $(date +%s%N)" >> '{0}'
        sleep 1
        "{{real}}" "$@"
        rc=$?
        echo "- $(date +%s%N)" >> '{0}'
        exit $rc
        ;;
    esac
fi
exec "{{real}}" "$@"
)sh",
            times.string());
        write_rclone_stand_in(body);
    }
};

// Most downloads that ran at the same moment, from the wrapper's start and end lines.
int most_overlapping(const fs::path& times, std::size_t& ends)
{
    std::vector<std::pair<long long, int>> events;
    std::istringstream lines(kestrun_test::read_file(times));
    std::string sign;
    long long at = 0;
    ends = 0;
    while (lines >> sign >> at) {
        events.emplace_back(at, sign == "+" ? 1 : -1);
        ends += sign == "-" ? 1 : 0;
    }
    // An end and a start at the same instant count as one after the other.
    std::sort(events.begin(), events.end());
    int running = 0;
    int most = 0;
    for (const auto& [when, change] : events)
        most = std::max(most, running += change);
    return most;
}

TEST_F(MirrorCycleBusTest, EnableDownloadBothWaysConflictsAndPause)
{
    write_file(cloud() / "Documentos/notas.txt", "Lista de compras\n");
    write_file(cloud() / "Fotos/praia.jpg", content_for("praia", 5000));
    write_config({ google(false) }, kQuietTick);
    start_ready_service();

    // Switched on: the folder is prepared and the initial download brings the whole cloud.
    enable_and_settle({ kGoogleId });
    EXPECT_EQ(read_tree(google_folder()), read_tree(cloud())) << names(read_tree(google_folder()));
    EXPECT_EQ(progress(kGoogleId)["phase"], "done");
    EXPECT_TRUE(account(kGoogleId)["last_error"].is_null());

    // One change on each side; the call answers once the cycle has carried both across.
    write_file(google_folder() / "Documentos/local-novo.txt", "escrito no PC\n");
    write_file(cloud() / "Fotos/nuvem-nova.jpg", content_for("nuvem", 3000));
    const auto both_ways = run_now_settled(kGoogleId);
    ASSERT_TRUE(both_ways.ok) << both_ways.raw;
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Documentos/local-novo.txt"), "escrito no PC\n");
    EXPECT_EQ(kestrun_test::read_file(google_folder() / "Fotos/nuvem-nova.jpg"), content_for("nuvem", 3000));
    EXPECT_EQ(read_tree(google_folder()), read_tree(cloud()));
    const auto after = progress(kGoogleId);
    EXPECT_EQ(after["phase"], "done");
    EXPECT_EQ(after["message"], "Atualizado: 1 envio(s), 1 download(s), 0 exclusão(ões)");
    EXPECT_FALSE(after["last_sync_at"].get<std::string>().empty());

    // Three files changed on both sides become three conflicts; neither side is touched.
    struct Side {
        const char* file;
        const char* choice;
    };
    static constexpr std::array<Side, 3> sides { {
        { "a.txt", "local" },
        { "b.txt", "keep_remote" },
        { "c.txt", "both" },
    } };
    for (const auto& side : sides) {
        write_file(cloud() / "Documentos" / side.file, "original\n");
    }
    ASSERT_TRUE(run_now_settled(kGoogleId).ok);
    ASSERT_EQ(kestrun_test::read_file(google_folder() / "Documentos/a.txt"), "original\n");
    for (const auto& side : sides) {
        write_file(google_folder() / "Documentos" / side.file, fmt::format("local {}\n", side.file));
        write_file(cloud() / "Documentos" / side.file, fmt::format("remote version of {}\n", side.file));
    }
    ASSERT_TRUE(run_now_settled(kGoogleId).ok);
    const auto conflicts = open_conflicts();
    ASSERT_EQ(conflicts.size(), 3U) << conflicts.dump(2);
    for (const auto& conflict : conflicts) {
        EXPECT_EQ(conflict["account_label"], "Google Drive");
        EXPECT_TRUE(conflict["local_exists"].get<bool>());
        EXPECT_TRUE(conflict["remote_exists"].get<bool>());
        EXPECT_FALSE(conflict["resolved"].get<bool>());
    }
    EXPECT_EQ(kestrun_test::read_file(google_folder() / "Documentos/a.txt"), "local a.txt\n");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Documentos/a.txt"), "remote version of a.txt\n");

    for (const auto& side : sides) {
        SCOPED_TRACE(side.file);
        const auto id = conflict_id(conflicts, std::string("Documentos/") + side.file);
        const auto resolved = call("ResolveConflict", { bus_number(id), bus_text(side.choice) });
        EXPECT_TRUE(resolved.ok) << resolved.raw;
        const auto again = call("ResolveConflict", { bus_number(id), bus_text(side.choice) });
        EXPECT_EQ(again.error_message, "conflito já resolvido") << again.raw;
    }
    EXPECT_EQ(call_ok("ListConflicts"), "[]");
    // The local version went up, the remote one came down, and both stay side by side under new names.
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Documentos/a.txt"), "local a.txt\n");
    EXPECT_EQ(kestrun_test::read_file(google_folder() / "Documentos/b.txt"), "remote version of b.txt\n");
    EXPECT_EQ(kestrun_test::read_file(google_folder() / "Documentos/c.local.txt"), "local c.txt\n");
    EXPECT_EQ(
        kestrun_test::read_file(google_folder() / "Documentos/c.remote.txt"), "remote version of c.txt\n");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Documentos/c.local.txt"), "local c.txt\n");

    // The next cycle agrees on every settled file, the one kept both ways included.
    ASSERT_TRUE(run_now_settled(kGoogleId).ok);
    EXPECT_EQ(call_ok("ListConflicts"), "[]");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Documentos/c.txt"), "local c.txt\n");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Documentos/c.remote.txt"), "remote version of c.txt\n");
    EXPECT_EQ(kestrun_test::read_file(cloud() / "Documentos/b.txt"), "remote version of b.txt\n");

    // Paused, every member that would start work refuses with its own text; resumed, work goes on.
    call_ok("PauseSync");
    struct Refusal {
        const char* method;
        std::vector<std::string> arguments;
        const char* error;
    };
    const std::array<Refusal, 5> refusals { {
        { "RunMirrorNow", { bus_text(kGoogleId) }, "sync pausado" },
        { "StartMirror", { bus_text(kGoogleId) }, "sync pausado" },
        { "SetAccountEnabled", { bus_text(kGoogleId), bus_flag(true) }, "sync pausado" },
        { "Mount", { bus_text(kGoogleId) }, "sync pausado — ResumeSync antes de montar" },
        { "PinPath", { bus_text(kGoogleId), bus_text("Documentos") },
            "sync pausado — ResumeSync antes de pin" },
    } };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.method);
        const auto reply = call(refusal.method, refusal.arguments);
        EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.Failed") << reply.raw;
        EXPECT_EQ(reply.error_message, refusal.error);
    }
    write_file(cloud() / "depois-da-pausa.txt", "retomado\n");
    call_ok("ResumeSync");
    ASSERT_TRUE(run_now_settled(kGoogleId).ok);
    EXPECT_EQ(kestrun_test::read_file(google_folder() / "depois-da-pausa.txt"), "retomado\n");
}

TEST_F(MirrorCycleBusTest, DownloadsStayWithinTheProvidersParallelismWhileProgressAnswers)
{
    write_file(cloud() / "semente.txt", "g");
    write_file(onedrive_cloud() / "semente.txt", "o");
    // Saved well before the first download: a row recorded within the time stamp's step of its file's
    // time is compared again at the next cycle, which would count the seed among that cycle's files.
    for (const fs::path& seed : { cloud() / "semente.txt", onedrive_cloud() / "semente.txt" })
        fs::last_write_time(seed, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    write_config({ google(false), onedrive(false) }, kQuietTick);
    start_ready_service();
    enable_and_settle({ kGoogleId, kOneDriveId });

    struct Row {
        const char* name;
        const char* account;
        fs::path cloud;
        fs::path folder;
        int most_allowed;
        // Fewer than the cycle's batch size, so that each download is a `copyto` of its own, which the
        // stand-in rclone holds and times.
        int files;
    };
    const std::array<Row, 2> rows { {
        { "Google Drive", kGoogleId, cloud(), google_folder(), 8, 32 },
        { "OneDrive", kOneDriveId, onedrive_cloud(), onedrive_folder(), 3, 12 },
    } };
    const fs::path times = root() / "download-times.log";
    hold_downloads(times);
    DirectClient client(address());
    ASSERT_TRUE(client.connected());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(times);
        for (int i = 0; i < row.files; ++i)
            write_file(row.cloud / fmt::format("lote/arquivo-{:02}.txt", i), content_for(row.name, 100U + i));

        kestrun_test::BusReply first;
        Clock::time_point first_replied;
        Tree at_first_reply;
        std::thread first_call([&] {
            first = run_now(row.account);
            first_replied = Clock::now();
            at_first_reply = read_tree(row.folder);
        });
        // Progress answers all along the cycle, whatever the transfers and the service mutex do.
        std::vector<double> latencies;
        bool saw_queue = false;
        bool second_done = false;
        const auto give_up = Clock::now() + 120s;
        while (Clock::now() < give_up) {
            const auto asked = Clock::now();
            const std::string text = client.call("GetSyncProgress");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            ASSERT_FALSE(text.empty());
            for (const auto& record : nlohmann::json::parse(text))
                if (record["account_id"] == row.account && record["phase"] == "syncing")
                    saw_queue = true;
            // A second request for the same account while its downloads run is refused at once: the
            // caller learns that no cycle of its own ran.
            if (!second_done && std::filesystem::exists(times)) {
                const auto second_asked = Clock::now();
                const auto second = run_now(row.account);
                EXPECT_FALSE(second.ok) << second.raw;
                EXPECT_TRUE(contains(second.error_message, kRunning)) << second.raw;
                EXPECT_LT(Clock::now() - second_asked, 4s);
                second_done = true;
            }
            std::size_t ends = 0;
            static_cast<void>(most_overlapping(times, ends));
            if (ends == static_cast<std::size_t>(row.files))
                break;
            std::this_thread::sleep_for(50ms);
        }
        first_call.join();
        ASSERT_TRUE(first.ok) << first.raw;
        EXPECT_TRUE(second_done);
        EXPECT_TRUE(saw_queue);

        // The first call answered only once every download was in place.
        std::size_t ends = 0;
        const int most = most_overlapping(times, ends);
        EXPECT_EQ(ends, static_cast<std::size_t>(row.files));
        EXPECT_LE(most, row.most_allowed);
        EXPECT_GE(most, 2) << "the downloads ran one at a time";
        EXPECT_EQ(at_first_reply, read_tree(row.cloud)) << names(at_first_reply);
        const auto done = progress(row.account);
        EXPECT_EQ(done["phase"], "done");
        EXPECT_EQ(done["message"],
            fmt::format("Atualizado: 0 envio(s), {} download(s), 0 exclusão(ões)", row.files));
        EXPECT_EQ(done["files_done"], row.files);

        // Generous bounds: the machine may be busy with other work.
        ASSERT_FALSE(latencies.empty());
        std::sort(latencies.begin(), latencies.end());
        EXPECT_LT(latencies[latencies.size() / 2], 100.0) << "median GetSyncProgress latency";
        EXPECT_LT(latencies.back(), 2000.0) << "slowest GetSyncProgress answer";
    }
}

TEST_F(MirrorCycleBusTest, RunMirrorNowOfAnUnknownAccountFailsAndLeavesNoGuardBehind)
{
    start_ready_service();
    // The second call fails the same way: the first did not leave the account marked as running.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto reply = run_now("nope");
        EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.Failed") << reply.raw;
        EXPECT_EQ(reply.error_message, "conta não encontrada");
    }
}

TEST_F(MirrorCycleBusTest, RestorePreparesEveryEnabledAccountPastAFailure)
{
    write_file(onedrive_cloud() / "Trabalho/plano.txt", "plano\n");
    // The Google Drive account's folder cannot be made: a file stands where it belongs.
    write_file(google_folder(), "não é uma pasta");
    AccountRow other = google(false);
    other.id = "33333333-3333-4333-8333-333333333333";
    other.remote = "kestrun-outra";
    other.label = "Outra";
    other.mount_path = home() / "Outra";
    other.sync_mode = "online_only";
    write_config({ google(), onedrive(true, "online_only"), other }, kQuietTick);
    auto& service = start_ready_service();

    // The failure of the first does not keep the second from being prepared and mirrored.
    wait_for_first_cycle(kOneDriveId);
    EXPECT_EQ(kestrun_test::read_file(onedrive_folder() / "Trabalho/plano.txt"), "plano\n");
    const auto onedrive_status = account(kOneDriveId);
    EXPECT_EQ(onedrive_status["sync_mode"], "mirrored");
    EXPECT_TRUE(onedrive_status["last_error"].is_null()) << onedrive_status.dump(2);

    const auto google_status = account(kGoogleId);
    ASSERT_TRUE(google_status["last_error"].is_string()) << google_status.dump(2);
    EXPECT_FALSE(google_status["last_error"].get<std::string>().empty());
    EXPECT_TRUE(contains(service.out(),
        fmt::format(
            "WARN kestrun_cloud_syncd::dbus: falha ao preparar espelho account_id=\"{}\"", kGoogleId)))
        << service.out();
    EXPECT_TRUE(contains(service.out(), "restaurando espelhos (background) count=2")) << service.out();
    EXPECT_EQ(kestrun_test::read_file(google_folder()), "não é uma pasta");

    // A disabled account is left alone.
    EXPECT_FALSE(fs::exists(home() / "Outra"));
    EXPECT_EQ(account(other.id)["sync_mode"], "online_only");
    EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM sync_events WHERE account_id = '{}'", other.id)), "0");
}

TEST_F(MirrorCycleBusTest, AServiceKilledMidCycleLosesNothingAndLeavesNothingRunning)
{
    Tree google_expected;
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("antigos/velho-{}.bin", i);
        google_expected[name] = content_for(name, 150000);
        write_file(cloud() / name, google_expected[name]);
    }
    write_file(onedrive_cloud() / "nota.txt", "onedrive\n");
    write_config({ google(false), onedrive(false) }, kQuietTick);
    start_ready_service();
    enable_and_settle({ kGoogleId, kOneDriveId });
    ASSERT_EQ(read_tree(google_folder()), google_expected);

    // A mount held when the service dies stays behind it, with its rclone.
    if (fuse_available()) {
        const auto mounted = call("Mount", { bus_text(kOneDriveId) });
        ASSERT_TRUE(mounted.ok) << mounted.raw;
        ASSERT_TRUE(kestrun_rclone::is_mountpoint(onedrive_folder()));
    }

    // Work on both sides, every transfer held for a second, then the service dies in the middle.
    for (int i = 0; i < 12; ++i) {
        const std::string down = fmt::format("novos/nuvem-{:02}.bin", i);
        const std::string up = fmt::format("novos/local-{:02}.bin", i);
        google_expected[down] = content_for(down, 200000 + i);
        google_expected[up] = content_for(up, 180000 + i);
        write_file(cloud() / down, google_expected[down]);
        write_file(google_folder() / up, google_expected[up]);
    }
    const std::string changed = "antigos/velho-0.bin";
    google_expected[changed] = content_for("mudou na nuvem", 160000);
    write_file(cloud() / changed, google_expected[changed]);
    set_wrapper_behaviour({ .when_arg = "copyto", .sleep_secs = 1 });
    const auto copies_started = [&] {
        std::size_t count = 0;
        for (const auto& words : recorded_calls())
            count += !words.empty() && words.front() == "copyto" ? 1 : 0;
        return count;
    };
    const std::size_t copies_before = copies_started();
    kestrun_test::BusReply interrupted;
    std::thread cycle_call([&] { interrupted = run_now(kGoogleId); });
    ASSERT_TRUE(kestrun_test::wait_for([&] { return copies_started() >= copies_before + 10; }, 60s));
    services_.back()->send(SIGKILL);
    static_cast<void>(services_.back()->wait(10s));
    cycle_call.join();
    EXPECT_FALSE(interrupted.ok);
    EXPECT_NE(read_tree(google_folder()), google_expected) << "the service was not stopped mid-cycle";
    if (fuse_available()) {
        EXPECT_TRUE(kestrun_rclone::is_mountpoint(onedrive_folder())) << "the mount died with the service";
    }

    // Its copies die with it (the kernel's parent-death signal); only the mount stays, as mounts do.
    const auto only_mount_left = [&] {
        const auto left = sandbox_rclone_processes(root());
        return std::all_of(left.begin(), left.end(),
            [](const std::string& command) { return contains(command, " mount "); });
    };
    ASSERT_TRUE(kestrun_test::wait_for(only_mount_left, 10s))
        << fmt::format("{}", fmt::join(sandbox_rclone_processes(root()), "\n"));

    set_wrapper_behaviour({});
    start_ready_service();
    // The restore prepares both accounts again and cycles them; the cycle asked for then completes.
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] {
            const auto cycled = run_now(kGoogleId);
            return cycled.ok && read_tree(google_folder()) == google_expected;
        },
        90s))
        << names(read_tree(google_folder()));
    EXPECT_EQ(read_tree(cloud()), google_expected) << names(read_tree(cloud()));
    EXPECT_EQ(call_ok("ListConflicts"), "[]");
    EXPECT_TRUE(account(kGoogleId)["last_error"].is_null()) << account(kGoogleId).dump(2);
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] { return kestrun_test::read_file(onedrive_folder() / "nota.txt") == "onedrive\n"; }, 30s));

    EXPECT_TRUE(kestrun_test::wait_for([&] { return sandbox_rclone_processes(root()).empty(); }, 20s))
        << fmt::format("{}", fmt::join(sandbox_rclone_processes(root()), "\n"));
    EXPECT_FALSE(sandbox_mounted(root())) << kestrun_test::read_file("/proc/self/mountinfo");
}

} // namespace
