#pragma once

#include <chrono>
#include <functional>
#include <glib.h>

namespace kestrun_test {

// Runs a main context (the default one unless given) until the condition holds or the time is up: the
// one way the tests wait for what the main loop brings. True when the condition held.
[[nodiscard]] bool pump_until(const std::function<bool()>& done,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), GMainContext* context = nullptr);

// Runs it for a while whatever happens: only for checking that something does not happen.
void pump_for(std::chrono::milliseconds duration, GMainContext* context = nullptr);

} // namespace kestrun_test
