#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_test {

struct ProcessResult {
    int exit_status = -1; // -1 when the child was killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program (argv, no shell) with extra environment variables, stdin on /dev/null, and
// collects both outputs. The child is killed when the time runs out.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv,
    const std::map<std::string, std::optional<std::string>>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The sockets on a TCP port with the processes that hold them, as `ss` shows them: what a test that
// found the port taken prints, so the holder can be named.
[[nodiscard]] std::string tcp_port_holders(std::uint16_t port);

// Ends the `rclone authorize` runs that tests left behind: those whose HOME is this test's sandbox or a
// test sandbox that no longer exists. A live test's sign-in, and the user's own, are left alone. Waits
// (bounded) until they are gone; false when one is still there.
bool end_left_sign_ins();

} // namespace kestrun_test
