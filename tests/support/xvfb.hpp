#pragma once

#include <string>
#include <sys/types.h>

namespace kestrun_test {

// A private X server (Xvfb) on a display number it picks itself, for tests that need a real window.
// Stopped and reaped when the object goes away.
class XvfbDisplay {
public:
    XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    ~XvfbDisplay();

    [[nodiscard]] bool started() const { return !display_.empty(); }
    // The value for DISPLAY, ":N".
    [[nodiscard]] const std::string& display() const { return display_; }

private:
    // The server started and said its display, or it was stopped and reaped.
    bool start();
    void stop();

    pid_t pid_ = -1;
    std::string display_;
};

} // namespace kestrun_test
