#pragma once

#include <cstdint>
#include <string>

#include "kestrun/core/result.hpp"
#include "service.hpp"

// The serve loop: the bus name and object, the restore task, the periodic tick and the shutdown.
namespace kestrun_cloud_syncd::dbus {

// Offers the service on the session bus and runs until the interrupt signal or the loss of the bus
// name, then releases every held mount. Fails only when the bus connection cannot be set up. The calling
// thread runs the main loop and never waits for the service mutex.
[[nodiscard]] kestrun_core::Result<void> serve(const SharedService& service);

// The tick period for a configured interval: never under 30 seconds.
[[nodiscard]] std::uint64_t tick_period_secs(std::uint64_t mirror_interval_secs);

// How long the loop's timer waits for a tick due in `due_in_us` microseconds: the time rounded up to whole
// milliseconds, at most a day (the loop waits again after that), so any period fits the timer.
[[nodiscard]] std::uint32_t tick_wait_ms(std::int64_t due_in_us);

// The error of a second failed set-up: the bus library's text, and no cause.
[[nodiscard]] kestrun_core::Error registration_error(const std::string& bus_error_text);

} // namespace kestrun_cloud_syncd::dbus
