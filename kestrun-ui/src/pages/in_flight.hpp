#pragma once

#include <cstdint>
#include <set>

// Bookkeeping for jobs a page must not start twice. Main thread only.
namespace kestrun_cloud_sync::pages {

// One refresh at a time: a request that comes while one runs is not started, but leaves a mark so that
// exactly one more refresh follows the running one (its answer may predate a change just made).
class RefreshGate {
public:
    // True when the caller may start its refresh now.
    [[nodiscard]] bool try_begin()
    {
        if (running_) {
            again_ = true;
            return false;
        }
        running_ = true;
        return true;
    }
    // Ends the running refresh; true when a request came meanwhile and one more should start.
    [[nodiscard]] bool end()
    {
        running_ = false;
        const bool again = again_;
        again_ = false;
        return again;
    }
    [[nodiscard]] bool running() const { return running_; }

private:
    bool running_ = false;
    bool again_ = false;
};

// The conflicts whose resolution was sent and has not been answered yet.
class ResolutionsInFlight {
public:
    // True when no resolution of this conflict is in flight; it is then marked as sent.
    [[nodiscard]] bool begin(std::int64_t id) { return ids_.insert(id).second; }
    void end(std::int64_t id) { ids_.erase(id); }
    [[nodiscard]] bool running(std::int64_t id) const { return ids_.contains(id); }

private:
    std::set<std::int64_t> ids_;
};

} // namespace kestrun_cloud_sync::pages
