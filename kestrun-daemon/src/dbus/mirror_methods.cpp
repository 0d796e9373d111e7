// Mirror control and live progress.
#include <vector>

#include "dbus/methods.hpp"
#include "kestrun/core/status.hpp"

namespace kestrun_cloud_syncd::dbus {

void get_sync_progress(MethodCall& call)
{
    // Only the progress lock: progress stays readable while anything holds the service mutex.
    std::vector<kestrun_core::SyncProgress> records;
    {
        auto map = call.progress()->lock();
        records.reserve(map->size());
        for (const auto& [id, record] : *map)
            records.push_back(record);
    }
    call.reply(kestrun_core::to_json(records, kestrun_core::JsonLayout::Compact));
}

} // namespace kestrun_cloud_syncd::dbus
