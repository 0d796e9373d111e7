#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "support/fake_service.hpp"
#include "support/private_bus.hpp"
#include "support/sandbox.hpp"
#include "support/xvfb.hpp"

namespace kestrun_test {

// A bundle folder below `root` that holds the built service `program` where the desktop program looks
// for it (usr/bin/kestrun-cloud-syncd): the value for QUILLMERE_DIR.
[[nodiscard]] std::filesystem::path bundle_with_service(
    const std::filesystem::path& root, const std::filesystem::path& program);

// A test of the desktop program run as users run it: a sandboxed home and a private X server. The
// running program is read and driven through AT-SPI (the scripts in atspi/) and found on the display
// with xwininfo; the program's own window title is "Quillmere".
class DesktopProgramTest : public SandboxTest {
protected:
    void SetUp() override;

    // A scripted service on a private session bus of its own, which becomes the test's session bus;
    // `script` as FakeService takes it. Unscripted, it answers at once, so the start-up connect succeeds.
    void use_fake_service(const std::string& script = R"({"members": {}})");
    // A private session bus with nothing on it but a tray host's watcher (in bus_), which becomes the
    // test's session bus.
    void use_watcher_bus();
    // The process that owns the service's name on bus_, if any.
    [[nodiscard]] std::optional<pid_t> service_pid() const;
    // The service outlives the desktop program by design: ends the one on bus_ as Ctrl+C would (woken
    // first, should a test have stopped it) and waits (bounded) until it is gone.
    void stop_service() const;

    // The accessible tree of the running program ("depth\trole\tname" lines), or empty.
    [[nodiscard]] static std::string tree();
    // The shown controls that take the keyboard focus and have no accessible name ("role\tpath" lines).
    [[nodiscard]] static std::string unnamed_focusable();
    // Waits until the accessible tree shows the text; `shown` holds the last tree read.
    static bool tree_shows(const std::string& text, std::string& shown,
        std::chrono::milliseconds timeout = std::chrono::seconds(25));
    // Acts on the first node with this role and name (a page tab is selected), `times` times
    // `pause_ms` apart; true once it was found and acted on.
    [[nodiscard]] static bool act(
        const std::string& role, const std::string& name, int times = 1, int pause_ms = 0);
    // Clicks the first control of that role that shows the text, in its name or in a label inside it.
    [[nodiscard]] static bool press(const std::string& role, const std::string& text);
    // Sends one key (Escape, Return or Tab) to whatever has the keyboard focus.
    [[nodiscard]] static bool send_key(const std::string& key);

    // The X window that shows the main window, when one is mapped.
    [[nodiscard]] static std::optional<std::string> mapped_window();
    [[nodiscard]] static bool window_mapped() { return mapped_window().has_value(); }
    // Saves a picture of the X window as `name` in the test artefacts folder: the file, or what went wrong.
    [[nodiscard]] static std::expected<std::filesystem::path, std::string> screenshot(
        const std::string& window, const std::string& name);
    // The same once the window is drawn: its pixels are read until two readings in a row agree.
    [[nodiscard]] static std::expected<std::filesystem::path, std::string> settled_screenshot(
        const std::string& window, const std::string& name,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    XvfbDisplay display_;
    std::unique_ptr<FakeService> fake_;
    std::unique_ptr<PrivateSessionBus> bus_;
};

} // namespace kestrun_test
