/*
 * Talks to a service and to the bus daemon at a D-Bus address the caller supplies. Calls to the
 * service run gdbus or busctl as a child process with that address as its session bus; the exit
 * status decides success, and gdbus output is parsed back into a BusReply. Calls to the daemon
 * itself stay in this process: a connection from open_bus_connection is passed to call_bus_daemon.
 * No state is kept between calls.
 */
#include "support/bus_call.hpp"

#include <fmt/format.h>
#include <glib.h>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace kestrun_test {

namespace {

    constexpr const char* kDestination = "com.kestrun.CloudSync.Daemon";
    constexpr const char* kObjectPath = "/com/kestrun/CloudSync";
    constexpr const char* kInterface = "com.kestrun.CloudSync1";

    // The string inside a reply such as "('text',)"; empty for "()".
    std::string reply_text(const std::string& out)
    {
        // With no expected type given, the parser infers one from the text. Text that does not
        // parse yields an empty string, just as "()" does, so the result alone cannot tell the two
        // apart.
        GError* error = nullptr;
        GVariant* value = g_variant_parse(nullptr, out.c_str(), nullptr, nullptr, &error);
        if (value == nullptr) {
            g_clear_error(&error);
            return {};
        }
        std::string text;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(value) == 1) {
            GVariant* child = g_variant_get_child_value(value, 0);
            // A string is taken without its quotes. Any other type is printed with its annotation,
            // so "(int64 5,)" gives "int64 5".
            if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING))
                text = g_variant_get_string(child, nullptr);
            else {
                gchar* printed = g_variant_print(child, TRUE);
                text = printed;
                g_free(printed);
            }
            g_variant_unref(child);
        }
        g_variant_unref(value);
        return text;
    }

} // namespace

std::string bus_text(std::string_view text)
{
    // The copy supplies the terminating nul that a string_view lacks. Sinking the floating
    // reference makes the unref below free the value.
    GVariant* value = g_variant_ref_sink(g_variant_new_string(std::string(text).c_str()));
    gchar* printed = g_variant_print(value, FALSE);
    std::string out = printed;
    g_free(printed);
    g_variant_unref(value);
    return out;
}

std::string bus_flag(bool flag)
{
    return flag ? "true" : "false";
}

std::string bus_number(std::int64_t number)
{
    // The type keyword matters: a bare number in GVariant text reads as int32 unless another type
    // is expected.
    return fmt::format("int64 {}", number);
}

BusReply gdbus_call(const std::string& address, const std::string& method,
    const std::vector<std::string>& arguments, std::chrono::seconds timeout)
{
    // "GetStatus" becomes "com.kestrun.CloudSync1.GetStatus"; a name with a dot goes through
    // unchanged.
    const std::string member
        = method.find('.') == std::string::npos ? fmt::format("{}.{}", kInterface, method) : method;
    std::vector<std::string> argv { "gdbus", "call", "--session", "--dest", kDestination, "--object-path",
        kObjectPath, "--timeout", std::to_string(timeout.count()), "--method", member };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Ten seconds more than gdbus itself gets, so that gdbus can report its own timeout before the
    // process limit strikes.
    const auto run
        = run_process(argv, { { "DBUS_SESSION_BUS_ADDRESS", address } }, timeout + std::chrono::seconds(10));
    BusReply reply;
    reply.raw = run.out + run.err;
    if (run.exit_status == 0) {
        reply.ok = true;
        reply.text = reply_text(run.out);
        return reply;
    }
    // "Error: GDBus.Error:<name>: <message>" and, for a signature mismatch, a hint line.
    constexpr std::string_view kPrefix = "GDBus.Error:";
    // Without the marker, both error fields stay empty and only `raw` tells what happened.
    const auto at = run.err.find(kPrefix);
    if (at != std::string::npos) {
        const auto name_start = at + kPrefix.size();
        const auto colon = run.err.find(": ", name_start);
        if (colon != std::string::npos) {
            reply.error_name = run.err.substr(name_start, colon - name_start);
            const auto end = run.err.find('\n', colon);
            reply.error_message
                = run.err.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2);
        }
    }
    return reply;
}

bool service_answers(const std::string& address)
{
    const auto run
        = run_process({ "busctl", "--user", "call", kDestination, kObjectPath, kInterface, "GetStatus" },
            { { "DBUS_SESSION_BUS_ADDRESS", address } }, std::chrono::seconds(10));
    return run.exit_status == 0;
}

bool wait_until_service_answers(const std::string& address, std::chrono::milliseconds timeout)
{
    return wait_for([&] { return service_answers(address); }, timeout, std::chrono::milliseconds(100));
}

GDBusConnection* open_bus_connection(const std::string& address)
{
    // The message-bus flag makes GIO send the Hello call, which the daemon requires before it
    // accepts other calls.
    return g_dbus_connection_new_for_address_sync(address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

GVariant* call_bus_daemon(GDBusConnection* connection, const char* method, GVariant* parameters)
{
    // The limit is 5000 ms. No reply type is checked here, so the caller must unpack with the
    // method's real signature.
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

} // namespace kestrun_test
