#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/private_bus.hpp"

namespace kestrun_test {

// The fake service (fake_service/fake_service.cpp) serving a script on a private session bus of its
// own. `script` is the script's JSON text without its "log", which the fixture adds: {"members":
// {...}, "lacks": [...]}; see the program's header for the forms.
class FakeService {
public:
    FakeService(const std::filesystem::path& dir, const std::string& script);

    // True once the fake owns the service's bus name.
    [[nodiscard]] bool started() const { return started_; }
    // The value for DBUS_SESSION_BUS_ADDRESS.
    [[nodiscard]] const std::string& address() const { return bus_->address(); }
    // Every call so far, one JSON text each: {"args":[...],"member":"..."}.
    [[nodiscard]] std::vector<std::string> calls() const;
    // Each answer the script delayed ("delay_ms"), once sent: the member, and how many calls had come
    // before it (an index into calls()).
    [[nodiscard]] std::vector<std::pair<std::string, std::size_t>> delayed_answers() const;

private:
    std::filesystem::path log_;
    std::unique_ptr<PrivateSessionBus> bus_;
    bool started_ = false;
};

} // namespace kestrun_test
