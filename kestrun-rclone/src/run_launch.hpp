#pragma once

// Private to run's sources: what a child is started from, and the one way it is started.

#include <csignal>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

#include "kestrun/core/raii.hpp"
#include "kestrun/rclone/run.hpp"

namespace kestrun_rclone::detail {

using kestrun_core::UniqueFd;

std::error_code errno_code(int error_number);

// The bytes as they are when they are valid UTF-8, else made valid.
std::string valid_text(std::string bytes);

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe();

// What one of the child's standard descriptors becomes.
struct StdTarget {
    enum class Kind { Null, Fd };
    Kind kind = Kind::Null;
    int fd = -1;
};

// Everything the child needs between fork and exec, built before the fork: the child may only make
// async-signal-safe calls, so it allocates nothing and formats nothing but its own number.
struct ChildPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> arg_pointers;
    std::vector<char*> env_pointers;
    // "QUILLMERE_CHILD=<child>:<owner>:<tag>", the child's own number written in by the child.
    std::vector<char> marker;
    std::size_t marker_slot = 0;
    std::string rest_of_marker; // ":<owner>:<tag>"
    std::optional<std::filesystem::path> working_dir;
    StdTarget out;
    StdTarget err;
    int death_signal = SIGKILL;
    pid_t parent = 0;
    bool whole_group = true;
    ChildKind kind = ChildKind::Run;
    std::string remote;
};

inline constexpr std::string_view kMarkerName = "QUILLMERE_CHILD=";

// Starts the child with our rules: stdin on /dev/null, the given stdout/stderr, every other
// descriptor closed, its own process group, default signal handling and an empty signal mask, and
// the kernel's parent-death signal.
std::expected<pid_t, SpawnError> spawn_child(const std::vector<std::string>& argv,
    const std::vector<EnvChange>& env_changes, const std::optional<std::filesystem::path>& working_dir,
    StdTarget out, StdTarget err, ChildKind kind = ChildKind::Run, bool whole_group = true,
    std::string remote = {});

} // namespace kestrun_rclone::detail
