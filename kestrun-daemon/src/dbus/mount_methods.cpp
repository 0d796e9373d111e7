// On-request FUSE mounts, offline pins and the translation of a local path.
#include <optional>
#include <string>

#include "dbus/methods.hpp"
#include "kestrun/core/resolve.hpp"

namespace kestrun_cloud_syncd::dbus {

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
    const std::string remote_path = call.text_arg(1);
    const auto pinned = [&] { return call.service()->lock()->pin_path(id, remote_path); }();
    call.finish_changed(pinned);
}

void unpin_path(MethodCall& call)
{
    const std::string id = call.text_arg(0);
    const std::string remote_path = call.text_arg(1);
    const bool delete_local = call.flag_arg(2);
    const auto unpinned = [&] { return call.service()->lock()->unpin_path(id, remote_path, delete_local); }();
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
