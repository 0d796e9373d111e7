// The choice of top-level folders an account mirrors.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dbus/methods.hpp"
#include "dbus/tasks.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace {

    // A JSON array of texts; anything else reads as the empty selection.
    [[nodiscard]] std::vector<std::string> folder_list(const std::string& text)
    {
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        std::vector<std::string> folders;
        if (!parsed.is_array())
            return folders;
        for (const auto& element : parsed) {
            if (!element.is_string())
                return {};
            folders.push_back(element.get<std::string>());
        }
        return folders;
    }

} // namespace

void list_root_folders(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    // The listing itself runs without the service mutex.
    call.reply(SyncService::root_folders_json(call.service(), id));
}

void get_sync_folders(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const auto text = [&] { return call.service()->lock()->get_sync_folders_json(id); }();
    call.reply(text);
}

void set_sync_folders(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const bool sync_all = call.flag_arg(1);
    const auto folders = folder_list(call.text_arg(2));
    bool start_cycle = false;
    const auto stored = [&] {
        auto service = call.service()->lock();
        auto result = service->set_sync_folders(id, sync_all, folders);
        if (result) {
            const auto* account = service->config().account_by_id(id);
            start_cycle = account != nullptr && account->enabled
                && account->sync_mode == kestrun_core::SyncMode::Mirrored;
        }
        return result;
    }();
    if (!stored) {
        call.fail(map_err(stored.error()));
        return;
    }
    call.emit_status();
    if (start_cycle)
        spawn_background_cycle(call.service(), id, "ciclo após pastas");
    call.reply_empty();
}

} // namespace kestrun_cloud_syncd::dbus
