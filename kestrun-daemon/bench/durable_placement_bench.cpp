// Times the two ways of bringing placed files to the disk before their rows are written: a flush of
// each staged file before its rename and of its folder after it (the reference), against the engine's
// way, every rename and then one sync of the file system (DurablePlacement). Batches of 1,000 and
// 10,000 small files, each way on a fresh batch in the same run, alternating; plain renames without any
// flush are shown beside them as the floor. Then single files, as a cycle's downloads place them today.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "mirror/local_path.hpp"
#include "support/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun_core::UniqueFd;
using kestrun_test::median;
using kestrun_test::millis;

constexpr int kRounds = 3;

enum class Way { Floor, FlushEach, OneSync };

// A batch of `count` small files written (not flushed) into a staging folder, as a download leaves them,
// and the empty folder they go to.
struct Batch {
    fs::path base;
    UniqueFd staging;
    UniqueFd target;
    std::vector<std::string> names;
};

[[nodiscard]] Batch make_batch(const fs::path& base, std::size_t count)
{
    fs::create_directories(base / "staging");
    fs::create_directories(base / "target");
    Batch batch;
    batch.base = base;
    batch.staging = UniqueFd(::open((base / "staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    batch.target = UniqueFd(::open((base / "target").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = fmt::format("file-{:05}.txt", i);
        const UniqueFd fd(
            ::openat(batch.staging.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        const std::string content(200 + i % 800, static_cast<char>('a' + i % 26));
        if (!fd.valid() || ::write(fd.get(), content.data(), content.size()) < 0)
            std::exit(1);
        batch.names.push_back(std::move(name));
    }
    return batch;
}

// Places the whole batch one way; milliseconds, or negative on a failure.
[[nodiscard]] double place(const Batch& batch, Way way)
{
    const auto start = Clock::now();
    if (way == Way::OneSync) {
        kestrun_cloud_syncd::mirror::DurablePlacement durable;
        for (const std::string& name : batch.names)
            if (durable.place(batch.staging.get(), name, batch.target.get(), name, RENAME_NOREPLACE) != 0)
                return -1;
        if (!durable.make_durable(batch.base))
            return -1;
        return millis(Clock::now() - start);
    }
    for (const std::string& name : batch.names) {
        if (way == Way::FlushEach) {
            const UniqueFd fd(::openat(batch.staging.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd.valid() || ::fsync(fd.get()) != 0)
                return -1;
        }
        if (::renameat2(batch.staging.get(), name.c_str(), batch.target.get(), name.c_str(), RENAME_NOREPLACE)
            != 0)
            return -1;
        if (way == Way::FlushEach && ::fsync(batch.target.get()) != 0)
            return -1;
    }
    return millis(Clock::now() - start);
}

} // namespace

int main()
{
    kestrun_core::log::configure(kestrun_core::log::Filter::parse("warn"), false, 2);
    const fs::path base = kestrun_test::make_bench_folder();
    if (base.empty())
        return 1;
    int round_id = 0;
    for (const std::size_t count : { std::size_t { 1000 }, std::size_t { 10000 } }) {
        std::vector<double> floor;
        std::vector<double> flush_each;
        std::vector<double> one_sync;
        for (int round = 0; round < kRounds; ++round) {
            // Each way on a batch of its own, written just before (its data still unflushed), and the
            // order turned each round so that none always follows the others' writes.
            const Way ways[3] = { Way::FlushEach, Way::OneSync, Way::Floor };
            for (int i = 0; i < 3; ++i) {
                const Way way = ways[(i + round) % 3];
                const fs::path folder = base / fmt::format("batch-{}", round_id++);
                const Batch batch = make_batch(folder, count);
                const double ms = place(batch, way);
                if (ms < 0) {
                    std::fprintf(stderr, "placing %zu files failed\n", count);
                    return 1;
                }
                (way == Way::Floor ? floor : way == Way::FlushEach ? flush_each : one_sync).push_back(ms);
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
        }
        const double ours = median(one_sync);
        const double reference = median(flush_each);
        std::printf("BENCH durable_place_%zu files=%zu ours_ms=%.1f reference=fsync_each reference_ms=%.1f "
                    "ratio=%.3f goal=1.00 load=%.2f\n",
            count, count, ours, reference, reference > 0 ? ours / reference : 0.0,
            kestrun_test::load_average());
        std::printf("BENCH-INFO durable_place_%zu one_syncfs_ms=%.1f fsync_file_and_folder_each_ms=%.1f "
                    "no_flush_ms=%.1f per_file_us_syncfs=%.1f per_file_us_fsync=%.1f\n",
            count, ours, reference, median(floor), ours * 1000.0 / static_cast<double>(count),
            reference * 1000.0 / static_cast<double>(count));
    }
    // A download of a cycle is a batch of one: the same two ways, file after file.
    constexpr int kSingles = 100;
    std::vector<double> flush_each;
    std::vector<double> one_sync;
    for (int i = 0; i < 2 * kSingles; ++i) {
        const Way way = i % 2 == 0 ? Way::FlushEach : Way::OneSync;
        const fs::path folder = base / fmt::format("single-{}", i);
        const Batch batch = make_batch(folder, 1);
        const double ms = place(batch, way);
        if (ms < 0) {
            std::fprintf(stderr, "placing one file failed\n");
            return 1;
        }
        (way == Way::FlushEach ? flush_each : one_sync).push_back(ms);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    const double ours = median(one_sync);
    const double reference = median(flush_each);
    std::printf("BENCH durable_place_single files=1 ours_ms=%.2f reference=fsync_each reference_ms=%.2f "
                "ratio=%.3f goal=1.50 load=%.2f\n",
        ours, reference, reference > 0 ? ours / reference : 0.0, kestrun_test::load_average());
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
