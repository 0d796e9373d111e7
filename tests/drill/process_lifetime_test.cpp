// Drills of who owns an account's cycle and its rclone children: the service and `mirror-now` ended by
// SIGTERM, SIGINT and SIGKILL at chosen moments, two processes cycling one account, a second service
// taking the bus name, and accounts stopped or removed mid-cycle. Each drill ends by comparing both trees.
#include <array>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "../../kestrun-daemon/tests/bus_fixture.hpp"
#include "support/drill.hpp"

namespace {

using namespace kestrun_bus_test;
using kestrun_test::random_bytes;

// Long enough at 1 MB/s to be caught mid-transfer, short enough to keep the drills quick.
constexpr std::size_t kBigFile = std::size_t { 4 } * 1024 * 1024;

// A stand-in rclone first on PATH: lists slowly or never answers while a flag file exists, holds or
// throttles copies while others exist, and records every listing and copy. The hung listing is a sleep
// started under the name "rclone", so that it counts as an rclone process in /proc like the real one.
constexpr const char* kWrapper = R"(#!/bin/sh
for arg in "$@"; do
    case "$arg" in
    lsjson)
        printf '%s\n' "$*" >> "{flags}/../listings.log"
        if [ -e "{flags}/hang" ]; then exec "{hang}" 100000; fi
        if [ -e "{flags}/slow" ]; then sleep 30; fi
        ;;
    copyto)
        printf '%s\n' "$*" >> "{copies}"
        while [ -e "{flags}/hold" ]; do sleep 0.1; done
        if [ -e "{flags}/throttle" ]; then exec "{real}" "$@" --bwlimit 1M; fi
        ;;
    rcd)
        if [ -e "{flags}/throttle" ]; then exec "{real}" "$@" --bwlimit 200K; fi
        ;;
    esac
done
exec "{real}" "$@"
)";

