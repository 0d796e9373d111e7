#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun/core/raii.hpp"

namespace kestrun_test {

// Sends the log lines the filter lets through (no colour) to a fresh file for the test to read, and back
// to standard output at the "info" level afterwards.
class LogCapture {
public:
    explicit LogCapture(std::filesystem::path file, std::string_view filter = "debug");
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    // Everything written so far.
    [[nodiscard]] std::string text() const;

private:
    std::filesystem::path file_;
    kestrun_core::UniqueFd fd_;
};

} // namespace kestrun_test
