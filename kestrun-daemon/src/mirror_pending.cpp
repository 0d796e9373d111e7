// Interim definitions of the mirror engine's operations that the service already calls. Each one fails
// plainly, so nothing reports a mirror that was never made; the mirror engine replaces this file.
#include "service.hpp"

namespace kestrun_cloud_syncd {

namespace {

    constexpr const char* kMirrorUnavailable = "motor de espelho ainda não disponível nesta versão";

} // namespace

kestrun_core::Result<void> SyncService::prepare_mirror(const std::string& account_id)
{
    static_cast<void>(account_id);
    return std::unexpected(kestrun_core::Error(kMirrorUnavailable));
}

kestrun_core::Result<std::vector<kestrun_core::ConflictDto>> SyncService::conflict_dtos(bool only_open) const
{
    static_cast<void>(only_open);
    return std::unexpected(kestrun_core::Error(kMirrorUnavailable));
}

} // namespace kestrun_cloud_syncd