// FNV-1a of the whole content: enough to tell two versions of a file apart.
std::uint64_t checksum(const fs::path& file)
{
    std::uint64_t hash = 1469598103934665603ULL;
    for (const char c : kestrun_test::read_file(file)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Relative path -> checksum of every file under the folder, the conflict folder left out.
std::map<std::string, std::uint64_t> tree(const fs::path& folder)
{
    std::map<std::string, std::uint64_t> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        const std::string relative = fs::relative(it->path(), folder).string();
        if (relative.starts_with(".kestrun-conflicts") || relative == ".directory") {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            files.emplace(relative, checksum(it->path()));
    }
    return files;
}

class ProcessLifetimeDrill : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        fs::create_directories(flags());
        fs::create_directories(root() / "hang");
        const auto sleep_path = kestrun_test::run_process({ "which", "sleep" }, {}, 10s).out;
        fs::create_symlink(sleep_path.substr(0, sleep_path.find('\n')), root() / "hang" / "rclone");
        write_rclone_stand_in(kWrapper,
            { { "{flags}", flags().string() }, { "{hang}", (root() / "hang" / "rclone").string() },
                { "{copies}", copies_log().string() } });
        write_config({ google() });
        // Something on both sides before the drills start, through a first full download.
        write_file(cloud() / "seed" / "a.txt", "alpha");
        write_file(cloud() / "b.txt", "bravo");
        const auto first = mirror_now();
        ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
        ASSERT_EQ(tree(mirror()), tree(cloud()));
    }

    [[nodiscard]] fs::path flags() const { return root() / "flags"; }
    [[nodiscard]] fs::path copies_log() const { return root() / "copies.log"; }
    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }

    void set_flag(const std::string& name, bool on)
    {
        if (on)
            write_file(flags() / name, "");
        else
            fs::remove(flags() / name);
    }

    [[nodiscard]] kestrun_test::ProcessResult mirror_now(std::chrono::seconds limit = 120s) const
    {
        return kestrun_test::run_process(
            { KESTRUN_DAEMON_BIN, "mirror-now", "--account", kGoogleId }, {}, limit);
    }

    kestrun_test::BackgroundProcess& start_mirror_now()
    {
        const std::string name = fmt::format("cli-{}", commands_.size());
        commands_.push_back(std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { KESTRUN_DAEMON_BIN, "mirror-now", "--account", kGoogleId },
            root() / (name + ".out"), root() / (name + ".err")));
        return *commands_.back();
    }

    // The live rclone processes of this sandbox: named rclone, with its configuration file.
    [[nodiscard]] std::vector<pid_t> sandbox_rclones() const
    {
        std::vector<pid_t> found;
        const std::string wanted = "RCLONE_CONFIG=" + rclone_config().string();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string comm = kestrun_test::read_file(entry.path() / "comm");
            if (comm != "rclone\n")
                continue;
            const std::string stat = kestrun_test::read_file(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
                continue;
            std::string environ = kestrun_test::read_file(entry.path() / "environ");
            std::istringstream entries(environ);
            std::string variable;
            while (std::getline(entries, variable, '\0')) {
                if (variable == wanted) {
                    found.push_back(std::stoi(name));
                    break;
                }
            }
        }
        return found;
    }

    // The sandbox's rclone processes that are a copy server (`rclone rcd`).
    [[nodiscard]] std::vector<pid_t> sandbox_copy_servers() const
    {
        std::vector<pid_t> found;
        for (const pid_t pid : sandbox_rclones()) {
            std::istringstream args(
                kestrun_test::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline"));
            for (std::string arg; std::getline(args, arg, '\0');) {
                if (arg == "rcd") {
                    found.push_back(pid);
                    break;
                }
            }
        }
        return found;
    }

    // The copies recorded since the log was last cleared whose arguments name the file.
    [[nodiscard]] std::size_t copies_of(const std::string& name) const
    {
        std::istringstream lines(kestrun_test::read_file(copies_log()));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            count += contains(line, name) ? 1 : 0;
        return count;
    }

    [[nodiscard]] std::string conflicts() const { return sql("SELECT count(*) FROM conflicts"); }

    std::vector<std::unique_ptr<kestrun_test::BackgroundProcess>> commands_;
};

enum class Program { Service, Command };
enum class Moment { Download, Upload, Listing, HungListing };

struct KillRow {
    const char* name;
    int signal_number;
};

constexpr std::array<KillRow, 3> kKillRows { {
    { "SIGTERM", SIGTERM },
    { "SIGINT", SIGINT },
    { "SIGKILL", SIGKILL },
} };

