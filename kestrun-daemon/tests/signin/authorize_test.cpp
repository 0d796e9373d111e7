// `authorize` on the built program with the real `rclone authorize`, a loopback OAuth provider and a
// browser that agrees at once. Every test here uses rclone's fixed sign-in port, so CMake gives them one
// resource lock and they never run at the same time.
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/rclone/config_cmd.hpp"
#include "kestrun/rclone/graph.hpp"
#include "kestrun/rclone/signin.hpp"
#include "support/http_fake.hpp"
#include "support/oauth_fake.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using kestrun_core::Provider;
using kestrun_test::read_file;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Each test starts with an empty rclone config, a browser that agrees by itself and the sign-in
// port free, then runs the built daemon as a child process. The checks read its output and what it
// left behind: config.toml, the rclone config and the event table.
class AuthorizeTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        write_file(rclone_config(), "");
        kestrun_test::install_fake_browser(bin_dir());
        // A sign-in an earlier test left waiting for its browser would hold the port: end it first, but
        // only such leftovers (each test has a network of its own where it can, so there are none).
        ASSERT_TRUE(kestrun_test::sign_in_port_freed(kestrun_rclone::kOAuthPort));
    }

    // Points an rclone backend at the loopback provider through environment options: "DRIVE" sets
    // RCLONE_DRIVE_AUTH_URL and RCLONE_DRIVE_TOKEN_URL. The name must be in capitals, and the call
    // must come before run(), because the child gets its environment when it starts.
    void use_oauth(const kestrun_test::OAuthFake& oauth, const char* backend)
    {
        const std::string prefix = std::string("RCLONE_") + backend;
        set_env(prefix + "_AUTH_URL", oauth.auth_url());
        set_env(prefix + "_TOKEN_URL", oauth.token_url());
    }

    // Callers pass only the words after the program name. A run past 120 seconds is recorded as a
    // failure but still returns its result, so the tests check the exit status themselves.
    kestrun_test::ProcessResult run(std::vector<std::string> words)
    {
        words.insert(words.begin(), KESTRUN_DAEMON_BIN);
        auto result = kestrun_test::run_process(words, {}, std::chrono::seconds(120));
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    [[nodiscard]] kestrun_core::AppPaths paths() const { return *kestrun_core::AppPaths::resolve(); }

    // Reads the file afresh on every call, so it shows what the latest run saved. A failed load is
    // recorded and gives a default config without accounts; the counts asserted by callers then
    // stop the test before an index is used.
    kestrun_core::AppConfig config()
    {
        auto loaded = kestrun_core::AppConfig::load(paths());
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : kestrun_core::AppConfig {};
    }

    // Gives one line per row in id order, with "-" where the account is null, for example
    // "-|authorize|remote kestrun-gdrive". The sqlite3 tool fails on a missing table, so an empty
    // text with exit status 0 means that the table exists and has no rows.
    std::string events()
    {
        const auto listed = kestrun_test::run_process({ "sqlite3", paths().state_file().string(),
            "SELECT ifnull(account_id,'-')||'|'||kind||'|'||message FROM sync_events ORDER BY id" });
        EXPECT_EQ(listed.exit_status, 0) << listed.err;
        return listed.out;
    }

    void expect_no_secret_shown(const kestrun_test::ProcessResult& result)
    {
        for (const char* secret : kestrun_test::kFakeTokenSecrets) {
            EXPECT_FALSE(contains(result.out, secret)) << result.out;
            EXPECT_FALSE(contains(result.err, secret)) << result.err;
        }
    }
};

} // namespace

