#pragma once

// The desktop program's application object: start-up connect, one instance per session bus, the window.
namespace kestrun_cloud_sync::app {

// Connects to the service (10 s at most), then runs the application until it quits. A second launch
// only presents the running instance's window and returns.
void run(bool hidden, int argc, char** argv);

} // namespace kestrun_cloud_sync::app
