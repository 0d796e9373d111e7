// The two operations of the service that only the serve loop uses: the mount health check of every
// tick and the release of every mount at shutdown.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/rclone/mount.hpp"
#include "mount_setup.hpp"
#include "notify.hpp"
#include "service.hpp"

namespace kestrun_cloud_syncd {

namespace log = kestrun_core::log;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::service";
    constexpr const char* kMountDied = "mount process exited unexpectedly";

} // namespace

void SyncService::health_check_mounts()
{
    std::vector<std::string> dead;
    for (auto& [id, handle] : mounts_) {
        // Both tests always run: a process that still runs may have lost its mount, and the reverse.
        const bool running = handle.is_running();
        const bool mounted = kestrun_rclone::is_mountpoint(handle.mount_path());
        if (!running || !mounted)
            dead.push_back(id);
    }
    for (const auto& id : dead) {
        log::warn(kTarget, "mount stale — processo/encontro FUSE inválido", { { "account_id", id } });
        std::uint32_t pid = 0;
        if (auto held = mounts_.find(id); held != mounts_.end()) {
            auto handle = std::move(held->second);
            mounts_.erase(held);
            pid = handle.pid();
            static_cast<void>(std::move(handle).unmount()); // the entry goes whatever the release says
        }
        static_cast<void>(remove_own_mount_row(state_, id, pid));
        const kestrun_core::AccountConfig* account = config_.account_by_id(id);
        notify::mount_stale(account != nullptr ? account->label : id);
        last_errors_.insert_or_assign(id, kMountDied);
    }
}

void SyncService::unmount_all()
{
    std::vector<std::string> ids;
    for (const auto& [id, handle] : mounts_)
        ids.push_back(id);
    for (const auto& id : ids) {
        if (auto released = unmount_account(id); !released)
            log::warn(kTarget, "erro ao desmontar no shutdown",
                { { "account_id", id }, { "error", released.error().message() } });
    }
}

} // namespace kestrun_cloud_syncd
