#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <thread>

#include "kestrun/core/raii.hpp"

namespace kestrun_cloud_syncd::mirror {

// Starts the disk writes of each file another process writes below a folder as soon as that process
// closes it, so that the one sync which must come before anything records the files finds little left
// to write: the disk works while the copy goes on instead of after it. Never a stand-in for that sync:
// a file it misses (a folder it could not watch, a full event queue, no thread to watch with) is simply
// written by the sync. Only the closed file's own pages are started, never the whole file system's, and
// nothing waits for them.
class EarlyWriteback {
public:
    explicit EarlyWriteback(const std::filesystem::path& folder);
    EarlyWriteback(const EarlyWriteback&) = delete;
    EarlyWriteback& operator=(const EarlyWriteback&) = delete;
    ~EarlyWriteback();

    // Ends the watch; what was closed by then has been handled. Safe to call more than once.
    void stop();
    // How many files had their writes started so far.
    [[nodiscard]] std::size_t started() const;

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

// Syncs the file system that holds a folder, on a thread of its own, once the writes it should carry are
// done and before the sync that must precede the rows is due: that one then finds little left to wait
// for. Never that sync itself, so its outcome is not looked at; without a thread nothing happens early.
// Joined when it goes.
class EarlySync {
public:
    explicit EarlySync(int folder);
    EarlySync(const EarlySync&) = delete;
    EarlySync& operator=(const EarlySync&) = delete;
    ~EarlySync() = default;

private:
    kestrun_core::UniqueFd folder_;
    std::jthread thread_;
};

} // namespace kestrun_cloud_syncd::mirror
