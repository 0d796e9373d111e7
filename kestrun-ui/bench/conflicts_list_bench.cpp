// The program with many open conflicts, as a user leaves it: Conflitos shown, then idle while the page
// is refreshed every two seconds. Prints the resident memory and the share of a core it takes idle, at
// 2 (the reference), 1,000 and 10,000 conflicts, each against its goal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/background.hpp"
#include "support/bench.hpp"
#include "support/desktop_program.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The path of the program under test, set by the build.
constexpr const char* kProgram = KESTRUN_UI_BIN;

// Makes the service's answer with the given number of open conflicts. Ids run from count down to
// 1, so 2 gives ids 2 and 1, and each record has its own paths, which keeps the rows distinct.
json conflicts(int count)
{
    json records = json::array();
    for (int i = count; i > 0; --i)
        records.push_back({ { "id", i }, { "account_id", "acc-1" }, { "account_label", "Google Drive" },
            { "relative_path", "Projetos/2026/relatório-" + std::to_string(i) + ".odt" },
            { "local_copy", "/tmp/nao-existe/" + std::to_string(i) + ".local" },
            { "remote_copy", "/tmp/nao-existe/" + std::to_string(i) + ".remote" },
            { "created_at", "2026-12-14T17:23:53+00:00" }, { "resolved", false }, { "local_exists", true },
            { "local_size_human", "12 KiB" }, { "local_mtime", "14/12/2026 14:00" },
            { "remote_exists", true }, { "remote_size_human", "14 KiB" },
            { "remote_mtime", "14/12/2026 14:30" } });
    return records;
}

// User and system time of the process so far, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses, which may itself hold blanks or a
    // ")". Only the last ")" is sure to end it, so counting starts after that one. An unreadable
    // file gives an empty text and thus -1.
    const auto after_name = text.rfind(')');
    if (after_name == std::string::npos)
        return -1;
    // Skips the ")" and the blank after it, so the stream begins at field 3.
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    fields >> utime >> stime;
    return utime + stime;
}

struct Figures {
    // Resident memory; the kernel gives it in kB, divided by 1024 here.
    double rss_mb = 0;
    // 100 stands for one core fully used, so a program with several busy threads could go above
    // it.
    double idle_core_percent = 0;
    // Time from asking for the page to seeing its count, including the pauses between tries.
    double shown_ms = 0;
};

class ConflictsListBench : public kestrun_test::DesktopProgramTest {
protected:
    // Starts a new program for each count, so memory taken for one list does not weigh on the next
    // reading. Failed checks do not stop it, as gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    Figures measure(int count)
    {
        // The reply is JSON text inside a JSON document, hence the two dumps. The fake service is
        // set up before the program starts, so the program finds it on its first call.
        use_fake_service(
            json { { "members", { { "ListConflicts", { { "reply", conflicts(count).dump() } } } } } }.dump());
        kestrun_test::BackgroundProcess program({ kProgram },
            root() / ("app-" + std::to_string(count) + ".out"),
            root() / ("app-" + std::to_string(count) + ".err"));
        Figures figures;
        std::string shown;
        EXPECT_TRUE(tree_shows("Conflitos", shown, 60s)) << shown << program.err();
        // Taken before the first try to open the page, so that the tries themselves count towards
        // the time shown.
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(kestrun_test::wait_for([] { return act("page tab", "Conflitos"); }, 20s, 100ms));
        // This text carries the number, for example "1000 conflito(s) aberto(s)", so it appears
        // only once the full list has been received.
        const std::string count_text = std::to_string(count) + " conflito(s) aberto(s)";
        EXPECT_TRUE(tree_shows(count_text, shown, 120s)) << shown;
        figures.shown_ms = kestrun_test::millis(std::chrono::steady_clock::now() - asked);
        // A few refreshes pass before the idle reading starts.
        std::this_thread::sleep_for(6s);
        const long ticks_before = cpu_ticks(program.pid());
        const auto idle_started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(20s);
        const long ticks_after = cpu_ticks(program.pid());
        // Divides by the time really passed, since a sleep may last longer than the 20 s asked
        // for.
        const double idle_secs
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_started).count();
        // Ticks become seconds through the system's tick rate. At 100 ticks a second, 10 ticks in
        // 20 s are 0.1 s of work, or 0.5 percent of a core.
        figures.idle_core_percent = 100.0 * static_cast<double>(ticks_after - ticks_before)
            / static_cast<double>(::sysconf(_SC_CLK_TCK)) / idle_secs;
        figures.rss_mb
            = static_cast<double>(kestrun_test::proc_status_field("VmRSS", program.pid())) / 1024.0;
        return figures;
    }
};

} // namespace

TEST_F(ConflictsListBench, MemoryAndIdleCpuWithManyOpenConflicts)
{
    // Measured first, as the ratios for both larger counts are taken against it.
    const Figures reference = measure(2);
    for (const int count : { 1000, 10000 }) {
        const Figures ours = measure(count);
        const double load = kestrun_test::load_average();
        // The ratio is against the fixed goal of 150, so 120 MB prints 0.80 and anything up to
        // 1.00 meets it. The value is printed, not asserted: a missed goal does not fail the test.
        std::printf(
            "BENCH conflicts_rss_%d ours_mb=%.1f reference=goal reference_mb=150 ratio=%.2f goal=1.00\n",
            count, ours.rss_mb, ours.rss_mb / 150.0);
        std::printf("BENCH conflicts_idle_cpu_%d ours_percent=%.2f reference=goal reference_percent=0.5 "
                    "ratio=%.2f goal=1.00\n",
            count, ours.idle_core_percent, ours.idle_core_percent / 0.5);
        // Adds the comparison with the 2-conflict run and the machine's load, which helps to tell
        // a slow program from a busy machine.
        std::printf("BENCH-INFO conflicts_%d rss_mb=%.1f (2 conflicts: %.1f, ratio %.2f) idle_core=%.2f%% "
                    "(2 conflicts: %.2f%%) first_show_ms=%.0f (2 conflicts: %.0f) load=%.2f\n",
            count, ours.rss_mb, reference.rss_mb, ours.rss_mb / reference.rss_mb, ours.idle_core_percent,
            reference.idle_core_percent, ours.shown_ms, reference.shown_ms, load);
    }
}
