#pragma once

#include <chrono>
#include <cstdint>
#include <gio/gio.h>
#include <string>
#include <string_view>
#include <vector>

// Calls to the service's bus object through the real command-line clients (gdbus call, busctl --user).
namespace kestrun_test {

struct BusReply {
    bool ok = false;
    // The string result, empty for a method that answers nothing.
    std::string text;
    // On failure: the bus error's name and message as the client reports them.
    std::string error_name;
    std::string error_message;
    // The client's own output, for messages of failed assertions.
    std::string raw;
};

// Arguments in the text form gdbus call reads.
[[nodiscard]] std::string bus_text(std::string_view text);
[[nodiscard]] std::string bus_flag(bool flag);
[[nodiscard]] std::string bus_number(std::int64_t number);

// `gdbus call` of a member of com.kestrun.CloudSync1 (or of another interface when the method name
// holds a dot) on /com/kestrun/CloudSync at the bus address.
[[nodiscard]] BusReply gdbus_call(const std::string& address, const std::string& method,
    const std::vector<std::string>& arguments = {}, std::chrono::seconds timeout = std::chrono::seconds(120));

// `busctl --user call ... GetStatus` answered within the time: the desktop program's readiness probe.
[[nodiscard]] bool service_answers(const std::string& address);

// Polls the probe until the service answers or the time runs out.
[[nodiscard]] bool wait_until_service_answers(
    const std::string& address, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A message-bus connection of the test's own to the address (the caller unrefs it), or null.
[[nodiscard]] GDBusConnection* open_bus_connection(const std::string& address);

// A call to the bus daemon itself (org.freedesktop.DBus); null on failure. The caller unrefs the reply.
[[nodiscard]] GVariant* call_bus_daemon(
    GDBusConnection* connection, const char* method, GVariant* parameters);

} // namespace kestrun_test
