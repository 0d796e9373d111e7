#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/guarded.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/rclone/detect.hpp"
#include "mirror/engine.hpp"
#include "mirror/progress.hpp"

// The mirror engine without the service: what the service lends the engine, held on its own, so that an
// engine test needs no configuration file and none of what opening the service does besides.
namespace mirror_test {

// Paths, configuration, a state connection, the located rclone, last errors, the paused flag (never
// set: a service starts unpaused, and pausing is the service's) and the engine's state, lent the way the
// service lends its own.
class EngineHost {
public:
    EngineHost(kestrun_core::AppPaths paths, kestrun_core::AppConfig config, kestrun_core::AppState state,
        kestrun_core::Result<kestrun_rclone::RcloneBinary> rclone)
        : paths_(std::move(paths))
        , config_(std::move(config))
        , state_(std::move(state))
        , rclone_(std::move(rclone))
    {
    }

    // What ServiceAccess asks for.
    [[nodiscard]] kestrun_cloud_syncd::mirror::EngineContext engine_context()
    {
        return { paths_, config_, state_, rclone_, last_errors_, paused_, engine_ };
    }

    [[nodiscard]] const kestrun_core::AppPaths& paths() const { return paths_; }
    [[nodiscard]] const kestrun_core::AppConfig& config() const { return config_; }
    [[nodiscard]] kestrun_core::AppState& state() { return state_; }
    [[nodiscard]] const kestrun_core::Result<kestrun_rclone::RcloneBinary>& rclone() const { return rclone_; }
    [[nodiscard]] const std::map<std::string, std::string>& last_errors() const { return last_errors_; }
    void set_last_error(const std::string& account_id, std::string message)
    {
        last_errors_.insert_or_assign(account_id, std::move(message));
    }
    [[nodiscard]] const kestrun_cloud_syncd::mirror::SharedProgress& progress() const
    {
        return engine_.progress;
    }
    [[nodiscard]] const kestrun_cloud_syncd::mirror::SharedCycleCancels& cancels() const
    {
        return engine_.cancels;
    }
    [[nodiscard]] const std::set<std::string>& running_cycles() const { return engine_.running_cycles; }

private:
    kestrun_core::AppPaths paths_;
    kestrun_core::AppConfig config_;
    kestrun_core::AppState state_;
    kestrun_core::Result<kestrun_rclone::RcloneBinary> rclone_;
    std::map<std::string, std::string> last_errors_;
    bool paused_ = false;
    kestrun_cloud_syncd::mirror::EngineState engine_;
};

// Behind the same kind of mutex as the service: converts to ServiceAccess as the shared service does.
using SharedEngine = std::shared_ptr<kestrun_core::Guarded<EngineHost, kestrun_core::FairMutex>>;

// The host on the paths the environment names (the sandbox's), with their folders made, the state
// database opened there and rclone located as the configuration says. Nothing is written to the
// configuration file; the engine saves it there when it means a change to last.
[[nodiscard]] inline kestrun_core::Result<SharedEngine> open_engine(kestrun_core::AppConfig config)
{
    auto paths = KR_TRY(kestrun_core::AppPaths::resolve());
    KR_TRY(paths.ensure_dirs());
    auto state = KR_TRY(kestrun_core::AppState::open(paths));
    kestrun_core::Result<kestrun_rclone::RcloneBinary> rclone = kestrun_rclone::find_rclone(config);
    if (!rclone)
        rclone = std::unexpected(kestrun_core::Error(rclone.error()));
    return std::make_shared<kestrun_core::Guarded<EngineHost, kestrun_core::FairMutex>>(
        EngineHost(std::move(paths), std::move(config), std::move(state), std::move(rclone)));
}

// The engine's context with the mutex held, for as long as the value lives: what the engine's locked
// steps are given (`*lend(engine)`).
[[nodiscard]] inline kestrun_cloud_syncd::mirror::EngineLock lend(const SharedEngine& engine)
{
    return kestrun_cloud_syncd::mirror::ServiceAccess(engine).lock();
}

// A mirrored, enabled account of the remote in the folder, labelled "Drive", whole-account, before its
// first download.
[[nodiscard]] inline kestrun_core::AccountConfig mirror_account(
    std::string id, kestrun_core::Provider provider, std::string remote, std::filesystem::path folder)
{
    kestrun_core::AccountConfig account;
    account.id = std::move(id);
    account.provider = provider;
    account.rclone_remote = std::move(remote);
    account.label = "Drive";
    account.mount_path = std::move(folder);
    return account;
}

// A configuration of the given accounts, every other setting at its default.
[[nodiscard]] inline kestrun_core::AppConfig config_of(std::vector<kestrun_core::AccountConfig> accounts)
{
    kestrun_core::AppConfig config;
    config.accounts = std::move(accounts);
    return config;
}

} // namespace mirror_test
