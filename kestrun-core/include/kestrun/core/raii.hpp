#pragma once

#include <memory>
#include <unistd.h>
#include <utility>

namespace kestrun_core {

// Frees a C handle with the given function.
template <auto Fn> struct CDeleter {
    template <class T> void operator()(T* handle) const
    {
        if (handle != nullptr)
            Fn(handle);
    }
};

template <class T, auto Fn> using CHandle = std::unique_ptr<T, CDeleter<Fn>>;

// A file descriptor closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes now and gives close's own result, where a deferred write error shows: 0, or -1 with errno.
    int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A value that is never destroyed: detached threads may still reach it while the process exits and its
// statics go away.
template <class T> struct Immortal {
    union {
        T value;
    };
    template <class... Args>
    explicit Immortal(Args&&... args)
        : value(std::forward<Args>(args)...)
    {
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    ~Immortal() { }
};

} // namespace kestrun_core
