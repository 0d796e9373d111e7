#pragma once

#include <string_view>
#include <sys/types.h>
#include <vector>

#include "kestrun/core/proc.hpp"

// Reading /proc is the core's (kestrun/core/proc.hpp); the runner adds what its own children's marks say.
namespace kestrun_rclone::proc {

using kestrun_core::proc::arguments;
using kestrun_core::proc::environment_value;
using kestrun_core::proc::holds_socket;
using kestrun_core::proc::is_running;
using kestrun_core::proc::mount_table;
using kestrun_core::proc::MountEntry;
using kestrun_core::proc::own_processes;
using kestrun_core::proc::parse_mountinfo;
using kestrun_core::proc::Process;
using kestrun_core::proc::ProcessStat;
using kestrun_core::proc::read_file;
using kestrun_core::proc::real_uid;
using kestrun_core::proc::stat_of;
using kestrun_core::proc::tcp_socket_inodes;

// The children of an instance with this owner tag whose owner is gone: this user's processes whose mark
// (`QUILLMERE_CHILD=<self>:<owner>:<tag>`) names themselves (not a descendant that inherited it) and
// the tag, whose parent is no longer the owner, that are not zombies and are not `rclone mount`.
[[nodiscard]] std::vector<pid_t> orphaned_children(std::string_view tag);

} // namespace kestrun_rclone::proc
