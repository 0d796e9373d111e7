#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "support/sandbox.hpp"

namespace kestrun_rclone_test {

// Sends every log line (debug and up, no colour) to a file for the test to read; back to standard
// output afterwards.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& file)
        : file_(file)
        , fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
        kestrun_core::log::configure(kestrun_core::log::Filter::parse("debug"), false, fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture()
    {
        kestrun_core::log::configure(kestrun_core::log::Filter::parse("info"), false, 1);
        ::close(fd_);
    }

    [[nodiscard]] std::string text() const { return kestrun_test::read_file(file_); }

private:
    std::filesystem::path file_;
    int fd_;
};

} // namespace kestrun_rclone_test
