#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrun_test {

// Where a child's standard output or error goes.
struct ChildOutput {
    enum class Kind { Inherit, Null, Descriptor, File };
    Kind kind = Kind::Inherit;
    int fd = -1; // Descriptor: duplicated onto the stream
    std::filesystem::path file; // File: appended to, created 0600 when missing

    [[nodiscard]] static ChildOutput inherit() { return {}; }
    [[nodiscard]] static ChildOutput null() { return { Kind::Null, -1, {} }; }
    [[nodiscard]] static ChildOutput descriptor(int fd) { return { Kind::Descriptor, fd, {} }; }
    [[nodiscard]] static ChildOutput append_to(std::filesystem::path file)
    {
        return { Kind::File, -1, std::move(file) };
    }
};

struct SpawnSpec {
    std::vector<std::string> argv;
    // "NAME=value" entries; absent: this process's environment.
    std::optional<std::vector<std::string>> env {};
    ChildOutput out {};
    ChildOutput err {};
    // A process group of its own, so that the whole group can be signalled.
    bool own_group = false;
};

// How the test support starts a program it then waits for itself: argv[0] looked up on this process's
// PATH (posix_spawnp; `env` does not change where it is looked for), no shell, standard input on
// /dev/null, no signal blocked, descriptors without close-on-exec handed down. The pid, or -1 when it
// could not be started. Tests that only need a program's output and exit run it through
// kestrun_core::process (or kestrun_rclone's runner); a few start their own children (fork,
// posix_spawn) to test what those give.
[[nodiscard]] pid_t spawn_child(const SpawnSpec& spec);

} // namespace kestrun_test