class KillDrill : public ProcessLifetimeDrill {
protected:
    // Ends the program at the moment, then checks that no rclone is left and that the next start makes
    // no conflict, moves the moment's file once and leaves both trees equal.
    void drill(Program program_kind, Moment moment)
    {
        int row_number = 0;
        std::set<std::string> diverged;
        for (const KillRow& row : kKillRows) {
            SCOPED_TRACE(row.name);
            const std::string file = fmt::format("big-{}.bin", row_number);
            const auto content = random_bytes(kBigFile, static_cast<std::uint32_t>(++row_number));
            if (moment == Moment::Upload)
                write_file(mirror() / file, content);
            else
                write_file(cloud() / file, content);
            fs::remove(copies_log());
            fs::remove(root() / "listings.log");
            set_flag("throttle", moment == Moment::Download || moment == Moment::Upload);
            set_flag("slow", moment == Moment::Listing);
            set_flag("hang", moment == Moment::HungListing);
            const auto local_before = tree(mirror());
            const auto cloud_before = tree(cloud());

            kestrun_test::BackgroundProcess& program
                = program_kind == Program::Service ? start_service() : start_mirror_now();
            const auto reached = [&] {
                if (sandbox_rclones().empty())
                    return false;
                if (moment == Moment::Download) {
                    // A file being written into staging: not just any rclone of the sandbox (the service
                    // may still be asking rclone its version) nor a folder there.
                    std::error_code error;
                    const fs::path staging = mirror() / ".kestrun-conflicts" / ".staging";
                    for (const auto& entry : fs::recursive_directory_iterator(staging, error))
                        if (entry.is_regular_file(error) && entry.file_size(error) > 0)
                            return true;
                    return false;
                }
                if (moment == Moment::Upload) {
                    std::error_code error;
                    return fs::file_size(cloud() / file, error) > 0 && !error;
                }
                return fs::exists(root() / "listings.log");
            };
            ASSERT_TRUE(kestrun_test::wait_for(reached, 60s)) << program.out() << program.err();
            program.send(row.signal_number);
            const auto sent = std::chrono::steady_clock::now();
            EXPECT_TRUE(kestrun_test::wait_for([&] { return sandbox_rclones().empty(); }, 3s))
                << "rclone left: " << sandbox_rclones().size();
            EXPECT_TRUE(kestrun_test::wait_for([&] { return program.wait(0ms) || program.ended(); }, 3s));
            EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s);
            if (program_kind == Program::Service && row.signal_number != SIGKILL) {
                EXPECT_EQ(program.wait(0ms), 0) << program.err();
            }

            // The side that was being written holds what it held before, or the new complete file.
            const auto local_after = tree(mirror());
            for (const auto& [path, sum] : local_after) {
                if (path != file) {
                    EXPECT_EQ(local_before.at(path), sum) << path;
                }
            }

            set_flag("throttle", false);
            set_flag("slow", false);
            set_flag("hang", false);
            fs::remove(copies_log());
            // A busy machine may let the copy end before the signal lands; then there is nothing to redo.
            const fs::path target = (moment == Moment::Upload ? cloud() : mirror()) / file;
            const bool arrived = fs::exists(target) && kestrun_test::read_file(target) == content;
            const std::string conflicts_before = conflicts();
            const auto next = mirror_now();
            EXPECT_EQ(next.exit_status, 0) << next.out << next.err;
            EXPECT_EQ(
                tree(mirror()).at(file), (moment == Moment::Upload ? local_before : cloud_before).at(file));
            if (moment == Moment::Upload && conflicts() != conflicts_before) {
                // rclone 1.60 writes a cloud file in place, so a killed upload leaves the start of the
                // file in the cloud; the next cycle keeps both versions. Nothing is lost: the cloud copy
                // is a prefix of the local file, which stays as it was.
                const std::string partial = kestrun_test::read_file(cloud() / file);
                EXPECT_LT(partial.size(), content.size());
                EXPECT_TRUE(content.starts_with(partial));
                EXPECT_EQ(std::stoi(conflicts()), std::stoi(conflicts_before) + 1);
                diverged.insert(file);
            } else {
                EXPECT_EQ(conflicts(), conflicts_before);
                EXPECT_EQ(copies_of(file), arrived ? 0U : 1U) << kestrun_test::read_file(copies_log());
            }
            auto local_tree = tree(mirror());
            auto cloud_tree = tree(cloud());
            for (const std::string& apart : diverged) {
                local_tree.erase(apart);
                cloud_tree.erase(apart);
            }
            EXPECT_EQ(local_tree, cloud_tree);
            if (HasFailure())
                return;
        }
    }
};

TEST_F(KillDrill, TheServiceDuringADownload)
{
    drill(Program::Service, Moment::Download);
}

TEST_F(KillDrill, TheServiceDuringAnUpload)
{
    drill(Program::Service, Moment::Upload);
}

TEST_F(KillDrill, TheServiceDuringAListing)
{
    drill(Program::Service, Moment::Listing);
}

TEST_F(KillDrill, TheServiceDuringAHungListing)
{
    drill(Program::Service, Moment::HungListing);
}

TEST_F(KillDrill, MirrorNowDuringADownload)
{
    drill(Program::Command, Moment::Download);
}

TEST_F(KillDrill, MirrorNowDuringAnUpload)
{
    drill(Program::Command, Moment::Upload);
}

