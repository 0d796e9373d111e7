#include "mirror/initial_copy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror_support.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun_cloud_syncd::mirror::InitialCopyRequest;
using kestrun_core::Provider;

constexpr const char* kAccount = "3f1d2c4b-5a69-4788-9a0b-c1d2e3f4a5b6";

class InitialCopyTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        log_ = std::make_unique<mirror_test::LogCapture>(root() / "mirror.log");
    }
    void TearDown() override
    {
        log_.reset();
        RcloneRemoteTest::TearDown();
    }

    [[nodiscard]] fs::path mirror() const { return home() / "GoogleDrive"; }
    [[nodiscard]] fs::path state_file() const { return data_home() / "kestrun-cloud-sync/state.db"; }

    // The engine with one account of the provider, and the request a cycle would hand over for it.
    [[nodiscard]] InitialCopyRequest open(
        Provider provider, bool sync_all, const std::vector<std::string>& folders = {})
    {
        auto account = mirror_test::mirror_account(kAccount, provider, kRemote, mirror());
        account.sync_all = sync_all;
        account.sync_folders = folders;
        auto opened = mirror_test::open_engine(mirror_test::config_of({ account }));
        if (!opened)
            throw std::runtime_error(opened.error().render());
        engine_ = std::move(*opened);
        fs::create_directories(mirror() / ".kestrun-conflicts");
        auto host = engine_->lock();
        InitialCopyRequest request;
        request.service = engine_;
        request.progress = host->progress();
        request.rclone = host->rclone().value();
        request.account_id = kAccount;
        request.account_label = "Drive";
        request.remote = kRemote;
        request.mirror_root = mirror();
        request.provider = host->config().accounts.front().provider;
        request.sync_all = sync_all;
        request.sync_folders = folders;
        return request;
    }

    // rclone as it is, followed after each copy by the shell lines given (the copy's destination is $3).
    void after_each_copy(const std::string& lines)
    {
        write_rclone_stand_in("#!/bin/sh\n\"{real}\" \"$@\"\nstatus=$?\nif [ \"$1\" = copy ]; then\n" + lines
            + "fi\nexit $status\n");
    }

    [[nodiscard]] std::string sql(const std::string& query) const
    {
        auto result = kestrun_test::run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }

    [[nodiscard]] std::vector<std::string> indexed() const
    {
        const std::string rows = sql(fmt::format(
            "SELECT relative_path FROM mirror_index WHERE account_id = '{}' ORDER BY relative_path",
            kAccount));
        std::vector<std::string> paths;
        std::size_t start = 0;
        while (start < rows.size()) {
            const auto end = std::min(rows.find('\n', start), rows.size());
            paths.push_back(rows.substr(start, end - start));
            start = end + 1;
        }
        return paths;
    }

    [[nodiscard]] std::vector<std::vector<std::string>> calls_of(const std::string& command) const
    {
        std::vector<std::vector<std::string>> found;
        for (const auto& call : recorded_calls())
            if (!call.empty() && call.front() == command)
                found.push_back(call);
        return found;
    }

    [[nodiscard]] kestrun_core::SyncProgress record() const
    {
        return engine_->lock()->progress()->lock()->at(kAccount);
    }
    [[nodiscard]] bool initial_done() const
    {
        return engine_->lock()->config().accounts.front().initial_mirror_done;
    }

    mirror_test::SharedEngine engine_;
    std::unique_ptr<mirror_test::LogCapture> log_;
};

