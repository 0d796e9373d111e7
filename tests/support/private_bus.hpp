#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrun_test {

// A private session bus from dbus-run-session with one program running inside it (for instance a
// python3-dbusmock template). Everything is stopped when the object goes away.
class PrivateSessionBus {
public:
    // Starts the bus; `program` (argv) runs inside the session, an empty one means an idle child. With a
    // configuration file the bus daemon reads that instead of the standard session one.
    explicit PrivateSessionBus(std::vector<std::string> program = {}, const std::string& config_file = {});
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    ~PrivateSessionBus();

    [[nodiscard]] bool started() const { return !address_.empty(); }
    // The value for DBUS_SESSION_BUS_ADDRESS.
    [[nodiscard]] const std::string& address() const { return address_; }

    // Waits until a name is owned on the bus.
    [[nodiscard]] bool wait_for_name(
        const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

private:
    pid_t session_pid_ = -1;
    pid_t program_pid_ = -1;
    std::string address_;
};

} // namespace kestrun_test