TEST_F(KillDrill, MirrorNowDuringAListing)
{
    drill(Program::Command, Moment::Listing);
}

TEST_F(KillDrill, MirrorNowDuringAHungListing)
{
    drill(Program::Command, Moment::HungListing);
}

// A batch large enough to go through the copy server: however its owner ends, the server goes with it
// within 3 s, and the next cycle completes the batch with nothing lost or set aside.
TEST_F(ProcessLifetimeDrill, TheCopyServerEndsWithItsOwner)
{
    struct Row {
        const char* name;
        Program program;
        int signal_number;
    };
    static constexpr std::array<Row, 3> rows { {
        { "kill -9 of mirror-now", Program::Command, SIGKILL },
        { "SIGTERM of the service", Program::Service, SIGTERM },
        { "SIGKILL of the service", Program::Service, SIGKILL },
    } };
    // 40 files: above the batch size from which a cycle copies through one server.
    constexpr int kBatch = 40;
    constexpr std::size_t kFileSize = std::size_t { 128 } * 1024;
    int row_number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++row_number;
        for (int i = 0; i < kBatch; ++i)
            write_file(cloud() / fmt::format("batch-{}", row_number) / fmt::format("f{:02}.bin", i),
                random_bytes(kFileSize, static_cast<std::uint32_t>(1000 * row_number + i)));
        set_flag("throttle", true);
        kestrun_test::BackgroundProcess& program
            = row.program == Program::Service ? start_service() : start_mirror_now();
        ASSERT_TRUE(kestrun_test::wait_for([&] { return !sandbox_copy_servers().empty(); }, 60s))
            << program.out() << program.err();
        // Caught while it copies: a server still starting would die anyway at its first log line to a
        // closed pipe.
        const auto copying = [&] {
            std::error_code error;
            const fs::path staging = mirror() / ".kestrun-conflicts" / ".staging";
            for (const auto& entry : fs::recursive_directory_iterator(staging, error))
                if (entry.is_regular_file(error) && entry.file_size(error) > 0)
                    return !sandbox_copy_servers().empty();
            return false;
        };
        ASSERT_TRUE(kestrun_test::wait_for(copying, 60s)) << program.out() << program.err();
        program.send(row.signal_number);
        EXPECT_TRUE(kestrun_test::wait_for([&] { return sandbox_rclones().empty(); }, 3s))
            << "rclone left: " << sandbox_rclones().size()
            << ", copy servers: " << sandbox_copy_servers().size();
        EXPECT_TRUE(kestrun_test::wait_for([&] { return program.wait(0ms) || program.ended(); }, 5s));
        set_flag("throttle", false);

        const std::string conflicts_before = conflicts();
        const auto next = mirror_now();
        EXPECT_EQ(next.exit_status, 0) << next.out << next.err;
        EXPECT_EQ(conflicts(), conflicts_before);
        EXPECT_EQ(tree(mirror()), tree(cloud()));
        EXPECT_TRUE(sandbox_rclones().empty());
        if (HasFailure())
            return;
    }
}

