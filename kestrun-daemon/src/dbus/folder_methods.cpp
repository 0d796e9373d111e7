// The choice of top-level folders an account mirrors.
#include <expected>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dbus/methods.hpp"
#include "dbus/tasks.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace {

    // The longest file name, in bytes, that Linux file systems and the clouds take.
    constexpr std::size_t kNameMax = 255;

    [[nodiscard]] std::unexpected<BusError> refuse(std::string message)
    {
        return std::unexpected(BusError { kErrorInvalidArgs, std::move(message) });
    }

    // Why the text is not one top-level folder's name; none when it is.
    [[nodiscard]] std::optional<std::string> folder_name_problem(const std::string& name)
    {
        // Stored in its normal form (white space around it dropped), which must still name a folder.
        const std::string normal = kestrun_core::normalize_remote_path(name);
        if (normal.empty() && name.find_first_of("/\\") == std::string::npos)
            return "nome de pasta vazio em folders_json";
        if (name.size() > kNameMax)
            return fmt::format("nome de pasta longo demais em folders_json (mais de {} bytes)", kNameMax);
        if (name.find('\0') != std::string::npos)
            return "nome de pasta inválido em folders_json (contém NUL)";
        // A backslash is read as a separator when the name is stored.
        if (name.find_first_of("/\\") != std::string::npos)
            return fmt::format("nome de pasta inválido em folders_json (só pastas do topo, sem \"/\"): {}",
                kestrun_core::quote_text(name));
        if (normal == "." || normal == "..")
            return fmt::format("nome de pasta inválido em folders_json: {}", kestrun_core::quote_text(name));
        return std::nullopt;
    }

    // The selection as a list of top-level folder names: a JSON array of texts and nothing else.
    [[nodiscard]] std::expected<std::vector<std::string>, BusError> folder_list(const std::string& text)
    {
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_array())
            return refuse("folders_json inválido: esperado um array JSON de nomes de pasta");
        std::vector<std::string> folders;
        for (const auto& element : parsed) {
            if (!element.is_string())
                return refuse("folders_json inválido: esperado um array JSON de nomes de pasta");
            auto name = element.get<std::string>();
            if (auto problem = folder_name_problem(name))
                return refuse(std::move(*problem));
            folders.push_back(std::move(name));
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
    // Checked whole before anything is taken or changed: a wrong selection leaves the stored one.
    const auto folders = folder_list(call.text_arg(2));
    if (!folders) {
        call.fail(folders.error());
        return;
    }
    // The service mutex is let go while the rows outside the new selection leave.
    const auto stored = SyncService::set_sync_folders_shared(call.service(), id, sync_all, *folders);
    if (!stored) {
        call.fail(map_err(stored.error()));
        return;
    }
    const bool start_cycle = [&] {
        auto service = call.service()->lock();
        const auto* account = service->config().account_by_id(id);
        return account != nullptr && account->enabled
            && account->sync_mode == kestrun_core::SyncMode::Mirrored;
    }();
    call.emit_status();
    if (start_cycle)
        spawn_background_cycle(call.service(), id, "ciclo após pastas");
    call.reply_empty();
}

} // namespace kestrun_cloud_syncd::dbus
