// Saves of config.toml made side by side by the built program.
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "service.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_core::AccountConfig;
using kestrun_core::AppConfig;

namespace {

// Every process started and every service opened in these tests gets the bus address set here.
class ConfigSavesTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, so that the bus address below is laid over whatever
        // environment it prepares.
        SandboxTest::SetUp();
        // Nothing here may reach a real bus.
        set_env("DBUS_SESSION_BUS_ADDRESS", "no-such-transport:");
    }
};

} // namespace

// Six `stop-mirror` started together, each for its own account: every one that reports success has
// its change in the file, round after round.
TEST_F(ConfigSavesTest, SixStopMirrorsAtOnceAllReachTheFile)
{
    // One process for each account: no two runs change the same entry, so an account found still
    // enabled at the end means a lost save.
    constexpr int kAccounts = 6;
    constexpr int kRounds = 3;
    const auto paths = kestrun_core::AppPaths::resolve();
    ASSERT_TRUE(paths.has_value());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // Each round saves a fresh config with every account enabled. Without it, round 1 would
        // start from the accounts round 0 had already turned off and would pass whatever the saves
        // did.
        AppConfig config;
        for (int i = 0; i < kAccounts; ++i) {
            auto account = AccountConfig::create(kestrun_core::Provider::GoogleDrive, home() / "GoogleDrive");
            account.id = fmt::format("acc{}", i);
            account.rclone_remote = fmt::format("remote{}", i);
            account.enabled = true;
            config.accounts.push_back(std::move(account));
        }
        ASSERT_TRUE(config.save(*paths).has_value());

        std::vector<std::future<kestrun_test::ProcessResult>> runs;
        // std::launch::async gives each run its own thread. Under the default policy a run may be
        // put off until get(), and the processes would then go one after another.
        for (int i = 0; i < kAccounts; ++i)
            runs.push_back(std::async(std::launch::async, [i] {
                return kestrun_test::run_process(
                    { KESTRUN_DAEMON_BIN, "stop-mirror", "--account", fmt::format("acc{}", i) }, {},
                    std::chrono::seconds(60));
            }));
        // All six runs have ended once this loop is done, so the load below sees the last save.
        for (auto& run : runs) {
            const auto result = run.get();
            EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
            EXPECT_NE(result.out.find("Espelho desativado."), std::string::npos) << result.out;
        }

        const auto loaded = AppConfig::load(*paths);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
        // The count goes first: an account dropped by a save would only shorten the loop below,
        // not fail it.
        ASSERT_EQ(loaded->accounts.size(), std::size_t { kAccounts });
        for (const AccountConfig& account : loaded->accounts) {
            SCOPED_TRACE(account.id);
            // Had two runs read the file before either wrote it, the later save would put the
            // other's account back as enabled.
            EXPECT_FALSE(account.enabled);
            EXPECT_EQ(account.sync_mode, kestrun_core::SyncMode::OnlineOnly);
        }
    }
}

// The service's change over a config.toml that no longer reads keeps the user's file aside; its status
// says where, on every account, until a reload reads a good file again.
TEST_F(ConfigSavesTest, TheStatusSaysWhereAnUnreadableFileWasKept)
{
    const auto paths = kestrun_core::AppPaths::resolve();
    ASSERT_TRUE(paths.has_value());
    AppConfig config;
    auto account = AccountConfig::create(kestrun_core::Provider::GoogleDrive, home() / "GoogleDrive");
    account.id = "acc0";
    config.accounts.push_back(account);
    ASSERT_TRUE(config.save(*paths).has_value());
    auto opened = kestrun_cloud_syncd::SyncService::open();
    ASSERT_TRUE(opened.has_value()) << opened.error().render();
    auto& service = *opened;

    // The table header lacks its second closing bracket, so TOML refuses the file.
    const std::string edit = "[[accounts]\nid = \"acc0\"\n";
    // Written after the service opened, so the service already holds acc0 when the file goes bad;
    // that is how the status below can count two accounts.
    write_file(paths->config_file(), edit);
    ASSERT_TRUE(service.add_account(kestrun_core::Provider::OneDrive, "od").has_value());
    const auto status = nlohmann::json::parse(service.status_json().value());
    ASSERT_EQ(status.at("accounts").size(), 2U);
    // Found by its prefix, as the rest of the name is not known here; an empty string means no
    // file was kept.
    std::string kept;
    for (const auto& entry : fs::directory_iterator(paths->config_dir()))
        if (entry.path().filename().string().starts_with("config.toml.bad-"))
            kept = entry.path().string();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kestrun_test::read_file(kept), edit);
    for (const auto& shown : status.at("accounts")) {
        ASSERT_TRUE(shown.at("last_error").is_string()) << shown.dump();
        EXPECT_NE(shown.at("last_error").get<std::string>().find(kept), std::string::npos) << shown.dump();
    }

    // The test itself never mends config.toml: the reload can read it only because add_account
    // left a good file in its place.
    ASSERT_TRUE(service.reload_config().has_value());
    const auto reloaded = nlohmann::json::parse(service.status_json().value());
    for (const auto& shown : reloaded.at("accounts"))
        EXPECT_TRUE(shown.at("last_error").is_null()) << shown.dump();
}
