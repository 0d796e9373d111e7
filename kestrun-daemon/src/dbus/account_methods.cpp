// Accounts, the whole status, the configuration file, the purge and the global pause.
#include <fmt/format.h>
#include <optional>
#include <string>

#include "dbus/methods.hpp"
#include "kestrun/core/config.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace {

    // rclone's remote names are short words; the name also becomes a line of config.toml.
    constexpr std::size_t kRemoteNameMax = 255;

    // A remote name that rclone could read as an option, a path or a remote with a path must never
    // reach the configuration: the name later becomes rclone's argument "<name>:".
    [[nodiscard]] std::optional<std::string> remote_name_problem(const std::string& remote)
    {
        if (remote.empty())
            return "nome de remote vazio";
        // Checked before the texts below, which show the name.
        if (remote.size() > kRemoteNameMax)
            return fmt::format("nome de remote longo demais (mais de {} bytes)", kRemoteNameMax);
        if (remote.starts_with('-'))
            return fmt::format("nome de remote inválido (começa com \"-\"): {}", remote);
        if (remote.find(':') != std::string::npos || remote.find('/') != std::string::npos)
            return fmt::format("nome de remote inválido (contém \":\" ou \"/\"): {}", remote);
        return std::nullopt;
    }

    void set_paused(MethodCall& call, bool paused)
    {
        {
            auto service = call.service()->lock();
            service->set_paused(paused);
            // The pause holds even when the event log cannot record it.
            kestrun_core::discard(service->state().log_event(std::nullopt, paused ? "pause" : "resume",
                                      paused ? "sync pausado" : "sync retomado"),
                "kestrun_cloud_syncd::dbus", "falha ao registrar a pausa no histórico");
        }
        call.emit_status();
        call.reply_empty();
    }

} // namespace

void list_accounts(MethodCall& call)
{
    const auto text = [&] { return call.service()->lock()->accounts_json(); }();
    call.reply(text);
}

void add_account(MethodCall& call)
{
    const std::string word = call.text_arg(0);
    const std::string remote = call.text_arg(1);
    const auto provider = kestrun_core::Provider::parse(word);
    if (!provider) {
        call.fail(BusError { kErrorInvalidArgs, fmt::format("provedor inválido: {}", word) });
        return;
    }
    if (const auto problem = remote_name_problem(remote)) {
        call.fail(BusError { kErrorInvalidArgs, *problem });
        return;
    }
    const auto id = [&] { return call.service()->lock()->add_account(*provider, remote); }();
    call.finish_changed(id);
}

void remove_account(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const auto removed = [&] { return call.service()->lock()->remove_account_purge(id, true); }();
    call.finish_changed(removed);
}

void get_status(MethodCall& call)
{
    const auto text = [&] { return call.service()->lock()->status_json(); }();
    call.reply(text);
}

void reload_config(MethodCall& call)
{
    const auto reloaded = [&] { return call.service()->lock()->reload_config(); }();
    call.finish_changed(reloaded);
}

void purge_all_local_data(MethodCall& call)
{
    const auto purged = [&] { return call.service()->lock()->purge_all_local_data(); }();
    call.finish_changed(purged);
}

void pause_sync(MethodCall& call)
{
    set_paused(call, true);
}

void resume_sync(MethodCall& call)
{
    set_paused(call, false);
}

} // namespace kestrun_cloud_syncd::dbus
