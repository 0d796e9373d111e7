// The sign-in job with the real service program's `authorize` (real `rclone authorize`, a loopback
// OAuth provider and a browser that agrees at once) and the fake service on a private bus. rclone's
// sign-in port is fixed, so CMake gives these tests the same lock as the other sign-in tests.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "pages/accounts_jobs.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_service.hpp"
#include "support/oauth_fake.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using kestrun_cloud_sync::ClientSlot;
using kestrun_test::read_file;
using testing::HasSubstr;

namespace {

std::string account(const char* id, const char* provider)
{
    return fmt::format(R"({{"id":"{}","label":"L","provider":"{}","remote":"r","mount_path":"/m",)"
                       R"("sync_mode":"mirrored","enabled":false,"mounted":false}})",
        id, provider);
}

class SignInJobTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        RcloneRemoteTest::SetUp();
        write_file(rclone_config(), "");
        kestrun_test::install_fake_browser(bin_dir());
        // The real service program stands where the desktop program looks for it.
        set_env("QUILLMERE_DIR", kestrun_test::bundle_with_service(root(), KESTRUN_DAEMON_BIN).string());
        set_env("RCLONE_PATH", std::nullopt);
    }

    void serve(const std::string& accounts_reply)
    {
        const nlohmann::json script
            = { { "members", { { "ListAccounts", { { "reply", accounts_reply } } } } } };
        fake_ = std::make_unique<kestrun_test::FakeService>(root() / "fake", script.dump());
        ASSERT_TRUE(fake_->started());
        set_env("DBUS_SESSION_BUS_ADDRESS", fake_->address());
    }

    // A loopback Google sign-in page for rclone, which agrees at once or refuses.
    void use_google_sign_in(bool refuse)
    {
        oauth_ = std::make_unique<kestrun_test::OAuthFake>(
            kestrun_test::kFakeGoogleToken, refuse, root() / "oauth");
        ASSERT_TRUE(oauth_->started());
        set_env("RCLONE_DRIVE_AUTH_URL", oauth_->auth_url());
        set_env("RCLONE_DRIVE_TOKEN_URL", oauth_->token_url());
    }

    std::unique_ptr<kestrun_test::FakeService> fake_;
    std::unique_ptr<kestrun_test::OAuthFake> oauth_;
};

} // namespace

TEST_F(SignInJobTest, SignInAuthorizesReloadsAndPicksTheProvidersFirstAccount)
{
    use_google_sign_in(false);
    ASSERT_FALSE(HasFatalFailure());
    serve("[" + account("o1", "onedrive") + "," + account("g1", "google_drive") + ","
        + account("g2", "google_drive") + "]");
    const ClientSlot slot;

    const auto result = kestrun_cloud_sync::sign_in("google_drive", slot);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->account_id, "g1");
    EXPECT_EQ(slot.current(), result->client);

    // The child saved the account; the running service was then told to read it, and asked for the list.
    const auto config = kestrun_core::AppConfig::load(*kestrun_core::AppPaths::resolve());
    ASSERT_TRUE(config);
    ASSERT_EQ(config->accounts.size(), 1U);
    EXPECT_EQ(config->accounts[0].rclone_remote, "kestrun-gdrive");
    EXPECT_THAT(read_file(rclone_config()), HasSubstr("[kestrun-gdrive]\ntype = drive\n"));
    EXPECT_EQ(fake_->calls(),
        (std::vector<std::string> { R"({"args":[],"member":"GetStatus"})",
            R"({"args":[],"member":"GetStatus"})", R"({"args":[],"member":"ReloadConfig"})",
            R"({"args":[],"member":"ListAccounts"})" }));
}

TEST_F(SignInJobTest, AnUnreadableAccountListStillReplacesTheSlot)
{
    use_google_sign_in(false);
    ASSERT_FALSE(HasFatalFailure());
    serve("{}");
    const ClientSlot slot;

    const auto result = kestrun_cloud_sync::sign_in("google_drive", slot);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->account_id, std::nullopt);
    ASSERT_TRUE(slot.current());
    EXPECT_EQ(slot.current(), result->client);
}

TEST_F(SignInJobTest, ARefusedSignInLeavesTheSlotAlone)
{
    use_google_sign_in(true);
    ASSERT_FALSE(HasFatalFailure());
    serve("[]");
    const ClientSlot slot;

    const auto result = kestrun_cloud_sync::sign_in("google_drive", slot);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("Não concluiu o login. "));
    EXPECT_THAT(result.error().message(),
        testing::EndsWith("Confirme que o navegador abriu e que você autorizou a conta."));
    EXPECT_THAT(result.error().message(), testing::Not(HasSubstr("secret")));
    EXPECT_EQ(slot.current(), nullptr);
    EXPECT_TRUE(fake_->calls().empty());
}
