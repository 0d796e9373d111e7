#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/sandbox.hpp"

namespace kestrun_test {

// What the rclone wrapper on PATH does before (or instead of) handing over to the real rclone. Applies
// to every call, or only to calls with an argument exactly equal to `when_arg`.
struct RcloneWrapperBehaviour {
    std::string when_arg {};
    std::optional<int> sleep_secs {};
    std::string print_stdout {};
    std::string print_stderr {};
    // Exit with this code without running the real rclone.
    std::optional<int> exit_code {};
    // Run the real rclone, then exit with this code whatever it returned.
    std::optional<int> exit_code_after_real {};
};

// A sandbox with a folder standing in for the cloud, a remote "kestrun-gdrive" (an alias of that folder)
// in the sandbox's rclone configuration, and a wrapper named rclone first on PATH that records every
// call's arguments and can sleep, print chosen texts or exit with a chosen code.
// True when no live process (zombies aside) is left in the process group.
[[nodiscard]] bool process_group_empty(pid_t group);

class RcloneRemoteTest : public SandboxTest {
protected:
    static constexpr const char* kRemote = "kestrun-gdrive";

    void SetUp() override;

    [[nodiscard]] std::filesystem::path cloud() const { return root() / "cloud"; }
    [[nodiscard]] std::filesystem::path local() const { return root() / "local"; }
    [[nodiscard]] std::filesystem::path wrapper() const { return bin_dir() / "rclone"; }
    [[nodiscard]] const std::filesystem::path& real_rclone() const { return real_rclone_; }

    // Adds another alias remote of the given folder.
    void add_alias_remote(const std::string& name, const std::filesystem::path& target);
    void set_wrapper_behaviour(const RcloneWrapperBehaviour& behaviour);
    // Replaces the wrapper with another stand-in script: every {real} in it becomes the real rclone,
    // every key of `values` its value.
    void write_rclone_stand_in(std::string script, const std::map<std::string, std::string>& values = {});
    // The arguments of each call the wrapper saw, in order (the program name left out).
    [[nodiscard]] std::vector<std::vector<std::string>> recorded_calls() const;
    // The process id of the wrapper's latest call (also its process group under our runner).
    [[nodiscard]] pid_t last_wrapper_pid() const;

private:
    std::filesystem::path real_rclone_;
};

} // namespace kestrun_test
