// Supervision against the fake service installed as `kestrun-cloud-syncd` in a bundle folder
// (QUILLMERE_DIR) on a private session bus.
#include <array>
#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "dbus_client.hpp"
#include "supervisor.hpp"
#include "support/background.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
namespace supervisor = kestrun_cloud_sync::supervisor;
using kestrun_cloud_sync::DaemonClient;
using kestrun_test::BackgroundProcess;
using kestrun_test::read_file;
using kestrun_test::wait_for;
using testing::HasSubstr;

namespace {

using namespace std::chrono_literals;

// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type: 0100600
// becomes 0600. A path that cannot be read gives 0, so a missing file fails a comparison with
// 0600.
unsigned mode_of(const fs::path& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool alive(pid_t pid)
{
    // A zombie no longer runs: look at its state, not only at whether the id exists.
    const std::string status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
    // An empty text means that the process has no status entry any more and counts as gone.
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Steps on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Gives each test a private bus and a bundle path that is still empty; the test then puts a fake,
// a shell script or nothing at the service's place.
class SupervisionTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        set_env("QUILLMERE_DIR", (root() / "bundle").string());
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>();
        ASSERT_TRUE(bus_->started());
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    }

    [[nodiscard]] fs::path service_bin() const { return root() / "bundle/usr/bin/kestrun-cloud-syncd"; }
    [[nodiscard]] fs::path service_log() const { return data_home() / "kestrun-cloud-sync/logs/daemon.log"; }
    // Written by the fake and separate from the service log. It carries on across restarts, so
    // tests can count calls over several instances.
    [[nodiscard]] fs::path call_log() const { return root() / "calls.log"; }

    // The fake, copied so that its executable carries the service's name, with its script.
    void install_fake(nlohmann::json script = nlohmann::json::object())
    {
        // The script is taken by value, so adding the log path leaves the caller's object alone.
        script["log"] = call_log().string();
        const fs::path script_path = write_file("fake-script.json", script.dump());
        // Supervision starts the program itself, so the script can reach it only through the
        // inherited environment and must be set before the start.
        set_env("KESTRUN_FAKE_SCRIPT", script_path.string());
        fs::create_directories(service_bin().parent_path());
        fs::copy_file(KESTRUN_FAKE_SERVICE_BIN, service_bin(), fs::copy_options::overwrite_existing);
    }

    // A second fake process (or anything else) left running beside the test.
    BackgroundProcess& background(const std::vector<std::string>& argv)
    {
        // The number gives each process its own output files: bg0.out, then bg1.out, and so on.
        const auto n = std::to_string(background_.size());
        // Held by pointer, so the references returned earlier stay valid when the vector grows and
        // moves its elements.
        background_.push_back(std::make_unique<BackgroundProcess>(
            argv, root() / ("bg" + n + ".out"), root() / ("bg" + n + ".err")));
        EXPECT_TRUE(background_.back()->started());
        return *background_.back();
    }

    [[nodiscard]] std::string calls() const { return read_file(call_log()); }

    // Declared before the processes and therefore destroyed after them, so the bus outlives what
    // runs on it.
    std::unique_ptr<kestrun_test::PrivateSessionBus> bus_;
    std::vector<std::unique_ptr<BackgroundProcess>> background_;
};

} // namespace

