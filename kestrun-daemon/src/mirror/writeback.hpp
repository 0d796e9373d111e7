#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>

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

} // namespace kestrun_cloud_syncd::mirror