TEST_F(InitialCopyTest, AWholeGoogleDriveIsOneCopyAndOneListing)
{
    write_file(cloud() / "top.txt", "top");
    write_file(cloud() / "Docs/a.txt", "alpha");
    write_file(cloud() / "Docs/sub/b.txt", "bravo!");
    fs::create_directories(cloud() / "Empty");
    write_file(cloud() / "Docs/.DS_Store", "noise");
    write_file(cloud() / "Docs/desktop.ini", "noise");
    write_file(cloud() / ".kestrun-conflicts/1-x.txt/local/x.txt", "someone else's conflict");
    const auto request = open(Provider::GoogleDrive, true);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::initial_mirror_copy(request).has_value());

    EXPECT_EQ(calls_of("copy").size(), 1U);
    EXPECT_EQ(calls_of("lsjson").size(), 1U);
    const auto copy = calls_of("copy").front();
    EXPECT_NE(std::find(copy.begin(), copy.end(), "--ignore-existing"), copy.end());
    // An empty folder has nothing to compare the cloud's files with.
    EXPECT_EQ(std::find(copy.begin(), copy.end(), "--compare-dest"), copy.end());
    EXPECT_EQ(mirror_test::files_below(mirror()),
        (std::vector<std::string> { "Docs/a.txt", "Docs/sub/b.txt", "top.txt" }));
    EXPECT_TRUE(fs::is_directory(mirror() / "Empty"));
    EXPECT_EQ(indexed(), (std::vector<std::string> { "Docs/a.txt", "Docs/sub/b.txt", "top.txt" }));
    EXPECT_EQ(
        sql("SELECT message FROM sync_events WHERE kind = 'mirror_cycle'"), "initial_copy files=3 bytes=14");
    EXPECT_TRUE(initial_done());
    const auto saved = kestrun_core::AppConfig::load(engine_->lock()->paths());
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->accounts.front().initial_mirror_done);

    const auto final_record = record();
    EXPECT_EQ(final_record.phase, "done");
    EXPECT_DOUBLE_EQ(final_record.percent, 100.0);
    EXPECT_EQ(final_record.message, "Espelho inicial: 3 arquivo(s) atualizado(s)");
    EXPECT_EQ(final_record.files_total, 3U);
    EXPECT_EQ(final_record.bytes_total, 14U);
    EXPECT_FALSE(final_record.last_sync_at.empty());
    ASSERT_EQ(final_record.recent.size(), 1U);
    EXPECT_EQ(final_record.recent[0].path, "Espelho inicial — todos os arquivos da nuvem");
    EXPECT_EQ(final_record.recent[0].state, "done");
}

// Every file the first download places is on the disk before the rows that record it, with one sync
// for the whole batch. The watch fails when the sync is removed (placed names never synced), when the
// rows go first (already recorded at the sync), or when a file is renamed into place some other way.
// A folder whose place was free moves in whole, so the folder's name stands for its files.
TEST_F(InitialCopyTest, EveryPlacedFileReachesTheDiskBeforeTheRowsInOneSync)
{
    struct Row {
        const char* name;
        bool sync_all;
        const char* folder;
    };
    static constexpr std::array kRows {
        Row { "the whole account at once", true, "Whole" },
        Row { "root files, then folder by folder", false, "Chosen" },
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        std::set<std::string> names;
        for (int i = 0; i < 5; ++i) {
            const std::string name = fmt::format("{}-{}.txt", row.folder, i);
            write_file(cloud() / row.folder / name, fmt::format("content {}", i));
            names.insert(name);
        }
        const auto request = open(Provider::GoogleDrive, row.sync_all, { row.folder });
        const mirror_test::PlacementWatch watch([this] {
            std::set<std::string> recorded;
            for (const std::string& relative : indexed())
                for (std::size_t start = 0; start <= relative.size();) {
                    const auto end = std::min(relative.find('/', start), relative.size());
                    recorded.insert(relative.substr(start, end - start));
                    start = end + 1;
                }
            return recorded;
        });
        ASSERT_TRUE(kestrun_cloud_syncd::mirror::initial_mirror_copy(request).has_value());
        for (const std::string& name : names) {
            EXPECT_TRUE(watch.placed().contains(name) || watch.placed().contains(row.folder)) << name;
            EXPECT_TRUE(fs::exists(mirror() / row.folder / name)) << name;
        }
        EXPECT_TRUE(watch.unsynced().empty());
        EXPECT_TRUE(watch.recorded_before_sync().empty());
        EXPECT_EQ(watch.syncs(), 1);
        const auto rows = indexed();
        for (const std::string& name : names)
            EXPECT_NE(
                std::find(rows.begin(), rows.end(), fmt::format("{}/{}", row.folder, name)), rows.end());
    }
}

