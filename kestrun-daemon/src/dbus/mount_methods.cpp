// On-request FUSE mounts of an account.
#include <string>

#include "dbus/methods.hpp"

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

} // namespace kestrun_cloud_syncd::dbus
