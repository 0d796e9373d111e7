#include "config_change.hpp"

#include <fmt/format.h>
#include <mutex>
#include <string>

#include "kestrun/core/text.hpp"

namespace kestrun_cloud_syncd {

namespace {

    std::mutex kept_mutex;
    std::optional<std::string> kept_text;

} // namespace

kestrun_core::Result<void> save_config_change(kestrun_core::AppConfig& config,
    const kestrun_core::AppPaths& paths, const std::function<void(kestrun_core::AppConfig&)>& change)
{
    const kestrun_core::ConfigSaved saved = KR_TRY(config.save_change(paths, change));
    if (saved.kept_aside) {
        const std::lock_guard lock(kept_mutex);
        kept_text = fmt::format("config.toml não pôde ser lido e foi substituído; o arquivo anterior foi "
                                "guardado em {}",
            kestrun_core::to_valid_utf8(saved.kept_aside->native()));
    }
    return {};
}

std::optional<std::string> config_kept_aside()
{
    const std::lock_guard lock(kept_mutex);
    return kept_text;
}

void forget_config_kept_aside()
{
    const std::lock_guard lock(kept_mutex);
    kept_text.reset();
}

} // namespace kestrun_cloud_syncd
