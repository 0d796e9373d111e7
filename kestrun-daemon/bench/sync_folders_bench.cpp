// Times a SetSyncFolders that narrows the selection of an account with 120,000 index rows to the 20,000
// of one folder (QUILLMERE_BENCH_ROWS for another count), on the built service over a private bus, and
// the GetStatus answers sent while it runs. The reference, timed in the same run on a copy of the same
// database, removes the same rows one statement (and one commit) each, as the service once did (timed
// on its first 5,000 rows and scaled to all of them). Beside them, the removal statement alone on copies:
// asking about every row's path, as the service did before, and once per top-level folder, as it does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gio/gio.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/state.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_test::BenchClient;

constexpr int kDefaultRows = 120000;
// The share of the rows that stays selected.
constexpr int kKeptEvery = 6;
constexpr const char* kAccount = kestrun_test::kBenchAccount;
constexpr const char* kKept = "Manter";
constexpr double kGoalMs = 100.0;

bool fill_index(const fs::path& state_file, int rows)
{
    auto state = kestrun_core::AppState::open_path(state_file);
    if (!state)
        return false;
    std::vector<kestrun_core::MirrorIndexEntry> entries;
    entries.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        const std::string top = i % kKeptEvery == 0 ? kKept : fmt::format("Largar {:02}", i % 7);
        entries.push_back({ kAccount, fmt::format("{}/sub-{:04}/arquivo-{:06}.txt", top, i / 100, i),
            static_cast<std::uint64_t>(100 + i % 1000), 1700000000 });
    }
    return state->upsert_mirror_index_all(entries).has_value();
}

// The old way: every row read, and each one outside the selection removed by a statement of its own.
// At a commit each, 100,000 rows take minutes: the first kReferenceRows are timed, and the time scaled to
// all of them (`removed` counts all).
constexpr std::size_t kReferenceRows = 5000;

double per_row_reference(const fs::path& state_file, std::size_t& removed)
{
    auto state = kestrun_core::AppState::open_path(state_file);
    if (!state)
        return -1.0;
    const std::vector<std::string> folders { kKept };
    const auto start = std::chrono::steady_clock::now();
    const auto rows = state->list_mirror_index(kAccount);
    if (!rows)
        return -1.0;
    std::size_t timed = 0;
    for (const auto& row : *rows) {
        if (kestrun_core::path_in_sync_scope(row.relative_path, false, folders))
            continue;
        ++removed;
        if (timed == kReferenceRows)
            continue;
        if (!state->remove_mirror_index_entry(kAccount, row.relative_path))
            return -1.0;
        ++timed;
    }
    const double took = kestrun_test::millis(std::chrono::steady_clock::now() - start);
    return timed == 0 ? took : took * static_cast<double>(removed) / static_cast<double>(timed);
}

// The statement alone, through a connection of its own on a copy of the database: the old way asks
// path_in_sync_scope about every row, the new one once per top-level folder. Gives milliseconds and
// how many rows went, or a negative time.
double delete_only(const fs::path& copy, bool per_folder, std::size_t& removed)
{
    auto state = kestrun_core::AppState::open_path(copy);
    if (!state)
        return -1.0;
    const std::vector<std::string> folders { kKept };
    const auto start = std::chrono::steady_clock::now();
    const auto went = per_folder ? state->remove_mirror_index_outside(kAccount, false, folders)
                                 : state->remove_mirror_index_where(kAccount, [&](std::string_view path) {
                                       return !kestrun_core::path_in_sync_scope(path, false, folders);
                                   });
    const double took = kestrun_test::millis(std::chrono::steady_clock::now() - start);
    if (!went)
        return -1.0;
    removed = *went;
    return took;
}

std::size_t index_rows(const fs::path& state_file)
{
    auto state = kestrun_core::AppState::open_path(state_file);
    if (!state)
        return 0;
    const auto rows = state->list_mirror_index(kAccount);
    return rows ? rows->size() : 0;
}

} // namespace

