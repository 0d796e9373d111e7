// Interim definition of the mirror cycle, which the serve loop already calls. It fails plainly, so
// nothing reports a synchronisation that never ran; the mirror engine replaces it.
#include "service.hpp"

namespace kestrun_cloud_syncd {

namespace {

    constexpr const char* kMirrorUnavailable = "motor de espelho ainda não disponível nesta versão";

} // namespace

kestrun_core::Result<void> run_mirror_cycle_shared(
    const SharedService& service, const std::string& account_id)
{
    static_cast<void>(service);
    static_cast<void>(account_id);
    return std::unexpected(kestrun_core::Error(kMirrorUnavailable));
}

} // namespace kestrun_cloud_syncd
