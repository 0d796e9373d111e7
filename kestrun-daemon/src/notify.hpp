#pragma once

#include <string>
#include <string_view>

// Desktop notifications through the freedesktop Notifications service. Fire and forget: every call
// returns at once and nobody learns whether the notification was shown.
namespace kestrun_cloud_syncd::notify {

// Sends one notification from a thread of its own over a session-bus connection of its own, so it may
// be called with the service mutex held. A failure only gives a DEBUG line.
void show(const std::string& title, const std::string& body);

// A FUSE mount of the account that died.
void mount_stale(std::string_view name);
// A mount or mirror preparation of the account that failed with this message.
void mount_failed(std::string_view name, std::string_view error);
// A new sync conflict on the path, worded as the caller words it.
void conflict(std::string_view path);

} // namespace kestrun_cloud_syncd::notify