// A staged folder moves into place in one rename only when all of it may: a file cut short or not listed
// stays out of the root whatever folder holds it, a name rclone encoded is placed under the bytes the
// cloud stores, and the whole folders beside them still come in at once.
TEST_F(InitialCopyTest, OnlyFoldersWhollyLikeTheListingMoveInAtOnce)
{
    write_file(cloud() / "Whole/a.txt", "alpha");
    write_file(cloud() / "Whole/sub/b.txt", "bravo");
    fs::create_directories(cloud() / "Whole/empty");
    write_file(cloud() / "Mixed/good.txt", "good");
    write_file(cloud() / "Mixed/cut/short.txt", "the whole text");
    write_file(cloud() / "Mixed/cut/fine.txt", "fine");
    write_file(cloud() / "Mixed/inner/ok.txt", "ok");
    // Bytes the stand-in's backend reads as the name "fw／x.txt" (a full-width slash), which rclone writes
    // into staging the same way; they are the cloud's name for the file.
    write_file(cloud() / "Coded/fw‛／x.txt", "full-width");
    // After the real copy, one staged file is cut short and one appears that the cloud never listed.
    after_each_copy(
        "printf 'the' > \"$3/Mixed/cut/short.txt\"\nprintf 'stray' > \"$3/Mixed/inner/stray.txt\"\n");
    const auto request = open(Provider::GoogleDrive, true);
    const mirror_test::PlacementWatch watch([] { return std::set<std::string> {}; });
    const auto result = kestrun_cloud_syncd::mirror::initial_mirror_copy(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("download inicial incompleto: 1 arquivo(s)"))
        << result.error().message();

    EXPECT_EQ(mirror_test::files_below(mirror()),
        (std::vector<std::string> { "Coded/fw‛／x.txt", "Mixed/cut/fine.txt", "Mixed/good.txt",
            "Mixed/inner/ok.txt", "Whole/a.txt", "Whole/sub/b.txt" }));
    EXPECT_TRUE(fs::is_directory(mirror() / "Whole/empty"));
    EXPECT_EQ(kestrun_test::read_file(mirror() / "Coded/fw‛／x.txt"), "full-width");
    EXPECT_EQ(indexed(),
        (std::vector<std::string> { "Coded/fw‛／x.txt", "Mixed/cut/fine.txt", "Mixed/good.txt",
            "Mixed/inner/ok.txt", "Whole/a.txt", "Whole/sub/b.txt" }));
    // The untouched folders came in whole, the others file by file.
    const auto placed = watch.placed();
    EXPECT_TRUE(placed.contains("Whole"));
    EXPECT_FALSE(placed.contains("a.txt"));
    EXPECT_FALSE(placed.contains("Mixed"));
    EXPECT_TRUE(placed.contains("fine.txt"));
    EXPECT_EQ(watch.syncs(), 1);
    EXPECT_EQ(log_->count("download inicial incompleto — arquivo descartado"), 2U);
    EXPECT_TRUE(fs::is_empty(mirror() / ".kestrun-conflicts/.staging/initial"));
    EXPECT_FALSE(initial_done());
}

// The rows come from what was placed: a name the local scan leaves out (desktop metadata in capitals,
// which rclone's exclusion lets through) gets none, and a file the user put in the root during the copy
// stays theirs, unindexed, without the run counting it as missing.
TEST_F(InitialCopyTest, OnlyWhatTheScanWouldShowIsIndexedAndAFilePutThereMeanwhileStays)
{
    write_file(cloud() / "Fotos/a.jpg", "photo");
    write_file(cloud() / "Fotos/THUMBS.DB", "thumbs");
    write_file(cloud() / "Docs/other.txt", "other");
    write_file(cloud() / "Docs/mine.txt", "cloud text");
    after_each_copy(fmt::format("mkdir -p '{}'\nprintf 'mine' > '{}'\n", (mirror() / "Docs").string(),
        (mirror() / "Docs/mine.txt").string()));
    const auto request = open(Provider::GoogleDrive, true);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::initial_mirror_copy(request).has_value());
    EXPECT_EQ(mirror_test::files_below(mirror()),
        (std::vector<std::string> { "Docs/mine.txt", "Docs/other.txt", "Fotos/THUMBS.DB", "Fotos/a.jpg" }));
    EXPECT_EQ(kestrun_test::read_file(mirror() / "Docs/mine.txt"), "mine");
    EXPECT_EQ(indexed(), (std::vector<std::string> { "Docs/other.txt", "Fotos/a.jpg" }));
    EXPECT_TRUE(initial_done());
}

