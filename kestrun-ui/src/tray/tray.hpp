#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The tray icon: a StatusNotifierItem with its menu, served on a thread and a bus connection of its
// own. It never touches a widget nor calls the service: every user action becomes one TrayCommand
// that the main window picks up from the channel.
namespace kestrun_cloud_sync::tray {

enum class TrayCommand : std::uint8_t {
    Show = 0,
    Quit = 1,
    OpenFolder = 2,
    Pause = 3,
    Resume = 4,
};

namespace detail {
    struct CommandQueue {
        std::mutex mutex;
        std::deque<TrayCommand> waiting;
        // Expires when the last sending end is gone.
        std::weak_ptr<void> senders;
    };
} // namespace detail

// A sending end of the command channel; copies are further senders. Sending never fails: once the
// receiving end is gone the command is dropped.
class TrayCommandSender {
public:
    void send(TrayCommand command) const;

private:
    friend std::pair<TrayCommandSender, class TrayCommandReceiver> command_channel();
    std::weak_ptr<detail::CommandQueue> queue_;
    std::shared_ptr<void> alive_;
};

// The one receiving end. Never blocks.
class TrayCommandReceiver {
public:
    // The oldest waiting command, or nothing when none waits (also once the channel is closed).
    [[nodiscard]] std::optional<TrayCommand> try_receive() const;
    // True once every sending end is gone and nothing is left to receive.
    [[nodiscard]] bool closed() const;

private:
    friend std::pair<TrayCommandSender, TrayCommandReceiver> command_channel();
    std::shared_ptr<detail::CommandQueue> queue_;
};

// An unbounded channel: many senders possible, one receiver.
[[nodiscard]] std::pair<TrayCommandSender, TrayCommandReceiver> command_channel();

// The icon as the tray protocol carries it: ARGB bytes, 4 a pixel, rows top to bottom.
struct TrayIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// Decoded from the built-in picture at first use and kept for the life of the process. An
// undecodable picture ends the process.
[[nodiscard]] const TrayIcon& tray_icon();

// One entry of the menu, as the tray host shows it.
struct MenuEntry {
    int id = 0;
    bool separator = false;
    std::string label;
    std::string icon_name; // empty: no icon
    std::optional<TrayCommand> command;
};

// The tray item: what the host reads and what its clicks do. Used on the tray's thread only.
class KestrunTray {
public:
    // `paused` is shared with the window, which sets it from the service's status, so the pause entry
    // says what a click will do also after a start while sync is paused.
    explicit KestrunTray(TrayCommandSender sender,
        std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false))
        : sender_(std::move(sender))
        , paused_(std::move(paused))
    {
    }

    [[nodiscard]] static const char* id() { return "com.kestrun.CloudSync"; }
    [[nodiscard]] static const char* title() { return "Quillmere"; }
    // A primary click on the icon.
    void activate() const { sender_.send(TrayCommand::Show); }
    // The six entries in order, built afresh for each request.
    [[nodiscard]] std::vector<MenuEntry> menu() const;
    // A click on the entry; false for an id that names no clickable entry. The pause entry flips its
    // label at each click, whatever then becomes of the command.
    bool click(int entry_id);

private:
    TrayCommandSender sender_;
    std::shared_ptr<std::atomic<bool>> paused_;
};

// Starts the tray on a detached thread of its own and returns the receiving end of its command channel.
// The calling thread waits until that thread has connected to the session bus, put the item's objects
// and name on it, found a tray host through the StatusNotifier watcher and registered the item there
// (each call to the bus or the watcher waits at most 5 s). When any step fails (no bus, no watcher, no
// tray host, no thread for the tray) a warning is logged and the returned channel is already closed;
// once the tray's bus connection closes later, the tray thread ends and the channel closes too.
[[nodiscard]] TrayCommandReceiver spawn_tray(
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false));

} // namespace kestrun_cloud_sync::tray
