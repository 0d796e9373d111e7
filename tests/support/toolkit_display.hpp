#pragma once

// Header only: the support library itself does not link the toolkit; the window test programs do.
#include <adwaita.h>
#include <functional>
#include <gtest/gtest.h>
#include <utility>

#include "support/xvfb.hpp"

namespace kestrun_test {

// One private X server and one toolkit start for a whole test program, drawn with cairo (Xvfb has no
// GL) and without the accessibility bridge (the tests move their session bus around). `after_init`
// runs once the toolkit is up, e.g. to apply the program's style.
class ToolkitDisplay : public testing::Environment {
public:
    explicit ToolkitDisplay(std::function<void()> after_init = {})
        : after_init_(std::move(after_init))
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(display_.started()) << "Xvfb did not start";
        g_setenv("DISPLAY", display_.display().c_str(), TRUE);
        g_unsetenv("WAYLAND_DISPLAY");
        g_setenv("GSK_RENDERER", "cairo", TRUE);
        g_setenv("GTK_A11Y", "none", TRUE);
        ASSERT_TRUE(gtk_init_check());
        adw_init();
        if (after_init_)
            after_init_();
    }

private:
    XvfbDisplay display_;
    std::function<void()> after_init_;
};

} // namespace kestrun_test
