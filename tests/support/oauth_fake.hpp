#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "kestrun/core/raii.hpp"
#include "support/python_fake.hpp"

namespace kestrun_test {

// Token answers for the fake to hand out, and the secrets in them, which no output or log may show.
inline const std::string kFakeGoogleToken = R"({"access_token":"AT-google-secret","token_type":"Bearer",)"
                                            R"("refresh_token":"RT-google-secret","expires_in":3600})";
inline const std::string kFakeMicrosoftToken = R"({"access_token":"AT-ms-secret","token_type":"Bearer",)"
                                               R"("refresh_token":"RT-ms-secret","expires_in":3600})";
inline constexpr std::array<const char*, 4> kFakeTokenSecrets { "AT-google-secret", "RT-google-secret",
    "AT-ms-secret", "RT-ms-secret" };

// A loopback OAuth provider (tests/support/oauth_fake.py under /usr/bin/python3) on a port the system
// chose: its sign-in page agrees at once, or refuses, and its token address hands out `token_json`.
// Stopped and reaped when destroyed.
class OAuthFake {
public:
    OAuthFake(const std::string& token_json, bool refuse, const std::filesystem::path& work_dir);
    OAuthFake(const OAuthFake&) = delete;
    OAuthFake& operator=(const OAuthFake&) = delete;

    [[nodiscard]] bool started() const { return server_ && server_->port() != 0; }
    [[nodiscard]] std::string auth_url() const;
    [[nodiscard]] std::string token_url() const;
    // "GET /auth", "POST /token": the requests received so far, oldest first.
    [[nodiscard]] std::vector<std::string> requests() const;

private:
    std::unique_ptr<PythonFake> server_;
    std::filesystem::path log_path_;
};

// Writes an `xdg-open` into `bin_dir` that plays the user's browser: it follows the address it is
// given (redirects included) and records it in `bin_dir`/xdg-open.log.
void install_fake_browser(const std::filesystem::path& bin_dir);

// A socket bound (and, when asked, listening) on the loopback port, or an invalid one when it is taken.
[[nodiscard]] kestrun_core::UniqueFd hold_loopback_port(std::uint16_t port, bool listen);
[[nodiscard]] bool loopback_port_free(std::uint16_t port);

// Ends the sign-ins earlier tests left waiting for their browser (only those: see end_left_sign_ins),
// then waits for rclone's sign-in port to be free; a failure names what holds it.
[[nodiscard]] ::testing::AssertionResult sign_in_port_freed(std::uint16_t port);

} // namespace kestrun_test