TEST_F(SupervisionTest, ColdStartSpawnsTheServiceInItsOwnSessionWithAPrivateLog)
{
    // Removed so that the level checked at the end must come from supervision and not from the
    // test's own environment.
    set_env("QUILLMERE_LOG", std::nullopt);
    install_fake();
    ASSERT_FALSE(kestrun_cloud_sync::interface_ready());
    const auto ensured = kestrun_cloud_sync::ensure_daemon();
    ASSERT_TRUE(ensured) << ensured.error().message();
    EXPECT_TRUE(kestrun_cloud_sync::interface_ready());

    EXPECT_THAT(
        read_file(service_log()), HasSubstr("kestrun-fake-service: serving com.kestrun.CloudSync.Daemon"));
    // Only the owner may read the log or enter its folder, whatever the umask of the process that
    // started the service.
    EXPECT_EQ(mode_of(service_log()), 0600U);
    EXPECT_EQ(mode_of(service_log().parent_path()), 0700U);

    const auto instances = supervisor::find_serving_instances();
    ASSERT_EQ(instances.size(), 1U);
    // A session of its own: a Ctrl+C in the terminal that started the desktop program cannot reach it.
    EXPECT_EQ(::getsid(instances.front()), instances.front());
    // getsid(0) is this process's own session, which the service must have left.
    EXPECT_NE(::getsid(instances.front()), ::getsid(0));
    const std::string environment
        = read_file(fs::path("/proc") / std::to_string(instances.front()) / "environ");
    // Entries in environ end with a zero byte, so including it matches the whole value: a level
    // that merely began with "info" would not pass. The byte is added to a std::string because a
    // plain literal would be cut off at it.
    EXPECT_THAT(environment, HasSubstr(std::string("QUILLMERE_MANAGED=1") + '\0'));
    EXPECT_THAT(environment, HasSubstr(std::string("QUILLMERE_LOG=info") + '\0'));
}

TEST_F(SupervisionTest, AnOutdatedServiceIsRestartedOnceNotTwice)
{
    // The restarted program is the same copy and lacks the member again, which is what could lead
    // to an endless series of restarts.
    install_fake({ { "lacks", { "RemountEnabled" } } });
    const auto client = DaemonClient::connect();
    ASSERT_TRUE(client) << client.error().message();
    // One start for the cold start, one for the forced restart; the second refusal is let be.
    EXPECT_EQ(count_of(read_file(service_log()), "serving com.kestrun.CloudSync.Daemon"), 2U);
    // One attempt for each of the two starts.
    EXPECT_EQ(count_of(calls(), R"("member":"RemountEnabled")"), 2U);
    EXPECT_EQ(supervisor::find_serving_instances().size(), 1U);
    // The client is usable even though the service still lacks the member.
    EXPECT_TRUE(client->pause_sync());
}

TEST_F(SupervisionTest, AFailedRemountThatIsNotAboutAnOldServiceKeepsTheService)
{
    // The member exists here but fails with its own message, so the refusal says nothing about the
    // service's age. Connecting still succeeds, with one start and one attempt.
    install_fake({ { "members",
        { { "RemountEnabled",
            { { "error",
                { { "name", "org.freedesktop.DBus.Error.Failed" },
                    { "message", "sync pausado" } } } } } } } });
    const auto client = DaemonClient::connect();
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(count_of(read_file(service_log()), "serving com.kestrun.CloudSync.Daemon"), 1U);
    EXPECT_EQ(count_of(calls(), R"("member":"RemountEnabled")"), 1U);
}

TEST_F(SupervisionTest, ReclaimingEndsStaleServicesAndNothingElse)
{
    // Lets a second fake go on running when the name is already taken, which makes it a stale
    // instance.
    install_fake({ { "stay_without_name", true } });
    auto& owner = background({ service_bin().string(), "serve" });
    // The owner must hold the name before the next fake starts, or either of them could become the
    // owner.
    ASSERT_TRUE(bus_->wait_for_name("com.kestrun.CloudSync.Daemon"));
    // Without the "serve" argument, and still counted as a serving instance, whereas "authorize"
    // on the next line is not.
    auto& stale = background({ service_bin().string() });
    auto& signing_in = background({ service_bin().string(), "authorize", "--provider", "onedrive" });
    // The words after the -c command become the shell's own parameters, so the command line
    // contains the service's name and "serve" while the executable is a shell.
    auto& decoy_arguments = background({ "/bin/sh", "-c", "sleep 600", "kestrun-cloud-syncd", "serve" });
    // exec -a changes only the first argument: the process calls itself by the service's name, but
    // its executable is sleep.
    auto& decoy_name = background({ "/bin/bash", "-c", "exec -a kestrun-cloud-syncd sleep 600" });
    // Of the five processes only the owner and the stale one may count. The wait allows for the
    // time they need to start.
    ASSERT_TRUE(wait_for([&] { return supervisor::find_serving_instances().size() == 2; }));

    supervisor::reclaim_bus();

    // Waiting for these two first gives a wrongly sent signal time to show in the checks that
    // follow.
    EXPECT_TRUE(wait_for([&] { return !alive(owner.pid()) && !alive(stale.pid()); }));
    EXPECT_TRUE(alive(signing_in.pid()));
    EXPECT_TRUE(alive(decoy_arguments.pid()));
    EXPECT_TRUE(alive(decoy_name.pid()));
    EXPECT_TRUE(supervisor::find_serving_instances().empty());
}

