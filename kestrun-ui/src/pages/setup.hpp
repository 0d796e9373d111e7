#pragma once

#include <gtk/gtk.h>
#include <memory>

#include "kestrun/core/runtime_deps.hpp"

// The system-components box: says which of rclone and fuse3 is missing and installs both with one
// click through pkexec and the distribution's package manager, without a terminal.
namespace kestrun_cloud_sync::pages::setup {

class SetupBox {
public:
    // `system` says where the probe and the installer look (the real system by default). Builds the
    // widgets and refreshes them once. Main thread only. `hide_when_complete` false: once nothing is
    // missing the box says so instead of going away.
    explicit SetupBox(kestrun_core::runtime_deps::SystemSetting system = {}, bool hide_when_complete = true);

    // The box's root; the box's state lives as long as this widget.
    [[nodiscard]] GtkWidget* widget() const;
    // Probes again and shows what is missing; hides the whole box when nothing is. While an
    // installation runs the box keeps showing it, and its outcome stays until another one starts.
    void refresh() const;

    // The parts that a refresh or an installation changes.
    [[nodiscard]] GtkLabel* distro_label() const;
    [[nodiscard]] GtkLabel* status_label() const;
    [[nodiscard]] GtkLabel* hint_label() const;
    [[nodiscard]] GtkProgressBar* progress() const;
    [[nodiscard]] GtkButton* install_button() const;
    [[nodiscard]] GtkLabel* log_label() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// When a component is missing, opens the modal installation window over `parent` and returns it;
// otherwise does nothing and returns null.
GtkWindow* present_if_needed(GtkWindow* parent, const kestrun_core::runtime_deps::SystemSetting& system = {});

} // namespace kestrun_cloud_sync::pages::setup
