// The list-conflicts and resolve-conflict subcommands on the built program, in a sandbox HOME with the
// real rclone and an alias remote standing in for the cloud.
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/state.hpp"
#include "service.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_cloud_syncd::SyncService;

constexpr const char* kAccount = "acc-g";

// Each test starts with one enabled account on the alias remote. The program runs in processes of
// its own, so it shares with the test only what is on disk: the config, the state database and the
// two folders.
class ConflictCommandsTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        // The tests compare the program's output whole, so the level is kept high enough that
        // routine log lines stay out of it.
        set_env("QUILLMERE_LOG", "warn");
        // No notification service on this bus: a conflict's notice is only a debug line.
        set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string());
        kestrun_core::AppConfig config;
        auto account = kestrun_core::AccountConfig::create(kestrun_core::Provider::GoogleDrive, folder());
        account.id = kAccount;
        account.rclone_remote = kRemote;
        account.enabled = true;
        config.accounts = { account };
        ASSERT_TRUE(config.save(paths()).has_value());
    }

    [[nodiscard]] static kestrun_core::AppPaths paths() { return *kestrun_core::AppPaths::resolve(); }
    [[nodiscard]] fs::path folder() const { return home() / "GoogleDrive"; }

    kestrun_test::ProcessResult run(std::vector<std::string> words)
    {
        // Callers give only the subcommand and its options; the program's path goes in front. A
        // run past 60 seconds fails the test, yet its result is still returned.
        words.insert(words.begin(), KESTRUN_DAEMON_BIN);
        auto result = kestrun_test::run_process(words, {}, std::chrono::seconds(60));
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    // A conflict on the path recorded as a cycle records it; gives its id.
    std::int64_t conflict_on(const std::string& relative)
    {
        // The two texts differ so that the local file shows afterwards which side was kept.
        write_file(folder() / relative, "local version");
        write_file(cloud() / relative, "remote version");
        // This service lives only until the method returns, so it is closed before the program is
        // run.
        auto service = SyncService::open();
        EXPECT_TRUE(service.has_value());
        if (!service)
            return 0;
        const auto recorded
            = service->record_conflict(kAccount, kRemote, relative, folder() / relative, std::nullopt);
        EXPECT_TRUE(recorded.has_value()) << recorded.error().render();
        // The first open row is taken as the new one. In the listing test docs/a.txt is still open
        // when b.txt is recorded, so this relies on the newest coming first. 0 stands for no
        // conflict.
        const auto open = *service->state().list_conflicts(true);
        return open.empty() ? 0 : open.front().id;
    }

    [[nodiscard]] std::optional<kestrun_core::ConflictRecord> conflict_row(std::int64_t id) const
    {
        // Opens the state alone, not the service, which would settle conflicts on metadata files
        // and so change the very row being looked at. A failed read and a missing row both give
        // nullopt.
        auto state = kestrun_core::AppState::open(paths());
        EXPECT_TRUE(state.has_value());
        return state ? state->get_conflict(id).value_or(std::nullopt) : std::nullopt;
    }
};

} // namespace

TEST_F(ConflictCommandsTest, ListConflictsPrintsTheOpenOnesAsPrettyJson)
{
    const auto none = run({ "list-conflicts" });
    EXPECT_EQ(none.exit_status, 0) << none.err;
    EXPECT_EQ(none.out, "[]\n");
    EXPECT_EQ(none.err, "");

    const auto first = conflict_on("docs/a.txt");
    const auto second = conflict_on("b.txt");
    auto service = SyncService::open();
    ASSERT_TRUE(service.has_value());
    // Resolved straight in the state: one conflict of two is left open, so the listing has
    // something to leave out.
    ASSERT_TRUE(service->state().resolve_conflict(first, "keep_local").has_value());
    const std::string expected = *service->conflicts_json(true);
    const auto listed = run({ "list-conflicts" });
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out, expected + "\n");
    // Pins the two-space indent and the order of the first keys, which the comparison with the
    // service's own JSON would not notice if both changed together.
    EXPECT_TRUE(listed.out.starts_with(
        fmt::format("[\n  {{\n    \"id\": {},\n    \"account_id\": \"acc-g\",\n", second)))
        << listed.out;
    EXPECT_EQ(listed.out.find("docs/a.txt"), std::string::npos);
}

TEST_F(ConflictCommandsTest, ResolveConflictTakesEveryChoiceWord)
{
    // Each resolution has a short and a long word; file_after is what the local file holds once
    // the command is done.
    struct Row {
        const char* word;
        const char* resolution;
        const char* file_after;
    };
    static constexpr std::array kRows {
        Row { "local", "keep_local", "local version" },
        Row { "keep_local", "keep_local", "local version" },
        Row { "remote", "keep_remote", "remote version" },
        Row { "keep_remote", "keep_remote", "remote version" },
        Row { "both", "keep_both", "local version" },
        Row { "keep_both", "keep_both", "local version" },
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.word);
        // A path of its own for each word, such as local/a.txt, so no row meets the file or the
        // conflict of the one before.
        const std::string relative = fmt::format("{}/a.txt", row.word);
        const auto id = conflict_on(relative);
        const auto result = run({ "resolve-conflict", fmt::format("--id={}", id), "--choice", row.word });
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, fmt::format("Conflito #{} resolvido ({})\n", id, row.resolution));
        EXPECT_EQ(kestrun_test::read_file(folder() / relative), row.file_after);
        // The row holds the full name whichever word was given: "local" is stored as keep_local.
        const auto stored = conflict_row(id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(stored->resolved);
        EXPECT_EQ(stored->resolution, row.resolution);

        // A second answer to the same conflict is refused, even with the same word.
        const auto again = run({ "resolve-conflict", fmt::format("--id={}", id), "--choice", row.word });
        EXPECT_EQ(again.exit_status, 1);
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, "Error: conflito já resolvido\n");
    }
}

TEST_F(ConflictCommandsTest, AnUnknownChoiceWordIsRefusedBeforeTheServiceOpens)
{
    // Opening the service settles open conflicts on metadata files: this row shows whether it was opened.
    std::int64_t noise = 0;
    {
        auto state = kestrun_core::AppState::open(paths());
        ASSERT_TRUE(state.has_value());
        noise = *state->add_conflict(kAccount, "docs/.DS_Store", root() / "l", root() / "r");
    }
    // The words are matched with their case: the first two differ from accepted ones in nothing
    // else.
    for (const char* word : { "Local", "KEEP_BOTH", "" }) {
        SCOPED_TRACE(word);
        const auto refused = run({ "resolve-conflict", "--id", "1", "--choice", word });
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, fmt::format("Error: choice inválido: {}\n", word));
        EXPECT_FALSE(conflict_row(noise)->resolved);
    }
    // An accepted word gets past that check, so the service opens and then finds no conflict 999.
    // The metadata row is now settled, which proves that it would have shown an earlier opening
    // too.
    const auto unknown = run({ "resolve-conflict", "--id", "999", "--choice", "local" });
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.err, "Error: conflito não encontrado\n");
    EXPECT_EQ(conflict_row(noise)->resolution, "ignored_metadata");
}
