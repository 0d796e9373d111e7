#pragma once

#include <string>
#include <string_view>

#include "kestrun/core/result.hpp"

// One desktop notification through the session bus's freedesktop Notifications service, from the
// program "Quillmere" with its icon.
namespace kestrun_core::desktop_notify {

struct Notification {
    std::string summary;
    // The body as a service that reads no markup shows it, and as one that reads body markup gets it
    // (escape_markup of the body). Both valid UTF-8, as D-Bus strings must be.
    std::string body;
    std::string markup_body;
    int expire_timeout_ms = 0;
};

// The text as a service that reads body markup shows it literally: ill-formed UTF-8 replaced as
// to_valid_utf8 does, then GLib's markup escaping ("<" becomes "&lt;").
[[nodiscard]] std::string escape_markup(std::string_view text);

// Sends it over a session-bus connection of its own, on the calling thread, which waits for each
// answer (at most 10 s): the caller picks the thread. The error, with GLib's message (empty when it
// gave none), when it was not shown.
[[nodiscard]] Result<void> send(const Notification& notification);

} // namespace kestrun_core::desktop_notify
