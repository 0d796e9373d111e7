#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

// A value reachable only through a held lock.
namespace kestrun_core {

// A mutex that serves waiters in the order they arrived: a bus call that waits for the service must not
// be overtaken forever by the tick or by a stream of later calls. A release hands the lock straight to the
// oldest waiter and wakes that one alone, so draining N waiters costs N wake-ups, not N².
class FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock()
    {
        std::unique_lock guard(state_);
        ++queued_;
        if (!held_) {
            held_ = true;
            return;
        }
        Waiter self;
        waiters_.push_back(&self);
        self.turn.wait(guard, [&] { return self.granted; });
    }

    void unlock()
    {
        const std::lock_guard guard(state_);
        --queued_;
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
        // Still under the lock: the waiter cannot see `granted`, return and destroy its condition before
        // this notification is done.
        next->turn.notify_one();
    }

    // How many hold or wait for the lock.
    [[nodiscard]] std::uint64_t queued()
    {
        const std::lock_guard guard(state_);
        return queued_;
    }

private:
    // Lives on the waiting thread's stack until the lock is handed to it.
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
    };

    std::mutex state_;
    std::deque<Waiter*> waiters_;
    bool held_ = false;
    std::uint64_t queued_ = 0;
};

template <class T, class Mutex = std::mutex> class Guarded {
public:
    // Access for as long as it lives; the lock is released when it goes.
    class Lock {
    public:
        Lock(Lock&&) noexcept = default;
        Lock& operator=(Lock&&) noexcept = default;

        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Guarded;
        Lock(Mutex& mutex, T& value)
            : lock_(mutex)
            , value_(&value)
        {
        }

        std::unique_lock<Mutex> lock_;
        T* value_;
    };

    explicit Guarded(T value)
        : value_(std::move(value))
    {
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    [[nodiscard]] Lock lock() { return Lock(mutex_, value_); }

private:
    Mutex mutex_;
    T value_;
};

} // namespace kestrun_core
