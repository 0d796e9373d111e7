// Interim definitions of the mirror engine's conflict list and conflict recording, which the service's
// status and the mirror cycle already call. Each fails plainly, so nothing reports or sets aside
// conflicts that were never looked for; the conflict pages of the mirror engine replace them.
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

kestrun_core::Result<void> SyncService::record_conflict(const std::string& account_id, const std::string& remote,
    const std::string& relative_path, const std::filesystem::path& local_file,
    const std::optional<std::string>& bandwidth_limit)
{
    static_cast<void>(account_id);
    static_cast<void>(remote);
    static_cast<void>(relative_path);
    static_cast<void>(local_file);
    static_cast<void>(bandwidth_limit);
    return std::unexpected(kestrun_core::Error(kMirrorUnavailable));
}

} // namespace kestrun_cloud_syncd
