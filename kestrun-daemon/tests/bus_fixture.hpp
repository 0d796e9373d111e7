/*
 * Gives each test a private session bus, config and state paths inside a sandbox, and helpers to
 * start the service, call it and query its database. SetUp starts the bus and exports its address,
 * which services started later pick up; a test then writes a config, starts the service and calls
 * it through address(). TearDown goes the other way: it drops the services while their bus still
 * exists, unmounts the account folders, then drops the bus.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "kestrun/rclone/mount.hpp"
#include "support/background.hpp"
#include "support/bus_call.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/rclone_remote.hpp"

// The built service on a private session bus, in a sandbox with a local folder standing in for the cloud.
namespace kestrun_bus_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kGoogleId = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kOneDriveId = "22222222-2222-4222-8222-222222222222";

struct AccountRow {
    std::string id;
    std::string provider;
    std::string remote;
    std::string label;
    fs::path mount_path;
    std::string sync_mode;
    bool enabled;
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline bool fuse_available()
{
    return fs::exists("/dev/fuse") && (fs::exists("/usr/bin/fusermount3") || fs::exists("/bin/fusermount3"));
}

class BusTest : public kestrun_test::RcloneRemoteTest {
protected:
    void SetUp() override
    {
        // The base class goes first, since the settings below are made on top of the sandbox it
        // prepares. They are in place before a service starts, as a running process would not see
        // a later change.
        RcloneRemoteTest::SetUp();
        set_env("NO_COLOR", "1");
        set_env("QUILLMERE_LOG", "info");
        start_bus();
    }

    void TearDown() override
    {
        // Printed while services_ still holds the processes; after the clear below there would be
        // nothing left to ask.
        if (HasFailure())
            for (std::size_t i = 0; i < services_.size(); ++i)
                std::cerr << "--- service " << i << " stdout ---\n"
                          << services_[i]->out() << "--- service " << i << " stderr ---\n"
                          << services_[i]->err();
        services_.clear();
        // Nothing of a failed test may stay mounted.
        for (const fs::path& folder : { home() / "GoogleDrive", home() / "OneDrive" }) {
            kestrun_rclone::kill_stale_rclone_mount(folder);
            kestrun_rclone::unmount_path(folder);
        }
        bus_.reset();
        RcloneRemoteTest::TearDown();
    }

    // A new private bus, used by every later service and call.
    void start_bus(std::vector<std::string> program = {})
    {
        // The old bus goes before the new one is made, so two bus objects never exist side by
        // side; the assignment alone would build the second before destroying the first.
        bus_.reset();
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>(std::move(program));
        ASSERT_TRUE(bus_->started());
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    }

    [[nodiscard]] const std::string& address() const { return bus_->address(); }
    [[nodiscard]] fs::path config_file() const
    {
        return config_home() / "kestrun-cloud-sync" / "config.toml";
    }
    [[nodiscard]] fs::path state_file() const { return data_home() / "kestrun-cloud-sync" / "state.db"; }

    void write_config(const std::vector<AccountRow>& accounts, const std::string& globals = "")
    {
        // globals must come first: in TOML a key written after an accounts header belongs to that
        // account. Values go between quotes unescaped, so they may hold no quote or backslash.
        std::string text = globals;
        for (const auto& account : accounts)
            text += fmt::format("\n[[accounts]]\nid = \"{}\"\nprovider = \"{}\"\nrclone_remote = \"{}\"\n"
                                "label = \"{}\"\nmount_path = \"{}\"\nsync_mode = \"{}\"\nenabled = {}\n",
                account.id, account.provider, account.remote, account.label, account.mount_path.string(),
                account.sync_mode, account.enabled ? "true" : "false");
        write_file(config_file(), text);
    }

    [[nodiscard]] AccountRow google(bool enabled = true) const
    {
        return { kGoogleId, "google_drive", kRemote, "Google Drive", home() / "GoogleDrive", "mirrored",
            enabled };
    }

    // Starts `kestrun-cloud-syncd serve` with the test's environment; its output goes to two files.
    kestrun_test::BackgroundProcess& start_service()
    {
        // The number is the count so far: the first service writes service-0.out and
        // service-0.err, a second one service-1, and both outputs are kept.
        const std::string name = fmt::format("service-{}", services_.size());
        services_.push_back(std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { KESTRUN_DAEMON_BIN, "serve" }, root() / (name + ".out"),
            root() / (name + ".err")));
        EXPECT_TRUE(services_.back()->started());
        // The reference stays valid when more services are added, because the vector moves its
        // unique_ptrs and not the processes.
        return *services_.back();
    }

    // Starts the service and waits for its answer to GetStatus.
    kestrun_test::BackgroundProcess& start_ready_service()
    {
        auto& service = start_service();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void; the service is
        // returned even when it never answered.
        EXPECT_TRUE(kestrun_test::wait_until_service_answers(address())) << service.out() << service.err();
        return service;
    }

    kestrun_test::BusReply call(const std::string& method, const std::vector<std::string>& arguments = {})
    {
        return kestrun_test::gdbus_call(address(), method, arguments);
    }

    // Runs a call that must succeed and gives its text.
    std::string call_ok(const std::string& method, const std::vector<std::string>& arguments = {})
    {
        const auto reply = call(method, arguments);
        EXPECT_TRUE(reply.ok) << method << ": " << reply.raw;
        return reply.text;
    }

    // One value from state.db through the sqlite3 tool.
    [[nodiscard]] std::string sql(const std::string& query) const
    {
        const auto result = kestrun_test::run_process({ "sqlite3", state_file().string(), query }, {}, 30s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        std::string out = result.out;
        // sqlite3 ends its output with a newline; dropping it lets a test compare a single value
        // such as "2" directly. Several rows keep the newlines between them.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::unique_ptr<kestrun_test::PrivateSessionBus> bus_;
    std::vector<std::unique_ptr<kestrun_test::BackgroundProcess>> services_;
};

} // namespace kestrun_bus_test
