#pragma once

#include <cstddef>
#include <cstdint>
#include <gio/gio.h>
#include <string>
#include <string_view>

#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/result.hpp"
#include "service.hpp"

// The service's bus object CloudSync1: its names, its exported interface, the dispatch of incoming calls
// onto worker threads and the frame every method body follows.
namespace kestrun_cloud_syncd::dbus {

inline constexpr const char* kBusName = "com.kestrun.CloudSync.Daemon";
inline constexpr const char* kObjectPath = "/com/kestrun/CloudSync";
inline constexpr const char* kInterfaceName = "com.kestrun.CloudSync1";

inline constexpr const char* kErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kErrorUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";

// A bus error reply: its standard name and its message.
struct BusError {
    std::string name;
    std::string message;
};

// The failed error carrying only the top message, never the causes behind it.
[[nodiscard]] BusError map_err(const kestrun_core::Error& error);

// The object's whole introspection document, as the bus shows it (from the compiled-in resource).
[[nodiscard]] const std::string& introspection_xml();

// Sends StatusChanged with the status text from the connection of the call being answered. Takes the
// service mutex to build the text; its own failures are only logged.
void emit_status(GDBusConnection* connection, const SharedService& service);

// One incoming call, answered exactly once from the worker that runs its body. A body that returns
// without answering is answered with a failure, so that no client waits for nothing.
class MethodCall {
public:
    MethodCall(GDBusMethodInvocation* invocation, SharedService service, SharedProgress progress);
    MethodCall(const MethodCall&) = delete;
    MethodCall& operator=(const MethodCall&) = delete;
    ~MethodCall();

    [[nodiscard]] std::string_view member() const;
    // The in-argument at the index; the bus library has already checked the signature.
    [[nodiscard]] std::string text_arg(std::size_t index) const;
    [[nodiscard]] bool flag_arg(std::size_t index) const;
    [[nodiscard]] std::int64_t number_arg(std::size_t index) const;

    [[nodiscard]] const SharedService& service() const { return service_; }
    [[nodiscard]] const SharedProgress& progress() const { return progress_; }

    // A query's end: the text, or the mapped failure.
    void reply(const kestrun_core::Result<std::string>& result);
    // A state-changing method's end: on success StatusChanged and then the reply (empty, or the text);
    // on failure only the mapped error.
    void finish_changed(const kestrun_core::Result<void>& result);
    void finish_changed(const kestrun_core::Result<std::string>& result);

    // The pieces of the frame, for bodies that do something between the signal and the reply.
    void emit_status();
    void reply_empty();
    void reply_text(const std::string& text);
    void fail(const BusError& error);

private:
    GDBusMethodInvocation* take();

    GDBusMethodInvocation* invocation_; // owned until answered
    SharedService service_;
    SharedProgress progress_;
};

// The bus object: the two shared handles, exported on one connection for as long as it lives.
class CloudSync1 {
public:
    CloudSync1(SharedService service, SharedProgress progress);
    CloudSync1(const CloudSync1&) = delete;
    CloudSync1& operator=(const CloudSync1&) = delete;
    ~CloudSync1();

    // Exports the interface at kObjectPath and installs the handling of introspection, properties and
    // unknown members; fails with the bus library's error.
    [[nodiscard]] kestrun_core::Result<void> register_on(GDBusConnection* connection);

    // Hands one incoming call to a worker; called on the thread that runs the main loop.
    void dispatch(GDBusMethodInvocation* invocation);

private:
    SharedService service_;
    SharedProgress progress_;
    kestrun_core::GRef<GDBusConnection> connection_;
    kestrun_core::CHandle<GDBusNodeInfo, g_dbus_node_info_unref> node_info_;
    guint registration_id_ = 0;
    guint filter_id_ = 0;
};

} // namespace kestrun_cloud_syncd::dbus