TEST_F(SupervisionTest, WithoutBusctlAHealthyServiceIsNotRestarted)
{
    install_fake();
    // Started by the test, so its output goes to the bg files. A service log can then appear only
    // if supervision starts another one.
    auto& running = background({ service_bin().string(), "serve" });
    ASSERT_TRUE(bus_->wait_for_name("com.kestrun.CloudSync.Daemon"));
    // Nothing on the search path: no busctl, no systemctl.
    set_env("PATH", bin_dir().string());

    const auto ensured = kestrun_cloud_sync::ensure_daemon();
    ASSERT_TRUE(ensured) << ensured.error().message();
    EXPECT_TRUE(alive(running.pid()));
    // No log file means that no second service was started.
    EXPECT_FALSE(fs::exists(service_log())) << read_file(service_log());
    // One probe is enough to find the service healthy, with no help from the missing tools.
    EXPECT_EQ(count_of(calls(), R"("member":"GetStatus")"), 1U);
}

TEST_F(SupervisionTest, AServiceThatNeverComesUpEndsWithTheLogTail)
{
    fs::create_directories(service_bin().parent_path());
    // A script in the service's place that prints twenty numbered lines and fails, so the part of
    // the log that is quoted can be recognised.
    write_file(service_bin(), "#!/bin/sh\nfor i in $(seq 1 20); do echo \"linha $i\"; done\nexit 1\n");
    // The file is written as plain text and needs the execute bit to be started at all.
    fs::permissions(service_bin(), fs::perms::owner_all);

    const auto ensured = kestrun_cloud_sync::ensure_daemon();
    ASSERT_FALSE(ensured);
    std::string expected = "Não foi possível iniciar o motor do Quillmere.\nDetalhes:\n";
    // The message quotes the last eight lines of the log, 13 to 20, from the final attempt.
    for (int i = 13; i <= 20; ++i)
        expected += "linha " + std::to_string(i) + "\n";
    expected += "Log: " + service_log().string();
    EXPECT_EQ(ensured.error().message(), expected);
    // Three attempts, each started once.
    EXPECT_EQ(count_of(read_file(service_log()), "linha 1\n"), 3U);
}

