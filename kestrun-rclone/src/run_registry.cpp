/*
 * Keeps running children in two records: a mutex-guarded list with their details and a fixed array
 * of atomic pids readable without the lock. note_child fills both, and forget_and_reap clears both
 * before it collects the exit status. The waiting functions only look at the child first, leaving
 * it a zombie, and hand the reaping to forget_and_reap.
 */
#include "run_registry.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include "kestrun/core/raii.hpp"

namespace kestrun_rclone {

namespace detail {

    std::array<std::atomic<pid_t>, kSlots> g_slots {};

    using kestrun_core::Immortal;

    std::shared_ptr<Registry> registry()
    {
        static const Immortal<std::shared_ptr<Registry>> state(std::make_shared<Registry>());
        return state.value;
    }

    void note_child(const ChildPlan& plan, pid_t pid)
    {
        const auto state = registry();
        const std::lock_guard lock(state->mutex);
        state->children.push_back({ pid, plan.whole_group, plan.kind, plan.args, plan.remote });
        // With whole_group false, pid 4321 is stored as -4321; 0 marks a free slot.
        const pid_t encoded = plan.whole_group ? pid : -pid;
        for (auto& slot : g_slots) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, encoded))
                break;
        }
    }

    int forget_and_reap(pid_t pid)
    {
        const auto state = registry();
        const std::lock_guard lock(state->mutex);
        std::erase_if(state->children, [&](const LiveChild& child) { return child.pid == pid; });
        for (auto& slot : g_slots) {
            pid_t seen = slot.load();
            if (seen == pid || seen == -pid)
                slot.compare_exchange_strong(seen, 0);
        }
        int status = 0;
        // Blocks with the mutex held if the child still runs, so callers make sure it has ended or
        // is about to.
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return 0;
        }
        return status;
    }

    void kill_group(pid_t pid, int signal_number)
    {
        ::kill(-pid, signal_number);
        ::kill(pid, signal_number);
    }

    int wait_blocking(pid_t pid)
    {
        siginfo_t info {};
        // The long wait happens here, without the lock; WNOWAIT keeps the pid reserved until the
        // records are cleared.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR)
                break;
        }
        return forget_and_reap(pid);
    }

    std::optional<int> reap_if_ended(pid_t pid)
    {
        // Zeroed because WNOHANG also succeeds while the child runs; si_pid then stays 0 and
        // differs from pid.
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0
            || info.si_pid != pid)
            return std::nullopt;
        return forget_and_reap(pid);
    }

} // namespace detail

using namespace detail;

void set_child_owner_tag(std::string tag)
{
    const auto state = registry();
    const std::lock_guard lock(state->mutex);
    state->owner_tag = std::move(tag);
}

std::string child_owner_tag()
{
    const auto state = registry();
    const std::lock_guard lock(state->mutex);
    return state->owner_tag;
}

} // namespace kestrun_rclone
