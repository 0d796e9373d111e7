// Interim definitions of the mirror engine's conflict list and cycle, which the service's status and the bus
// already call. Each fails plainly, so nothing reports conflicts or a cycle that never happened; the mirror
// engine replaces them.
#include "service.hpp"

namespace kestrun_cloud_syncd {

namespace {

    constexpr const char* kMirrorUnavailable = "motor de espelho ainda não disponível nesta versão";

} // namespace

kestrun_core::Result<std::vector<kestrun_core::ConflictDto>> SyncService::conflict_dtos(bool only_open) const
{
    static_cast<void>(only_open);
    return std::unexpected(kestrun_core::Error(kMirrorUnavailable));
}

kestrun_core::Result<void> run_mirror_cycle_shared(
    const SharedService& service, const std::string& account_id)
{
    static_cast<void>(service);
    static_cast<void>(account_id);
    return std::unexpected(kestrun_core::Error(kMirrorUnavailable));
}

} // namespace kestrun_cloud_syncd
