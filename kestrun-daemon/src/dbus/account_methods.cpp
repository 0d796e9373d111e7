// Accounts, the whole status, the configuration file, the purge and the global pause.
#include <condition_variable>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dbus/methods.hpp"
#include "kestrun/core/config.hpp"
#include "kestrun/rclone/rules.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace {

    // Status texts built for GetStatus. A call may answer with any text whose building began after the
    // call arrived, so calls that pile up while one text is built share the next one instead of each
    // taking the service mutex for a text of its own.
    class StatusShare {
    public:
        kestrun_core::Result<std::string> text(const SharedService& service)
        {
            std::unique_lock lock(mutex_);
            const std::uint64_t wanted = started_ + 1;
            while (finished_ < wanted) {
                if (building_) {
                    built_.wait(lock);
                    continue;
                }
                building_ = true;
                const std::uint64_t round = ++started_;
                lock.unlock();
                auto text = service->lock()->status_json();
                lock.lock();
                last_ = std::move(text);
                finished_ = round;
                building_ = false;
                built_.notify_all();
            }
            return last_;
        }

    private:
        std::mutex mutex_;
        std::condition_variable built_;
        std::uint64_t started_ = 0;
        std::uint64_t finished_ = 0;
        bool building_ = false;
        kestrun_core::Result<std::string> last_ = std::string();
    };

    kestrun_core::Result<std::string> shared_status_text(const SharedService& service)
    {
        // One per service: a test process may run several.
        static std::mutex shares_mutex;
        static std::map<const void*, std::weak_ptr<StatusShare>> shares;
        std::shared_ptr<StatusShare> share;
        {
            const std::lock_guard guard(shares_mutex);
            auto& slot = shares[service.get()];
            share = slot.lock();
            if (!share) {
                share = std::make_shared<StatusShare>();
                slot = share;
            }
        }
        return share->text(service);
    }

    void set_paused(MethodCall& call, bool paused)
    {
        {
            auto service = call.service()->lock();
            service->set_paused(paused);
            // What the pause itself made fail ends with it: the cards stop saying "sync pausado" at once
            // instead of at the next cycle. Other errors stay until a cycle clears them.
            if (!paused) {
                std::vector<std::string> ended;
                for (const auto& [account_id, message] : service->last_errors()) {
                    if (message.starts_with("sync pausado"))
                        ended.push_back(account_id);
                }
                for (const auto& account_id : ended)
                    service->clear_last_error(account_id);
            }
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
    // Refused before it reaches the configuration.
    if (const auto checked = kestrun_rclone::check_stored_remote_name(remote); !checked) {
        call.fail(BusError { kErrorInvalidArgs, checked.error().display() });
        return;
    }
    const auto id = [&] { return call.service()->lock()->add_account(*provider, remote); }();
    call.finish_changed(id);
}

void remove_account(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const auto removed = SyncService::remove_account_shared(call.service(), id);
    call.finish_changed(removed);
}

void get_status(MethodCall& call)
{
    call.reply(shared_status_text(call.service()));
}

void reload_config(MethodCall& call)
{
    const auto reloaded = [&] { return call.service()->lock()->reload_config(); }();
    call.finish_changed(reloaded);
}

void purge_all_local_data(MethodCall& call)
{
    const auto purged = SyncService::purge_all_shared(call.service());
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
