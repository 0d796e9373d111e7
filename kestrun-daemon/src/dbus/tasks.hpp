#pragma once

#include <string>
#include <string_view>

#include "service.hpp"

// Work that nobody awaits, started by the serve loop and by bus methods: its failures become warnings
// and the account's last error, and it never sends StatusChanged.
namespace kestrun_cloud_syncd::dbus {

// Prepares the mirror of every account enabled at its start, one account at a time under the service
// mutex, and starts a restore cycle for each prepared one. Runs on the calling thread.
void restore_task(const SharedService& service);

// Starts, on a worker, one mirror cycle of the account whose failure is warned with the label and
// stored as the account's last error.
void spawn_background_cycle(const SharedService& service, std::string account_id, std::string_view label);

} // namespace kestrun_cloud_syncd::dbus
