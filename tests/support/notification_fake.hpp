#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/background.hpp"

namespace kestrun_test {

// One Notify call as the notification service received it.
struct ReceivedNotification {
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body;
    std::int32_t timeout_ms = 0;
};

// A notification service (python3-dbusmock's notification_daemon template) that records every Notify
// call. It joins the bus DBUS_SESSION_BUS_ADDRESS names when it is built, which must be `bus_address`.
// Stopped when destroyed.
class NotificationFake {
public:
    // `capabilities`: what GetCapabilities answers, blank-separated ("body body-markup").
    NotificationFake(const std::string& bus_address, const std::filesystem::path& work_dir,
        const std::string& capabilities = "body");

    // True once the service owns its name.
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::vector<ReceivedNotification> received() const;

private:
    std::string address_;
    std::unique_ptr<BackgroundProcess> process_;
    bool started_ = false;
};

} // namespace kestrun_test
