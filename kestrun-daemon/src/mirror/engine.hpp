#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "kestrun/core/config.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/rclone/detect.hpp"
#include "mirror/cancel.hpp"
#include "mirror/progress.hpp"

// What the mirror engine keeps, and how it reaches what the service holds without knowing the service:
// every engine function is given the state it works on. The engine's state lives inside the service,
// under the service mutex, except for the two handles transfer workers use without that mutex.
namespace kestrun_cloud_syncd::mirror {

struct EngineState {
    // Each account's live progress, behind its own lock.
    SharedProgress progress = std::make_shared<kestrun_core::Guarded<ProgressMap>>(ProgressMap {});
    // Each account's cancel generation, read by transfer workers.
    SharedCycleCancels cancels = std::make_shared<CycleCancels>();
    // The accounts whose cycle runs in this process.
    std::set<std::string> running_cycles;

    // Marks the account's cycle as running; false when one already runs.
    [[nodiscard]] bool begin_cycle(const std::string& account_id)
    {
        return running_cycles.insert(account_id).second;
    }
    void end_cycle(const std::string& account_id) { running_cycles.erase(account_id); }
};

// The service's state an engine step works on, lent for as long as the service mutex is held.
struct EngineContext {
    const kestrun_core::AppPaths& paths;
    // Changed in place; the engine saves it when the change is meant to last.
    kestrun_core::AppConfig& config;
    // The service's own connection.
    kestrun_core::AppState& state;
    // The rclone located when the service opened, or why none was.
    const kestrun_core::Result<kestrun_rclone::RcloneBinary> rclone;
    // Each account's last error.
    std::map<std::string, std::string>& last_errors;
    const bool paused;
    EngineState& engine;
};

// The service mutex held, and the context it lends; both go together.
class EngineLock {
public:
    template <class Lock>
    EngineLock(Lock lock, EngineContext context)
        : held_(std::make_unique<Held<Lock>>(std::move(lock)))
        , context_(std::move(context))
    {
    }

    EngineContext& operator*() { return context_; }
    EngineContext* operator->() { return &context_; }

private:
    struct HeldBase {
        HeldBase() = default;
        HeldBase(const HeldBase&) = delete;
        HeldBase& operator=(const HeldBase&) = delete;
        virtual ~HeldBase() = default;
    };
    template <class Lock> struct Held final : HeldBase {
        explicit Held(Lock taken)
            : lock(std::move(taken))
        {
        }
        Lock lock;
    };

    // Declared first so that it goes last: the lock is released after the context it guards.
    std::unique_ptr<HeldBase> held_;
    EngineContext context_;
};

// The value behind a shared guarded service that can lend an EngineContext.
template <class Shared>
concept LendsEngineContext = requires(Shared shared)
{
    {
        shared->lock()->engine_context()
        } -> std::same_as<EngineContext>;
};

// How an engine step that runs without the service mutex takes it for its short locked parts. Built from
// the shared service itself, so the engine never names the service's type.
class ServiceAccess {
public:
    // Reaches no service until one is assigned.
    ServiceAccess() = default;

    template <class Shared>
    requires LendsEngineContext<Shared> ServiceAccess(
        Shared shared) // NOLINT(google-explicit-constructor): stands in for the shared service
        : lock_([shared = std::move(shared)] {
            auto lock = shared->lock();
            EngineContext context = lock->engine_context();
            return EngineLock(std::move(lock), std::move(context));
        })
    {
    }

    // Waits for the service mutex.
    [[nodiscard]] EngineLock lock() const { return lock_(); }

private:
    std::function<EngineLock()> lock_;
};

} // namespace kestrun_cloud_syncd::mirror
