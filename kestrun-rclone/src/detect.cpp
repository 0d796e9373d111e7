#include "kestrun/rclone/detect.hpp"

#include <fmt/format.h>
#include <string_view>
#include <sys/stat.h>

#include "kestrun/core/text.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/run.hpp"

namespace kestrun_rclone {

namespace {

    std::string version_from_output(std::string_view out)
    {
        if (out.empty())
            return "rclone (versão desconhecida)";
        std::string_view line = out.substr(0, out.find('\n'));
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return std::string(kestrun_core::trim_white_space(line));
    }

} // namespace

std::string timed_out_text(std::string_view what, std::chrono::seconds limit)
{
    return fmt::format("{} não respondeu em {}s e foi encerrado", what, limit.count());
}

RcloneResult<RcloneBinary> find_rclone(const kestrun_core::AppConfig& config)
{
    return find_rclone(config.rclone_path);
}

RcloneResult<RcloneBinary> find_rclone(
    const std::optional<std::filesystem::path>& rclone_path, const TimeLimits& limits)
{
    // A hung program must not hang the command that only wanted to find it.
    std::filesystem::path path;
    if (rclone_path) {
        path = *rclone_path;
    } else {
        const auto which = run_captured({ "which", "rclone" }, { .timeout = limits.query });
        if (!which)
            return std::unexpected(RcloneError::io(which.error().code));
        if (which->timed_out)
            return std::unexpected(RcloneError::command(timed_out_text("which rclone", limits.query)));
        if (!which->status.success())
            return std::unexpected(
                RcloneError::not_found("rclone não está no PATH. Instale com: sudo apt install rclone"));
        path = std::string(kestrun_core::trim_white_space(which->out));
    }

    // Only that the path can be looked at (links followed); whether it runs shows when it is started.
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(RcloneError::not_found(path.string()));

    // Its exit status is ignored: an old or odd build still tells us something on standard output.
    const auto version = run_captured({ path.string(), "version" }, { .timeout = limits.query });
    if (!version)
        return std::unexpected(RcloneError::io(version.error().code));
    if (version->timed_out)
        return std::unexpected(RcloneError::command(timed_out_text("rclone version", limits.query)));
    return RcloneBinary { std::move(path), version_from_output(version->out), limits };
}

} // namespace kestrun_rclone