TEST_F(SupervisionTest, AMissingServiceProgramIsNamedAtOnce)
{
    const auto started = std::chrono::steady_clock::now();
    // The probe says no every time, so the outcome rests on the program's path alone.
    const auto ensured
        = supervisor::ensure_engine_running(root() / "nowhere/kestrun-cloud-syncd", [] { return false; });
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(),
        "Motor do Quillmere não encontrado em " + (root() / "nowhere/kestrun-cloud-syncd").string()
            + ".\nBaixe de novo o AppImage Quillmere.");
    // A missing file cannot appear by waiting, so the error has to come without the retries that a
    // failing program gets.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(SupervisionTest, ThisProcessOwningTheNameIsNeverSignalled)
{
    GError* error = nullptr;
    // The name is requested over a connection of the test process, so the bus reports this very
    // process as its owner.
    auto connection = kestrun_core::GRef<GDBusConnection>::adopt(
        g_dbus_connection_new_for_address_sync(bus_->address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
    ASSERT_TRUE(connection) << error->message;
    // The reply is owned by the pointer and released with it, while the floating argument tuple is
    // taken over by the call itself.
    const kestrun_core::GVariantPtr owned(
        g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "com.kestrun.CloudSync.Daemon", 4U),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    ASSERT_TRUE(owned);
    // Were this process signalled, the test would end here.
    supervisor::kill_name_owner();
    // The name is still held afterwards, so the connection was left alone as well.
    EXPECT_TRUE(bus_->wait_for_name("com.kestrun.CloudSync.Daemon"));
}

TEST_F(SupervisionTest, AForcedRestartWhoseServiceNeverAnswersFails)
{
    // The first start is an outdated service; every later start fails at once.
    install_fake({ { "lacks", { "RemountEnabled" } } });
    // Moved to another folder under the same file name, so the running fake's executable still
    // carries the service's name.
    const fs::path real_fake = root() / "fake/kestrun-cloud-syncd";
    fs::create_directories(real_fake.parent_path());
    fs::rename(service_bin(), real_fake);
    // The first run finds no marker file, creates it and lets exec replace the shell with the real
    // fake in the same process. Each later run finds the marker, prints a line and exits with 1.
    write_file(service_bin(),
        "#!/bin/sh\ncount=\"$0.count\"\nif [ ! -e \"$count\" ]; then : > \"$count\"; exec "
            + real_fake.string() + " \"$@\"; fi\necho 'não subiu'\nexit 1\n");
    fs::permissions(service_bin(), fs::perms::owner_all);

    const auto client = DaemonClient::connect();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "motor não voltou após reinício forçado");
    // Only the first instance ever answered, so there is a single attempt and none after the
    // restart.
    EXPECT_EQ(count_of(calls(), R"("member":"RemountEnabled")"), 1U);
}

TEST_F(SupervisionTest, AfterADeathTheWaitForAStartingInstanceIsSkipped)
{
    // A program that exists, so that supervision goes past its first checks; nothing is started here.
    write_file(root() / "bin-only/kestrun-cloud-syncd", "#!/bin/sh\nexit 0\n");
    const fs::path bin = root() / "bin-only/kestrun-cloud-syncd";
    // The two log texts trade places between the rows, so each row proves one path and rules out
    // the other.
    struct Row {
        const char* name;
        supervisor::FirstWait wait;
        const char* logged;
        const char* not_logged;
    };
    const std::array rows {
        // Another launch may be starting one: the second probe falls in the first wait.
        Row { "start-up", supervisor::FirstWait::ForStarting, "motor Quillmere já estava no ar",
            "recuperando motor Quillmere" },
        // The window saw it die: it goes straight to the recovery, whose probe then finds one.
        Row { "after a death", supervisor::FirstWait::None, "recuperando motor Quillmere",
            "motor Quillmere já estava no ar" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The probe fails once and succeeds from the second call on, as if a service had come up
        // in between.
        int probes = 0;
        std::string log;
        {
            // The inner scope ends the capture before the checks, and the row's name gives each
            // row its own file.
            const kestrun_test::LogCapture capture(root() / (std::string(row.name) + ".log"));
            const auto ensured = supervisor::ensure_engine_running(
                bin, [&] { return ++probes >= 2; }, row.wait);
            ASSERT_TRUE(ensured) << ensured.error().message();
            // Copied while the capture is still alive, for use after its scope has closed.
            log = capture.text();
        }
        // Both paths take exactly two probes, so the count alone cannot tell them apart; the log
        // texts do.
        EXPECT_EQ(probes, 2);
        EXPECT_THAT(log, HasSubstr(row.logged));
        EXPECT_THAT(log, testing::Not(HasSubstr(row.not_logged)));
    }
}
