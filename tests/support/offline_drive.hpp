#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/oauth_fake.hpp"

namespace kestrun_test {

// A Google Drive account that needs no network, for tests of the whole product: the sign-in runs the
// real `rclone authorize` against a loopback OAuth provider with a browser that agrees at once, and
// the service's other rclone commands see the signed-in remote as an alias of a local folder, the
// "cloud". It installs `rclone` and `xdg-open` stand-ins into `bin_dir` (first on PATH); the test sets
// RCLONE_DRIVE_AUTH_URL and RCLONE_DRIVE_TOKEN_URL to the addresses below for the programs it starts.
class OfflineDrive {
public:
    OfflineDrive(const std::filesystem::path& bin_dir, const std::filesystem::path& cloud,
        const std::filesystem::path& work_dir);

    [[nodiscard]] bool ready() const { return oauth_ && oauth_->started() && !real_rclone_.empty(); }
    [[nodiscard]] const std::filesystem::path& real_rclone() const { return real_rclone_; }
    [[nodiscard]] std::string auth_url() const { return oauth_->auth_url(); }
    [[nodiscard]] std::string token_url() const { return oauth_->token_url(); }
    // Makes each `rclone copy` (the initial download) wait this long first, so that it can be watched.
    void delay_copies(int seconds) const;

private:
    std::unique_ptr<OAuthFake> oauth_;
    std::filesystem::path real_rclone_;
    std::filesystem::path delay_file_;
};

} // namespace kestrun_test