TEST_F(AuthorizeTest, GoogleSignInSavesTheAccountAndARepeatUpdatesIt)
{
    // The false lets the provider grant the sign-in; RefusedSignInSavesNothing passes true.
    kestrun_test::OAuthFake oauth(kestrun_test::kFakeGoogleToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "DRIVE");

    const auto first = run({ "authorize", "--provider", "google" });
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    expect_no_secret_shown(first);
    EXPECT_TRUE(first.out.ends_with("Remote `kestrun-gdrive` pronto.\n")) << first.out;
    EXPECT_TRUE(contains(
        first.out, " INFO kestrun_cloud_syncd: conta salva em config.toml remote=\"kestrun-gdrive\"\n"))
        << first.out;
    EXPECT_TRUE(contains(read_file(rclone_config()), "[kestrun-gdrive]\ntype = drive\n"));

    auto saved = config();
    ASSERT_EQ(saved.accounts.size(), 1U);
    // A copy of the account as first saved: its id is compared after the second sign-in, when
    // `saved` has been edited and the file rewritten.
    const auto account = saved.accounts[0];
    EXPECT_EQ(account.provider, Provider::GoogleDrive);
    EXPECT_EQ(account.rclone_remote, "kestrun-gdrive");
    EXPECT_EQ(account.label, "Google Drive");
    EXPECT_EQ(account.mount_path, paths().google_drive_mount());
    EXPECT_FALSE(account.enabled);
    EXPECT_EQ(events(), "-|authorize|remote kestrun-gdrive\n");

    // The user switched the account on and renamed it; signing in again keeps the account and its
    // switch, and puts back the provider's name and folder.
    saved.accounts[0].enabled = true;
    saved.accounts[0].label = "Trabalho";
    saved.accounts[0].mount_path = home() / "elsewhere";
    ASSERT_TRUE(saved.save(paths()).has_value());
    // "gdrive" names the same provider as "google" and leads to the same remote, so the run
    // updates the saved account instead of adding one.
    const auto second = run({ "authorize", "--provider", "gdrive" });
    ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
    const auto again = config();
    ASSERT_EQ(again.accounts.size(), 1U);
    EXPECT_EQ(again.accounts[0].id, account.id);
    EXPECT_TRUE(again.accounts[0].enabled);
    EXPECT_EQ(again.accounts[0].label, "Google Drive");
    EXPECT_EQ(again.accounts[0].mount_path, paths().google_drive_mount());
    EXPECT_EQ(events(), "-|authorize|remote kestrun-gdrive\n-|authorize|remote kestrun-gdrive\n");
}

// The sign-in takes as long as the user does; what others saved meanwhile (the account switched off,
// another interval) is kept, and only the signed-in account is written.
TEST_F(AuthorizeTest, ChangesSavedDuringTheSignInAreKept)
{
    kestrun_test::OAuthFake oauth(kestrun_test::kFakeGoogleToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "DRIVE");
    kestrun_core::AppConfig before;
    auto other = kestrun_core::AccountConfig::create(Provider::OneDrive, home() / "OneDrive");
    other.rclone_remote = "other";
    other.enabled = true;
    before.accounts.push_back(other);
    before.mirror_interval_secs = 120;
    ASSERT_TRUE(before.save(paths()).has_value());

    // The browser is where the user is while the command waits: the file changes there.
    const fs::path file = paths().config_file();
    // Replaces the browser from SetUp. The script edits the config first and opens the URL after,
    // because the request lets the sign-in finish and the command save. The edits are plain text
    // replacements, so they depend on the exact spelling "enabled = true" and
    // "mirror_interval_secs = 120" in the saved file; with another spelling they change nothing
    // and the checks below fail.
    write_file(bin_dir() / "xdg-open",
        "#!/usr/bin/python3\n"
        "import sys, urllib.request\n"
        "path = '"
            + file.string()
            + "'\n"
              "text = open(path).read().replace('enabled = true', 'enabled = false')\n"
              "text = text.replace('mirror_interval_secs = 120', 'mirror_interval_secs = 900')\n"
              "open(path, 'w').write(text)\n"
              "urllib.request.urlopen(sys.argv[1], timeout=30).read()\n");
    fs::permissions(bin_dir() / "xdg-open", fs::perms::owner_all);

    const auto signed_in = run({ "authorize", "--provider", "google" });
    ASSERT_EQ(signed_in.exit_status, 0) << signed_in.out << signed_in.err;
    const auto after = config();
    // A command that wrote back the config as it was before the sign-in would bring back 120 here
    // and enabled = true on the other account.
    EXPECT_EQ(after.mirror_interval_secs, 900U);
    ASSERT_EQ(after.accounts.size(), 2U);
    EXPECT_EQ(after.accounts[0].id, other.id);
    EXPECT_FALSE(after.accounts[0].enabled);
    EXPECT_EQ(after.accounts[1].rclone_remote, "kestrun-gdrive");
}