// A second cycle of the account, from the command line while another process cycles it: it waits for
// the first to end, so no transfer of either fails, no conflict appears and both trees end equal.
TEST_F(ProcessLifetimeDrill, TwoProcessesNeverCycleOneAccountAtOnce)
{
    struct Row {
        const char* name;
        Program first;
    };
    static constexpr std::array<Row, 2> rows { {
        { "mirror-now during the service's cycle", Program::Service },
        { "two mirror-now 1 s apart", Program::Command },
    } };
    int row_number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++row_number;
        for (int i = 0; i < 2; ++i) {
            write_file(cloud() / fmt::format("down-{}-{}.bin", row_number, i),
                random_bytes(kBigFile / 2, static_cast<std::uint32_t>(100 + row_number * 10 + i)));
            write_file(mirror() / fmt::format("up-{}-{}.bin", row_number, i),
                random_bytes(kBigFile / 2, static_cast<std::uint32_t>(200 + row_number * 10 + i)));
        }
        // The first holds its copies until the second is seen waiting for the account.
        set_flag("hold", true);
        kestrun_test::BackgroundProcess& first
            = row.first == Program::Service ? start_ready_service() : start_mirror_now();
        ASSERT_TRUE(
            kestrun_test::wait_for([&] { return copies_of(fmt::format("-{}-", row_number)) > 0; }, 60s));
        kestrun_test::BackgroundProcess& second = start_mirror_now();
        EXPECT_TRUE(kestrun_test::wait_for(
            [&] { return contains(second.out(), "em outro processo — aguardando"); }, 60s))
            << second.out();
        set_flag("hold", false);
        EXPECT_EQ(second.wait(180s), 0) << second.out() << second.err();
        if (row.first == Program::Command) {
            EXPECT_EQ(first.wait(120s), 0) << first.out() << first.err();
        } else {
            EXPECT_TRUE(contains(first.out(), "ciclo concluído")) << first.out();
            first.send(SIGTERM);
            EXPECT_EQ(first.wait(10s), 0);
        }
        for (const std::string& out : { first.out(), second.out() })
            EXPECT_FALSE(contains(out, "falhou")) << out;
        EXPECT_EQ(conflicts(), "0");
        EXPECT_EQ(tree(mirror()), tree(cloud()));
        if (HasFailure())
            return;
    }
}

// A later service takes the name: the first ends its cycle and stops within 2 s, and the second's
// cycle, which waited for the account, completes.
TEST_F(ProcessLifetimeDrill, AServiceThatLosesItsNameStopsAtOnce)
{
    write_file(cloud() / "late.bin", random_bytes(kBigFile, 7));
    set_flag("throttle", true);
    auto& first = start_ready_service();
    ASSERT_TRUE(kestrun_test::wait_for([&] { return copies_of("late.bin") > 0; }, 60s));
    set_flag("throttle", false);
    auto& second = start_service();
    ASSERT_TRUE(kestrun_test::wait_for([&] { return contains(second.out(), "D-Bus pronto"); }, 30s));
    const auto claimed = std::chrono::steady_clock::now();
    EXPECT_EQ(first.wait(5s), 0) << first.out();
    EXPECT_LT(std::chrono::steady_clock::now() - claimed, 2s);
    EXPECT_TRUE(contains(first.out(), "nome D-Bus assumido por outra instância"));
    EXPECT_TRUE(kestrun_test::wait_for([&] { return tree(mirror()) == tree(cloud()); }, 60s));
    EXPECT_TRUE(kestrun_test::wait_for([&] { return contains(second.out(), "ciclo concluído"); }, 60s))
        << second.out();
    EXPECT_EQ(conflicts(), "0");
    EXPECT_FALSE(contains(second.out(), "falhou")) << second.out();
}

// Stopping, switching off or removing an account mid-cycle leaves no progress record of it.
TEST_F(ProcessLifetimeDrill, AStoppedAccountShowsNoSyncingRecord)
{
    struct Row {
        const char* name;
        const char* method;
        std::vector<std::string> arguments;
    };
    const std::array<Row, 3> rows { {
        { "StopMirror", "StopMirror", { kestrun_test::bus_text(kGoogleId) } },
        { "SetAccountEnabled false", "SetAccountEnabled",
            { kestrun_test::bus_text(kGoogleId), kestrun_test::bus_flag(false) } },
        { "RemoveAccount", "RemoveAccount", { kestrun_test::bus_text(kGoogleId) } },
    } };
    int row_number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_config({ google() });
        ++row_number;
        write_file(cloud() / fmt::format("stop-{}.bin", row_number),
            random_bytes(kBigFile, static_cast<std::uint32_t>(30 + row_number)));
        set_flag("throttle", true);
        auto& service = start_ready_service();
        ASSERT_TRUE(kestrun_test::wait_for(
            [&] { return contains(call_ok("GetSyncProgress"), "\"phase\":\"syncing\""); }, 60s));
        const auto cloud_before = tree(cloud());
        EXPECT_TRUE(call(row.method, row.arguments).ok);
        std::this_thread::sleep_for(2s);
        const auto records = nlohmann::json::parse(call_ok("GetSyncProgress"));
        for (const auto& record : records)
            EXPECT_NE(record.value("account_id", ""), kGoogleId) << record.dump();
        EXPECT_TRUE(sandbox_rclones().empty());
        EXPECT_EQ(tree(cloud()), cloud_before);
        const auto listed = nlohmann::json::parse(call_ok("ListAccounts"));
        for (const auto& account : listed)
            EXPECT_FALSE(account.value("syncing", false)) << account.dump();
        service.send(SIGTERM);
        EXPECT_EQ(service.wait(10s), 0);
        set_flag("throttle", false);
        if (HasFailure())
            return;
    }
}

