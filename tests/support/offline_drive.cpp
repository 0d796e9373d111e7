#include "support/offline_drive.hpp"

#include <fstream>

#include "support/process.hpp"

namespace fs = std::filesystem;

namespace kestrun_test {

namespace {

    constexpr const char* kToken = R"({"access_token":"AT-offline","token_type":"Bearer",)"
                                   R"("refresh_token":"RT-offline","expires_in":3600})";

    // Sign-in and configuration commands work on the user's rclone configuration; every other command
    // reads a configuration where the account's remote is an alias of the cloud folder.
    constexpr const char* kWrapper = R"sh(#!/bin/sh
case "$1" in
    authorize|config|version) exec "{real}" "$@" ;;
    copy) if [ -s "{delay}" ]; then sleep "$(cat "{delay}")"; fi ;;
esac
RCLONE_CONFIG="{alias}" exec "{real}" "$@"
)sh";

    void replace_all(std::string& text, const std::string& from, const std::string& to)
    {
        // The search resumes after the inserted text, so a replacement that contains `from` is not
        // expanded again.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }

} // namespace

OfflineDrive::OfflineDrive(const fs::path& bin_dir, const fs::path& cloud, const fs::path& work_dir)
    : delay_file_(work_dir / "copy-delay")
{
    fs::create_directories(work_dir);
    fs::create_directories(cloud);
    const auto which = run_process({ "which", "rclone" }, {}, std::chrono::seconds(10));
    const std::string found = which.out.substr(0, which.out.find('\n'));
    // An rclone found in bin_dir may be a wrapper from an earlier setup, which would end up
    // running itself, so the system path is taken instead.
    real_rclone_ = found.empty() || fs::path(found).parent_path() == bin_dir ? fs::path("/usr/bin/rclone")
                                                                             : fs::path(found);
    if (!fs::exists(real_rclone_)) {
        // oauth_ stays null on this path, so ready() is false and the address getters must not be
        // called.
        real_rclone_.clear();
        return;
    }

    const fs::path alias = work_dir / "cloud-alias.conf";
    std::ofstream(alias, std::ios::trunc)
        << "[kestrun-gdrive]\ntype = alias\nremote = " << cloud.string() << "\n";
    std::string script = kWrapper;
    replace_all(script, "{real}", real_rclone_.string());
    replace_all(script, "{alias}", alias.string());
    replace_all(script, "{delay}", delay_file_.string());
    fs::create_directories(bin_dir);
    std::ofstream(bin_dir / "rclone", std::ios::trunc) << script;
    fs::permissions(bin_dir / "rclone", fs::perms::owner_all);
    install_fake_browser(bin_dir);

    oauth_ = std::make_unique<OAuthFake>(kToken, false, work_dir / "oauth");
}

void OfflineDrive::delay_copies(int seconds) const
{
    std::ofstream(delay_file_, std::ios::trunc) << seconds;
}

} // namespace kestrun_test
