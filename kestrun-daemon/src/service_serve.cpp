// The two operations of the service that only the serve loop uses: the mount health check of every
// tick and the release of every mount at shutdown.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/rclone/mount.hpp"
#include "mount_setup.hpp"
#include "notify.hpp"
#include "service.hpp"

namespace kestrun_cloud_syncd {

namespace log = kestrun_core::log;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::service";
    constexpr const char* kMountDied = "mount process exited unexpectedly";

    // A stopped rclone answers nothing: every look at its folder would wait for it.
    [[nodiscard]] bool server_stopped(std::uint32_t pid)
    {
        if (pid == 0)
            return false;
        const auto stat = kestrun_core::proc::stat_of(kestrun_core::proc::dir_of(static_cast<pid_t>(pid)));
        return stat && (stat->state == 'T' || stat->state == 't');
    }

} // namespace

void SyncService::health_check_mounts()
{
    std::vector<std::string> dead;
    for (auto& [id, handle] : mounts_) {
        // Both tests always run: a process that still runs may have lost its mount, and the reverse.
        // Neither looks at the folder (the mount table and the process's state are read in this
        // process), so a mount that does not answer holds neither the tick nor the service mutex.
        const bool running = handle.is_running();
        const bool mounted
            = kestrun_rclone::in_mount_table(handle.mount_path()) && !server_stopped(handle.pid());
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
            // The entry goes whatever the release says.
            kestrun_core::discard(std::move(handle).unmount(), kTarget, "falha ao desmontar o mount morto");
        }
        kestrun_core::discard(
            remove_own_mount_row(state_, id, pid), kTarget, "falha ao apagar o registro do mount morto");
        const kestrun_core::AccountConfig* account = config_.account_by_id(id);
        notify::mount_stale(account != nullptr ? account->label : id);
        last_errors_.insert_or_assign(id, kMountDied);
    }
}

void SyncService::unmount_all()
{
    std::vector<std::string> ids;
    ids.reserve(mounts_.size());
    for (const auto& [id, handle] : mounts_)
        ids.push_back(id);
    for (const auto& id : ids) {
        if (auto released = unmount_account(id); !released)
            log::warn(kTarget, "erro ao desmontar no shutdown",
                { { "account_id", id }, { "error", released.error().message() } });
    }
}

} // namespace kestrun_cloud_syncd
