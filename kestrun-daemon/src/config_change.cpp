/*
 * Routes both kinds of save through AppConfig::save_change and holds one warning text for the
 * whole process, which a save sets, config_kept_aside reads and forget_config_kept_aside clears.
 */
#include "config_change.hpp"

#include <fmt/format.h>
#include <mutex>
#include <string>

#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd {

namespace {

    // Guards kept_text and is taken only once save_change has returned, so readers don't wait on
    // file work.
    std::mutex kept_mutex;
    std::optional<std::string> kept_text;

} // namespace

kestrun_core::Result<void> save_config_change(kestrun_core::AppConfig& config,
    const kestrun_core::AppPaths& paths, const std::function<void(kestrun_core::AppConfig&)>& change)
{
    const kestrun_core::ConfigSaved saved = KR_TRY(config.save_change(paths, change));
    if (saved.kept_aside) {
        const std::lock_guard lock(kept_mutex);
        // A newer copy replaces the text, while a save that keeps nothing aside leaves it. File
        // names may hold bytes that aren't UTF-8, hence the conversion.
        kept_text = fmt::format("config.toml não pôde ser lido e foi substituído; o arquivo anterior foi "
                                "guardado em {}",
            kestrun_core::to_valid_utf8(saved.kept_aside->native()));
    }
    return {};
}

kestrun_core::Result<void> save_account_change(kestrun_core::AppConfig& config,
    const kestrun_core::AppPaths& paths, const std::string& account_id,
    const std::function<void(kestrun_core::AccountConfig&)>& change)
{
    kestrun_core::AccountConfig* running = config.account_by_id(account_id);
    if (running == nullptr)
        return {};
    change(*running);
    // `change` runs once; the save then assigns this finished copy.
    const kestrun_core::AccountConfig mine = *running;
    return save_config_change(config, paths, [&mine](kestrun_core::AppConfig& current) {
        if (kestrun_core::AccountConfig* stored = current.account_by_id(mine.id))
            *stored = mine;
    });
}

std::optional<std::string> config_kept_aside()
{
    const std::lock_guard lock(kept_mutex);
    // The returned copy is made before the lock is released.
    return kept_text;
}

void forget_config_kept_aside()
{
    const std::lock_guard lock(kept_mutex);
    kept_text.reset();
}

} // namespace kestrun_cloud_syncd
