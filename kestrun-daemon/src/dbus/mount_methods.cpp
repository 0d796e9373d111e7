// On-request FUSE mounts, offline pins and the translation of a local path.
#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>

#include "dbus/methods.hpp"
#include "kestrun/core/resolve.hpp"

namespace kestrun_cloud_syncd::dbus {

namespace {

    constexpr std::size_t kPathMax = 4096;
    constexpr std::size_t kNameMax = 255;

    // A remote path longer than a local path can be, or with a name longer than a file name can be, is
    // refused before it reaches the pin rows.
    [[nodiscard]] std::optional<std::string> remote_path_problem(std::string_view path)
    {
        if (path.size() > kPathMax)
            return fmt::format("caminho longo demais (mais de {} bytes)", kPathMax);
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
            if (end - start > kNameMax)
                return fmt::format("nome longo demais no caminho (mais de {} bytes)", kNameMax);
            start = end + 1;
        }
        return std::nullopt;
    }

    // The path argument at the index when it is acceptable; otherwise the call is answered here.
    [[nodiscard]] std::optional<std::string> checked_path(MethodCall& call, std::size_t index)
    {
        std::string path = call.text_arg(index);
        if (const auto problem = remote_path_problem(path)) {
            call.fail(BusError { kErrorInvalidArgs, *problem });
            return std::nullopt;
        }
        return path;
    }

} // namespace

void mount(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    // The mutex stays held for the whole wait on rclone: the mount and its records are one step.
    const auto mounted = [&] { return call.service()->lock()->mount_account(id); }();
    call.finish_changed(mounted);
}

void unmount(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const auto released = [&] { return call.service()->lock()->unmount_account(id); }();
    call.finish_changed(released);
}

void pin_path(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const auto remote_path = checked_path(call, 1);
    if (!remote_path)
        return;
    const auto pinned = [&] { return call.service()->lock()->pin_path(id, *remote_path); }();
    call.finish_changed(pinned);
}

void unpin_path(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const auto remote_path = checked_path(call, 1);
    if (!remote_path)
        return;
    const bool delete_local = call.flag_arg(2);
    const auto unpinned
        = [&] { return call.service()->lock()->unpin_path(id, *remote_path, delete_local); }();
    call.finish_changed(unpinned);
}

void list_pins(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const std::optional<std::string> filter = id.empty() ? std::nullopt : std::optional(id);
    const auto text = [&] { return call.service()->lock()->pins_json(filter); }();
    call.reply(text);
}

void resolve_path(MethodCall& call)
{
    const std::string local_path = call.text_arg(0);
    const std::string text = [&] {
        auto service = call.service()->lock();
        return kestrun_core::to_json(service->resolve_path(local_path), kestrun_core::JsonLayout::Compact);
    }();
    call.reply(text);
}

} // namespace kestrun_cloud_syncd::dbus