TEST_F(InitialCopyTest, ChosenFoldersOneByOneAndASlowFolderDoesNotStopTheNextButKeepsTheRunUndone)
{
    write_file(cloud() / "root.txt", "root");
    write_file(cloud() / "Documentos/d.txt", "d");
    write_file(cloud() / "Fotos/f.jpg", "f");
    write_file(cloud() / "Lento/l.txt", "l");
    write_file(cloud() / "Musica/m.mp3", "m");
    set_wrapper_behaviour({ .when_arg = std::string(kRemote) + ":Lento", .sleep_secs = 15 });
    auto request = open(Provider::OneDrive, false, { "documentos", "Lento", "MUSICA" });
    // Long enough for a one-file copy on a busy machine, far shorter than the slow folder's hang.
    request.rclone.limits.copy = 5s;
    const auto result = kestrun_cloud_syncd::mirror::initial_mirror_copy(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(
        result.error().message().starts_with("download inicial incompleto: 1 arquivo(s) não baixado(s)"))
        << result.error().message();

    const auto copies = calls_of("copy");
    ASSERT_EQ(copies.size(), 4U);
    EXPECT_EQ(copies[0][1], std::string(kRemote) + ":");
    EXPECT_NE(std::find(copies[0].begin(), copies[0].end(), "--max-depth"), copies[0].end());
    EXPECT_EQ(copies[1][1], std::string(kRemote) + ":Documentos");
    // Each folder lands in staging first and is placed once checked.
    EXPECT_EQ(copies[1][2], (mirror() / ".kestrun-conflicts/.staging/initial/Documentos").string());
    EXPECT_NE(std::find(copies[1].begin(), copies[1].end(), "--tpslimit"), copies[1].end());
    EXPECT_EQ(copies[3][1], std::string(kRemote) + ":Musica");
    EXPECT_EQ(mirror_test::files_below(mirror()),
        (std::vector<std::string> { "Documentos/d.txt", "Musica/m.mp3", "root.txt" }));
    EXPECT_EQ(log_->count("pasta remota falhou/timeout — ignorada, sync continua"), 1U);
    // What arrived is indexed, so the next cycle fetches the slow folder's files one by one; but the
    // first download is not done while a file of it is missing.
    EXPECT_EQ(indexed(), (std::vector<std::string> { "Documentos/d.txt", "Musica/m.mp3", "root.txt" }));
    EXPECT_EQ(record().phase, "error");
    EXPECT_FALSE(initial_done());
}

// A file that was there before the copy is left alone and gets no row, however alike it looks: the first
// cycle compares its content with the cloud's.
TEST_F(InitialCopyTest, LocalFilesAreNeverOverwrittenAndLeftForTheCycleToCompare)
{
    write_file(cloud() / "same.txt", "same content");
    write_file(cloud() / "differ.txt", "remote version");
    write_file(mirror() / "same.txt", "same content");
    write_file(mirror() / "differ.txt", "local version, longer");
    mirror_test::set_mtime(cloud() / "same.txt", 1'600'000'000);
    mirror_test::set_mtime(mirror() / "same.txt", 1'600'000'001);
    const auto request = open(Provider::GoogleDrive, true);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::initial_mirror_copy(request).has_value());
    // A file already there with the cloud's size and time is not fetched again.
    const auto copy = calls_of("copy").front();
    const auto compared = std::find(copy.begin(), copy.end(), "--compare-dest");
    ASSERT_NE(compared, copy.end());
    ASSERT_NE(compared + 1, copy.end());
    EXPECT_EQ(compared[1], mirror().string());
    EXPECT_EQ(kestrun_test::read_file(mirror() / "differ.txt"), "local version, longer");
    EXPECT_TRUE(indexed().empty());
    EXPECT_EQ(
        sql("SELECT message FROM sync_events WHERE kind = 'mirror_cycle'"), "initial_copy files=0 bytes=0");
}

TEST_F(InitialCopyTest, AFolderWhosePlaceIsALinkIsSkippedAndTheRestCopied)
{
    write_file(cloud() / "a:b/x.txt", "x");
    write_file(cloud() / "Zeta/z.txt", "z");
    write_file(root() / "outside/keep.txt", "keep");
    fs::create_directories(mirror());
    fs::create_directory_symlink(root() / "outside", mirror() / "Linked");
    write_file(cloud() / "Linked/evil.txt", "evil");
    const auto request = open(Provider::OneDrive, true);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::initial_mirror_copy(request).has_value());
    EXPECT_EQ(kestrun_test::read_file(mirror() / "Zeta/z.txt"), "z");
    // ":" is part of a name like any other.
    EXPECT_EQ(kestrun_test::read_file(mirror() / "a:b/x.txt"), "x");
    EXPECT_EQ(mirror_test::files_below(root() / "outside"), std::vector<std::string> { "keep.txt" });
    EXPECT_EQ(log_->count("caminho recusado no download inicial — ignorado"), 1U);
    EXPECT_TRUE(initial_done());
}

// A name whose place is already taken by a link or a folder keeps what is there: the link still points
// where it did, nothing is written through it, and the staged copy does not stay behind.
TEST_F(InitialCopyTest, AFileWhosePlaceIsALinkOrAFolderIsRefusedAndNothingStaysStaged)
{
    write_file(cloud() / "Docs/link.txt", "cloud link");
    write_file(cloud() / "Docs/folder.txt", "cloud folder");
    write_file(cloud() / "Docs/plain.txt", "plain");
    write_file(root() / "outside/target.txt", "outside");
    fs::create_directories(mirror() / "Docs/folder.txt");
    fs::create_symlink(root() / "outside/target.txt", mirror() / "Docs/link.txt");
    const auto request = open(Provider::GoogleDrive, true);
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::initial_mirror_copy(request).has_value());
    EXPECT_EQ(kestrun_test::read_file(mirror() / "Docs/plain.txt"), "plain");
    EXPECT_TRUE(fs::is_symlink(mirror() / "Docs/link.txt"));
    EXPECT_EQ(kestrun_test::read_file(root() / "outside/target.txt"), "outside");
    EXPECT_TRUE(fs::is_directory(mirror() / "Docs/folder.txt"));
    EXPECT_TRUE(fs::is_empty(mirror() / "Docs/folder.txt"));
    EXPECT_EQ(log_->count("caminho recusado no download inicial — ignorado"), 2U);
    EXPECT_TRUE(fs::is_empty(mirror() / ".kestrun-conflicts/.staging/initial"));
    EXPECT_TRUE(initial_done());
}

