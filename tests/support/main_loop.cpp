#include "support/main_loop.hpp"

#include <thread>

namespace kestrun_test {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, GMainContext* context)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (g_main_context_iteration(context, FALSE) == TRUE) { }
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // What it waits for may come from another thread or process, not only as a main-loop event.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void pump_for(std::chrono::milliseconds duration, GMainContext* context)
{
    static_cast<void>(pump_until([] { return false; }, duration, context));
}

} // namespace kestrun_test
