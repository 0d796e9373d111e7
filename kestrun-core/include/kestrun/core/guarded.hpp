#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

// A value reachable only through a held lock.
namespace kestrun_core {

// A mutex that serves waiters in the order they arrived (a ticket lock): a bus call that waits for the
// service must not be overtaken forever by the tick or by a stream of later calls.
class FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock()
    {
        std::unique_lock guard(state_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(guard, [&] { return now_serving_ == ticket; });
    }

    void unlock()
    {
        {
            std::lock_guard guard(state_);
            ++now_serving_;
        }
        turn_.notify_all();
    }

    // How many hold or wait for the lock.
    [[nodiscard]] std::uint64_t queued()
    {
        std::lock_guard guard(state_);
        return next_ticket_ - now_serving_;
    }

private:
    std::mutex state_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t now_serving_ = 0;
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
