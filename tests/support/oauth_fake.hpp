#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/python_fake.hpp"

namespace kestrun_test {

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

} // namespace kestrun_test
