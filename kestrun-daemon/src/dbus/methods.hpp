#pragma once

#include <span>
#include <string_view>

#include "dbus/object.hpp"

// The bodies of CloudSync1's methods, one source per group; each runs on a worker and answers its call.
namespace kestrun_cloud_syncd::dbus {

using MethodBody = void (*)(MethodCall& call);

struct MethodEntry {
    std::string_view name;
    MethodBody body;
};

// The 26 members of the interface in their published order.
[[nodiscard]] std::span<const MethodEntry> method_table();
[[nodiscard]] MethodBody find_method(std::string_view name);

// Accounts, status and configuration (account_methods.cpp).
void list_accounts(MethodCall& call);
void add_account(MethodCall& call);
void remove_account(MethodCall& call);
void get_status(MethodCall& call);
void reload_config(MethodCall& call);
void purge_all_local_data(MethodCall& call);
void pause_sync(MethodCall& call);
void resume_sync(MethodCall& call);

// Mounts, pins and local paths (mount_methods.cpp).
void mount(MethodCall& call);
void unmount(MethodCall& call);

// Mirror control (mirror_methods.cpp).
void get_sync_progress(MethodCall& call);

// A member whose body this version does not have yet: a plain failure, never a pretended success.
void not_built(MethodCall& call);

} // namespace kestrun_cloud_syncd::dbus
