#pragma once

#include <span>
#include <string_view>

#include "dbus/object.hpp"

// The bodies of CloudSync1's methods, one source per group; each runs on a worker and answers its call.
namespace kestrun_cloud_syncd::dbus {

using MethodBody = void (*)(MethodCall& call);

// Where a member's body runs (dbus/workers.hpp).
enum class MethodLane {
    // A call worker: waits for the service mutex and holds it for short work.
    Service,
    // A quick call worker: never takes the service mutex.
    Quick,
    // A background worker: the body waits a long time without the service mutex (a whole cycle, a
    // remote listing), which must not keep a call worker from the calls queued behind it.
    Long,
};

struct MethodEntry {
    std::string_view name;
    MethodBody body;
    MethodLane lane = MethodLane::Service;
};

// The 26 members of the interface in their published order.
[[nodiscard]] std::span<const MethodEntry> method_table();
[[nodiscard]] MethodBody find_method(std::string_view name);
[[nodiscard]] const MethodEntry* find_method_entry(std::string_view name);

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
// Also the body of SyncPin: the two members do the same.
void pin_path(MethodCall& call);
void unpin_path(MethodCall& call);
void list_pins(MethodCall& call);
void resolve_path(MethodCall& call);

// Top-level folder selection (folder_methods.cpp).
void list_root_folders(MethodCall& call);
void get_sync_folders(MethodCall& call);
void set_sync_folders(MethodCall& call);

// Mirror control (mirror_methods.cpp).
void set_account_enabled(MethodCall& call);
void remount_enabled(MethodCall& call);
void start_mirror(MethodCall& call);
void stop_mirror(MethodCall& call);
// Runs one cycle of the account and answers when it has ended; at once when one already runs.
void run_mirror_now(MethodCall& call);
void get_sync_progress(MethodCall& call);
// Open conflicts only, newest first.
void list_conflicts(MethodCall& call);
// Checks its choice before the service mutex, then settles the conflict.
void resolve_conflict(MethodCall& call);

} // namespace kestrun_cloud_syncd::dbus
