#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrun_cloud_syncd::mirror {

// A generation number per account. A cycle notes its account's number when it starts; stopping the
// mirror or removing the account moves the number on, and the cycle's transfer workers start no further
// job (and store no further progress) once it differs. Stopping the process moves every number on for
// good. Shared by the service and the workers, which never take the service mutex.
class CycleCancels {
public:
    [[nodiscard]] std::uint64_t generation(const std::string& account_id) const
    {
        std::lock_guard lock(mutex_);
        const auto found = generations_.find(account_id);
        return (found == generations_.end() ? 0 : found->second) + epoch_;
    }

    void cancel(const std::string& account_id)
    {
        std::lock_guard lock(mutex_);
        ++generations_[account_id];
    }

    // The process is stopping: every running cycle is cancelled and no new one starts.
    void stop_all()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++epoch_;
    }

    [[nodiscard]] bool stopping() const
    {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> generations_;
    std::uint64_t epoch_ = 0;
    bool stopping_ = false;
};

using SharedCycleCancels = std::shared_ptr<CycleCancels>;

} // namespace kestrun_cloud_syncd::mirror
