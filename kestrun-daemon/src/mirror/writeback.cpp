/*
 * Starts disk writes early for files that another process closes below a folder, as reported by
 * inotify. The constructor watches the tree that already exists, then starts one thread that
 * answers an event with a started write or, for a new subfolder, more watches. The folder map is
 * filled before that thread starts and is touched by it alone afterwards, so it has no lock, while
 * the counter is atomic because other threads may read it. Stopping wakes the thread through an
 * eventfd and joins it before the inotify descriptor is given away. EarlySync is separate: one
 * syncfs call on its own thread.
 */
#include "mirror/writeback.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/thread.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace log = kestrun_core::log;
namespace fs = std::filesystem;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    // IN_CREATE is here for new subfolders; take() ignores it for files, whose content is only
    // ready at close or after a move into place. The last three flags refuse non-folders, refuse
    // links and drop events for entries already unlinked.
    constexpr std::uint32_t kFolderEvents
        = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

    // Starts the writes of the file's dirty pages and returns at once; a link or anything but a regular
    // file is left alone.
    bool start_writes(const std::string& path)
    {
        // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a
        // link.
        const kestrun_core::UniqueFd fd(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd.valid())
            return false;
        // Offset 0 with length 0 covers the file to its end; the WRITE flag without the WAIT flags
        // starts the writes and does not wait for them.
        return ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
    }

} // namespace

struct EarlyWriteback::Watch {
    kestrun_core::UniqueFd events;
    kestrun_core::UniqueFd wake;
    std::unordered_map<int, std::string> folders;
    std::atomic<std::size_t> started { 0 };
    bool warned_full = false;
    std::jthread thread;

    // Watches the folder, then looks at what it already holds: entries made before the watch existed
    // send no event.
    void add_folder(const std::string& path)
    {
        // A list instead of recursion, so deep trees cost no stack.
        std::vector<std::string> pending { path };
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            const int watch = ::inotify_add_watch(events.get(), folder.c_str(), kFolderEvents);
            if (watch < 0) {
                // Only the first folder that cannot be watched is logged; once a watch limit is
                // reached, the others would likely fail the same way.
                if (!std::exchange(warned_full, true))
                    log::debug(kTarget, "pasta sem escrita antecipada — o sync final a cobre",
                        { { "path", folder }, { "errno", errno } });
                continue;
            }
            // inotify gives back the same number for a folder it already watches, so a folder
            // moved within the tree gets its new path here in place of the old one.
            folders.insert_or_assign(watch, folder);
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const kestrun_core::CHandle<DIR, ::closedir> dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
            if (!dir) {
                // fdopendir owns the descriptor only when it succeeds; after a failure it still
                // has to be closed by hand.
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string child = folder + "/" + std::string(name);
                if (entry->d_type == DT_DIR)
                    pending.push_back(std::move(child));
                else if (entry->d_type == DT_REG && start_writes(child))
                    started.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    void take(const inotify_event& event)
    {
        // The kernel has dropped this watch, for instance because the folder was deleted, so its
        // number no longer stands for a path.
        if ((event.mask & IN_IGNORED) != 0) {
            folders.erase(event.wd);
            return;
        }
        // A queue overflow event carries the number -1 and ends here, as do events without an
        // entry name, which concern the folder itself.
        const auto folder = folders.find(event.wd);
        if (folder == folders.end() || event.len == 0)
            return;
        std::string path = folder->second + "/" + event.name;
        if ((event.mask & IN_ISDIR) != 0) {
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                add_folder(path);
            return;
        }
        if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0 && start_writes(path))
            started.fetch_add(1, std::memory_order_relaxed);
    }

    void run()
    {
        alignas(inotify_event) std::array<char, std::size_t { 64 } * 1024> buffer {};
        std::array<pollfd, 2> waits { pollfd { events.get(), POLLIN, 0 }, pollfd { wake.get(), POLLIN, 0 } };
        while (true) {
            if (::poll(waits.data(), waits.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // What was closed before the stop is still handled: the queue is read to its end first.
            while (true) {
                // The descriptor is non-blocking, so an empty queue gives -1 and ends the inner
                // loop instead of hanging it.
                const ssize_t got = ::read(events.get(), buffer.data(), buffer.size());
                if (got <= 0)
                    break;
                for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                    take(*event);
                    // Records vary in length: the name after the header is padded, and len counts
                    // that padding.
                    at += sizeof(inotify_event) + event->len;
                }
            }
            // This looks at what poll saw before the queue was drained, so events queued ahead of
            // the wake have been handled by now.
            if ((waits[1].revents & POLLIN) != 0)
                return;
        }
    }
};

EarlyWriteback::EarlyWriteback(const fs::path& folder)
{
    auto watch = std::make_unique<Watch>();
    watch->events = kestrun_core::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    watch->wake = kestrun_core::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // On this and the later early return watch_ stays null, which stop() and started() take as
    // nothing to do and a count of 0.
    if (!watch->events.valid() || !watch->wake.valid())
        return;
    watch->add_folder(folder.native());
    // The thread keeps the plain pointer, which stays valid when ownership moves to watch_ because
    // the Watch itself does not move.
    Watch* watching = watch.get();
    auto thread = kestrun_core::start_thread("quillmere-wback", [watching] { watching->run(); });
    if (!thread)
        return;
    watch->thread = std::move(*thread);
    watch_ = std::move(watch);
}

EarlyWriteback::~EarlyWriteback()
{
    stop();
}

void EarlyWriteback::stop()
{
    if (!watch_ || !watch_->thread.joinable())
        return;
    const std::uint64_t one = 1;
    static_cast<void>(::write(watch_->wake.get(), &one, sizeof one));
    watch_->thread.join();
    // Closing the watch releases one mark per folder watched, and the kernel waits for their release:
    // milliseconds on a large tree that nobody needs to wait for. Without a thread it closes here.
    if (auto closer = kestrun_core::start_detached_thread(
            "quillmere-close", [events = std::move(watch_->events)] { static_cast<void>(events); });
        !closer)
        log::debug(kTarget, "vigia do staging fechada sem thread própria", { { "error", closer.error() } });
}

// Counts starts, not distinct files: one closed twice adds two. The count stays readable after
// stop().
std::size_t EarlyWriteback::started() const
{
    return watch_ ? watch_->started.load(std::memory_order_relaxed) : 0;
}

// Duplicates the descriptor so that the caller may close its own while the sync runs. Members go
// in reverse order, so thread_ is joined before folder_ closes.
EarlySync::EarlySync(int folder)
    : folder_(::fcntl(folder, F_DUPFD_CLOEXEC, 0))
{
    if (!folder_.valid())
        return;
    if (auto thread = kestrun_core::start_thread("quillmere-flush", [fd = folder_.get()] { ::syncfs(fd); }))
        thread_ = std::move(*thread);
}

} // namespace kestrun_cloud_syncd::mirror