// A cycle that cannot run while another one of the account hangs in its listing says so.
TEST_F(ProcessLifetimeDrill, ACycleThatCannotRunIsReported)
{
    write_config({ google() });
    set_flag("hang", true);
    start_ready_service();
    ASSERT_TRUE(kestrun_test::wait_for([&] { return !sandbox_rclones().empty(); }, 30s));
    const auto busy = call("RunMirrorNow", { kestrun_test::bus_text(kGoogleId) });
    EXPECT_FALSE(busy.ok);
    EXPECT_TRUE(contains(busy.error_message, "ciclo já em andamento para esta conta")) << busy.raw;
    const auto missing = call("StopMirror", { kestrun_test::bus_text("nope") });
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error_message, "conta não encontrada");
    // From the command line, while the service's listing hangs: the command waits, so a short limit ends
    // it first; it ran nothing meanwhile.
    const auto waiting = mirror_now(20s);
    EXPECT_TRUE(waiting.timed_out);
    EXPECT_TRUE(contains(waiting.out, "em outro processo — aguardando")) << waiting.out;
    set_flag("hang", false);
}

// What an instance that died left running is ended by the next start before it touches staging; what
// another profile started, or what still has its owner, is left alone.
TEST_F(ProcessLifetimeDrill, AStartEndsWhatADeadInstanceLeft)
{
    const std::string tag = (data_home() / "kestrun-cloud-sync").string();
    const std::string hang = (root() / "hang" / "rclone").string();
    const auto leave = [&](const std::string& mark_tag) {
        commands_.push_back(std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { "/bin/sh", "-c",
                fmt::format("export QUILLMERE_CHILD=\"$$:1:{}\"; exec '{}' 100000", mark_tag, hang) },
            root() / "left.out", root() / "left.err"));
        return commands_.back()->pid();
    };
    // The instance died holding the account's lock, as one whose cycle ran them would: the lock's file
    // lacks the mark of a holder that let go.
    std::ofstream emptied(
        data_home() / "kestrun-cloud-sync/locks" / (std::string(kGoogleId) + ".lock"), std::ios::trunc);
    emptied.close();
    const pid_t ours = leave(tag);
    const pid_t other = leave(tag + "-other");
    ASSERT_TRUE(kestrun_test::wait_for([&] { return sandbox_rclones().size() == 2; }, 5s));
    const auto next = mirror_now();
    EXPECT_EQ(next.exit_status, 0) << next.out << next.err;
    EXPECT_TRUE(contains(next.out, "finalizados")) << next.out;
    EXPECT_TRUE(commands_[0]->wait(5s).has_value() || commands_[0]->signalled());
    EXPECT_EQ(commands_[0]->pid(), ours);
    EXPECT_FALSE(commands_[1]->wait(0ms).has_value());
    EXPECT_EQ(commands_[1]->pid(), other);
    EXPECT_EQ(tree(mirror()), tree(cloud()));
}

} // namespace