TEST_F(AuthorizeTest, OneDriveWithAChosenNameAndWithout)
{
    kestrun_test::OAuthFake oauth(kestrun_test::kFakeMicrosoftToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "ONEDRIVE");
    // A OneDrive sign-in also looks up the user's drive, so one fake Graph route answers with id
    // d-1 and type personal.
    kestrun_test::HttpFake graph({ kestrun_test::HttpFake::Route::answer(
                                     "/v1.0/me/drive", 200, R"({"id":"d-1","driveType":"personal"})") },
        root() / "graph");
    ASSERT_TRUE(graph.started());
    set_env(kestrun_rclone::kGraphUrlVariable, graph.base_url());

    const auto plain = run({ "authorize", "--provider", "onedrive_personal" });
    ASSERT_EQ(plain.exit_status, 0) << plain.out << plain.err;
    EXPECT_TRUE(plain.out.ends_with("Remote `kestrun-onedrive` pronto.\n")) << plain.out;
    // Same provider but another remote name, so a second account is added; a repeat under the same
    // remote name updates the account, as the Google test shows.
    const auto named = run({ "authorize", "--provider", "onedrive", "--name", "od-work" });
    ASSERT_EQ(named.exit_status, 0) << named.out << named.err;
    EXPECT_TRUE(named.out.ends_with("Remote `od-work` pronto.\n")) << named.out;

    const auto saved = config();
    ASSERT_EQ(saved.accounts.size(), 2U);
    for (const auto& account : saved.accounts) {
        SCOPED_TRACE(account.rclone_remote);
        EXPECT_EQ(account.provider, Provider::OneDrive);
        // The folder follows the provider and not the remote name, so both accounts carry the same
        // one.
        EXPECT_EQ(account.mount_path, paths().onedrive_mount());
    }
    EXPECT_EQ(saved.accounts[0].rclone_remote, "kestrun-onedrive");
    EXPECT_EQ(saved.accounts[1].rclone_remote, "od-work");
    const std::string written = read_file(rclone_config());
    EXPECT_TRUE(contains(written, "[kestrun-onedrive]\ntype = onedrive\n")) << written;
    EXPECT_TRUE(contains(written, "[od-work]\ntype = onedrive\n")) << written;
}

TEST_F(AuthorizeTest, RefusedSignInSavesNothing)
{
    kestrun_test::OAuthFake oauth(kestrun_test::kFakeGoogleToken, true, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "DRIVE");
    const auto result = run({ "authorize", "--provider", "drive" });
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_FALSE(contains(result.out, "pronto")) << result.out;
    EXPECT_FALSE(fs::exists(paths().config_file()));
    // The query itself must still succeed, so the event table has to exist even though the refused
    // sign-in added no row.
    EXPECT_EQ(events(), "");
}

TEST_F(AuthorizeTest, UnknownProviderRunsNoRclone)
{
    // Provider words are matched by case: "drive" is accepted in the test above, "Drive" is not.
    // The error repeats the word as typed.
    for (const char* word : { "Drive", "dropbox", "" }) {
        SCOPED_TRACE(word);
        const auto result = run({ "authorize", "--provider", word });
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, std::string("Error: provedor inválido: ") + word + "\n");
    }
    // The word is turned down before rclone is started for anything, so the call record stays
    // empty.
    EXPECT_TRUE(recorded_calls().empty());
    EXPECT_FALSE(fs::exists(paths().config_file()));
}