TEST_F(InitialCopyTest, AFailedListingAfterTheCopyFailsTheRun)
{
    write_file(cloud() / "a.txt", "a");
    set_wrapper_behaviour({ .when_arg = "lsjson", .print_stderr = "boom", .exit_code = 1 });
    const auto request = open(Provider::GoogleDrive, true);
    const auto result = kestrun_cloud_syncd::mirror::initial_mirror_copy(request);
    ASSERT_FALSE(result.has_value());
    // Unchecked against the listing, nothing is placed under its name.
    EXPECT_FALSE(fs::exists(mirror() / "a.txt"));
    EXPECT_TRUE(indexed().empty());
    EXPECT_FALSE(initial_done());
    EXPECT_EQ(record().phase, "error");
    EXPECT_TRUE(record().message.starts_with("Falha no download inicial: ")) << record().message;
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'mirror_cycle'"), "0");
}

TEST_F(InitialCopyTest, TheTickerMovesWhileTheCopyRuns)
{
    write_file(cloud() / "a.txt", "a");
    set_wrapper_behaviour({ .when_arg = "copy", .sleep_secs = 5 });
    const auto request = open(Provider::GoogleDrive, true);
    std::set<double> seen;
    std::string ticking_message;
    std::atomic<bool> finished { false };
    std::jthread watcher([&] {
        while (!finished) {
            if (auto map = request.progress->lock(); map->count(kAccount)) {
                const auto& current = map->at(kAccount);
                seen.insert(current.percent);
                if (current.percent > 2.0 && current.percent < 100.0)
                    ticking_message = current.message;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_TRUE(kestrun_cloud_syncd::mirror::initial_mirror_copy(request).has_value());
    finished = true;
    watcher.join();
    EXPECT_TRUE(seen.contains(2.0));
    EXPECT_TRUE(seen.contains(6.5));
    EXPECT_TRUE(seen.contains(8.0));
    EXPECT_EQ(ticking_message, "Baixando espelho inicial… (Drive)");
    EXPECT_DOUBLE_EQ(record().percent, 100.0);
}

// Under a bandwidth limit the record shows what rclone says it has copied, against the listing's totals,
// for one whole-account copy and for copies folder by folder (whose figures each start again at 0).
TEST_F(InitialCopyTest, TheRecordShowsTheBytesAndFilesRcloneHasCopiedAgainstTheListing)
{
    struct Row {
        const char* name;
        Provider provider;
    };
    static constexpr std::array kRows { Row { "one whole copy", Provider::GoogleDrive },
        Row { "folder by folder", Provider::OneDrive } };
    constexpr std::size_t kMiB = std::size_t { 1 } << 20;
    const std::array<std::pair<const char*, std::size_t>, 3> files { { { "raiz.bin", 2 * kMiB },
        { "Fotos/f.bin", 3 * kMiB }, { "Textos/t.bin", 3 * kMiB } } };
    constexpr std::uint64_t kTotal = 8 * kMiB;
    for (const auto& [path, size] : files)
        write_file(cloud() / path, std::string(size, 'q'));
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(mirror());
        auto request = open(row.provider, true);
        request.bandwidth_limit = "2M";
        std::vector<kestrun_core::SyncProgress> readings;
        std::atomic<bool> finished { false };
        std::jthread watcher([&] {
            while (!finished) {
                if (auto map = request.progress->lock(); map->count(kAccount))
                    if (const auto& current = map->at(kAccount); current.phase == "syncing")
                        readings.push_back(current);
                std::this_thread::sleep_for(50ms);
            }
        });
        ASSERT_TRUE(kestrun_cloud_syncd::mirror::initial_mirror_copy(request).has_value());
        finished = true;
        watcher.join();

        std::uint64_t last_bytes = 0;
        std::uint64_t last_files = 0;
        std::size_t partial = 0;
        for (const auto& reading : readings) {
            EXPECT_GE(reading.bytes_done, last_bytes);
            EXPECT_GE(reading.files_done, last_files);
            last_bytes = reading.bytes_done;
            last_files = reading.files_done;
            if (reading.bytes_total == 0)
                continue;
            EXPECT_EQ(reading.bytes_total, kTotal);
            EXPECT_EQ(reading.files_total, files.size());
            EXPECT_NEAR(reading.percent,
                std::min(99.0, static_cast<double>(reading.bytes_done) / static_cast<double>(kTotal) * 100.0),
                1e-9);
            if (reading.bytes_done > 0 && reading.bytes_done < kTotal)
                ++partial;
        }
        // At 2 MiB/s the 8 MiB take about 4 s: the 2 s ticks see them arriving.
        EXPECT_GE(partial, 1U);
        EXPECT_GT(last_bytes, 0U);
        EXPECT_EQ(record().phase, "done");
        EXPECT_DOUBLE_EQ(record().percent, 100.0);
        EXPECT_EQ(record().bytes_done, kTotal);
    }
}

TEST(InitialCopyArgsTest, CopiesNeverReplaceAndThrottleOnlyWhenAsked)
{
    const auto plain = kestrun_cloud_syncd::mirror::copy_extra_args(false);
    const std::vector<std::string> start(plain.begin(), plain.begin() + 5);
    EXPECT_EQ(start,
        (std::vector<std::string> { "--create-empty-src-dirs", "--ignore-errors", "--ignore-existing",
            "--exclude", ".kestrun-conflicts/**" }));
    EXPECT_EQ(std::find(plain.begin(), plain.end(), "--tpslimit"), plain.end());
    // Every "**/name" exclusion also has its root-anchored twin, spelled whole.
    for (std::size_t i = 0; i + 1 < plain.size(); ++i) {
        if (plain[i] != "--exclude" || !plain[i + 1].starts_with("**/"))
            continue;
        const std::string anchored = "/" + plain[i + 1].substr(3);
        SCOPED_TRACE(anchored);
        EXPECT_NE(std::find(plain.begin(), plain.end(), anchored), plain.end());
    }
    const auto throttled = kestrun_cloud_syncd::mirror::copy_extra_args(true);
    EXPECT_NE(std::find(throttled.begin(), throttled.end(), "--tpslimit"), throttled.end());
    const auto root_files = kestrun_cloud_syncd::mirror::root_files_args();
    EXPECT_NE(std::find(root_files.begin(), root_files.end(), "--ignore-existing"), root_files.end());
    EXPECT_NE(std::find(root_files.begin(), root_files.end(), "--tpslimit"), root_files.end());
}

} // namespace