int main()
{
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        return 1;
    const fs::path home = base / "home";
    const fs::path cloud = base / "cloud";
    kestrun_test::use_bench_home(home);
    ::setenv("NO_COLOR", "1", 1);
    fs::create_directories(cloud);
    const char* rows_text = std::getenv("QUILLMERE_BENCH_ROWS");
    const int rows = rows_text != nullptr && *rows_text != '\0' ? std::atoi(rows_text) : kDefaultRows;
    // Switched off: no cycle of the account runs meanwhile.
    if (!kestrun_test::set_up_bench_account(home, cloud, home / "GoogleDrive", "rclone", false))
        return 1;
    const fs::path state_file = home / ".local/share/kestrun-cloud-sync/state.db";
    const fs::path reference_file = base / "reference.db";
    fs::create_directories(state_file.parent_path());
    if (!fill_index(state_file, rows))
        return 1;
    fs::copy_file(state_file, reference_file);
    const std::size_t before = index_rows(state_file);

    int status = 1;
    {
        kestrun_test::BenchService service(KESTRUN_DAEMON_BIN, base);
        BenchClient client(service.address());
        if (!service.ready() || !client.connected())
            return 1;
        std::atomic<bool> running { true };
        double took = -1.0;
        std::thread narrowing([&] {
            BenchClient caller(service.address());
            took = caller.timed("SetSyncFolders",
                g_variant_new("(sbs)", kAccount, FALSE, fmt::format("[\"{}\"]", kKept).c_str()), 600000);
            running = false;
        });
        std::vector<double> status_ms;
        while (running.load()) {
            const double answered = client.timed("GetStatus", nullptr, 60000);
            if (answered < 0)
                break;
            status_ms.push_back(answered);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        narrowing.join();
        service.stop();
        const std::size_t after = index_rows(state_file);
        // The statement's share, each way, on fresh copies made before the reference changes its own.
        std::size_t asked_each_row = 0;
        std::size_t asked_per_folder = 0;
        const fs::path each_row_file = base / "each-row.db";
        const fs::path per_folder_file = base / "per-folder.db";
        fs::copy_file(reference_file, each_row_file);
        fs::copy_file(reference_file, per_folder_file);
        const double each_row_ms = delete_only(each_row_file, false, asked_each_row);
        const double per_folder_ms = delete_only(per_folder_file, true, asked_per_folder);
        std::size_t removed = 0;
        const double reference_ms = per_row_reference(reference_file, removed);
        if (took >= 0 && reference_ms >= 0 && before - after == removed) {
            std::printf("BENCH set_sync_folders_%zu ours_ms=%.1f reference=per_row_delete reference_ms=%.1f "
                        "ratio=%.4f goal=- load=%.2f\n",
                removed, took, reference_ms, took / reference_ms, kestrun_test::load_average());
            std::printf(
                "BENCH set_sync_folders_goal ours_ms=%.1f reference=goal reference_ms=%.0f ratio=%.2f "
                "goal=1.00\n",
                took, kGoalMs, took / kGoalMs);
            std::printf("BENCH-INFO set_sync_folders rows=%zu removed=%zu kept=%zu reference_timed_rows=%zu "
                        "get_status_during n=%zu max=%.1fms\n",
                before, removed, after, std::min(removed, kReferenceRows), status_ms.size(),
                status_ms.empty() ? 0.0 : *std::max_element(status_ms.begin(), status_ms.end()));
            std::printf("BENCH-INFO set_sync_folders_statement asked_per_row_ms=%.1f (removed %zu) "
                        "asked_per_folder_ms=%.1f (removed %zu)\n",
                each_row_ms, asked_each_row, per_folder_ms, asked_per_folder);
            status = 0;
        } else {
            std::fprintf(stderr,
                "set_sync_folders: call %.1f ms, reference %.1f ms, rows %zu -> %zu, removed %zu\n", took,
                reference_ms, before, after, removed);
            service.print_output();
        }
    }
    std::error_code error;
    fs::remove_all(base, error);
    return status;
}
