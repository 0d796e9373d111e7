#include "kestrun/rclone/mount.hpp"

#include "proc.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_rclone {

namespace {

    constexpr const char* kTarget = "kestrun_rclone::mount";
    namespace log = kestrun_core::log;
    using namespace std::chrono_literals;

    // How long `unmount` waits for the killed child to be reaped. A child stuck in the kernel must not
    // hold its caller (and the service mutex) for ever; the runner still reaps it later.
    constexpr auto kReapLimit = 10s;

    // Waits for a killed child; one that outlives the limit gets a line here and is reaped by the runner
    // later.
    void reap(ChildProcess& child)
    {
        if (!child.wait_for(kReapLimit))
            log::warn(kTarget, "rclone mount não terminou após o sinal", { { "pid", child.pid() } });
    }

    std::string path_text(const std::filesystem::path& path)
    {
        return kestrun_core::to_valid_utf8(path.native());
    }

    // A path rclone must never take for an option.
    std::string path_argument(const std::filesystem::path& path)
    {
        std::string text = path_text(path);
        if (text.starts_with('-'))
            text.insert(0, "./");
        return text;
    }

    // Runs a system tool with its output dropped and reports whether it exited with status 0.
    bool run_tool(const std::vector<std::string>& argv)
    {
        const auto result = run_captured(argv);
        return result && !result->timed_out && result->status.success();
    }

    // The folder without trailing separators and "." parts, so "/a/b/" and "/a/./b" name "/a/b".
    std::string comparable(const std::filesystem::path& path)
    {
        std::string text = path.lexically_normal().native();
        while (text.size() > 1 && text.ends_with('/'))
            text.pop_back();
        return text;
    }

    // rclone's command line: [program, global flags..., "mount", source, folder, flags...]. True when
    // the program is rclone, "mount" is its subcommand and one argument after it is exactly the folder.
    bool is_rclone_mount_of(
        const std::vector<std::string>& args, const std::string& comm, const std::string& folder)
    {
        if (args.empty())
            return false;
        const bool is_rclone = std::filesystem::path(args.front()).filename() == "rclone" || comm == "rclone";
        if (!is_rclone)
            return false;
        const auto mount = std::find(args.begin() + 1, args.end(), "mount");
        if (mount == args.end())
            return false;
        return std::any_of(mount + 1, args.end(),
            [&](const std::string& arg) { return !arg.starts_with("-") && comparable(arg) == folder; });
    }

} // namespace

std::vector<std::string> browse_optimized_flags()
{
    return {
        "--dir-cache-time",
        "72h",
        "--attr-timeout",
        "1s",
        "--poll-interval",
        "30s",
        "--vfs-read-chunk-size",
        "16M",
        "--vfs-read-chunk-size-limit",
        "256M",
        "--buffer-size",
        "32M",
        "--vfs-cache-max-age",
        "24h",
        "--vfs-cache-max-size",
        "8G",
        "--vfs-fast-fingerprint",
        "--no-checksum",
        "--use-mmap",
        "--drive-chunk-size",
        "64M",
        "--tpslimit",
        "10",
        "--tpslimit-burst",
        "10",
    };
}

RcloneResult<std::uint16_t> free_port()
{
    const kestrun_core::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid())
        return std::unexpected(RcloneError::io(std::error_code(errno, std::system_category())));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(RcloneError::io(std::error_code(errno, std::system_category())));
    socklen_t length = sizeof address;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(RcloneError::io(std::error_code(errno, std::system_category())));
    return ntohs(address.sin_port);
}

bool is_mountpoint(const std::filesystem::path& path)
{
    return run_tool({ "mountpoint", "-q", path_text(path) });
}

void unmount_path(const std::filesystem::path& path)
{
    struct stat info { };
    // Only a path that is not there is skipped: a FUSE mount whose process died fails here with
    // "Transport endpoint is not connected", and that is exactly the mount to release.
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return;
    const std::string text = path_text(path);
    for (const char* tool : { "fusermount3", "fusermount" }) {
        if (run_tool({ tool, "-uz", text })) {
            log::info(kTarget, "desmontado", { { "path", path }, { "bin", tool } });
            return;
        }
    }
    if (run_tool({ "umount", "-l", text }))
        return;
    log::warn(kTarget, "não foi possível desmontar (talvez já estivesse livre)", { { "path", path } });
}

std::vector<pid_t> find_rclone_mount_processes(const std::filesystem::path& path)
{
    const std::string folder = comparable(path);
    std::vector<pid_t> found;
    for (const auto& process : proc::own_processes(
             [&](const proc::Process& entry) { return is_rclone_mount_of(entry.args, entry.comm, folder); }))
        found.push_back(process.pid);
    return found;
}

void kill_stale_rclone_mount(const std::filesystem::path& path)
{
    for (const pid_t pid : find_rclone_mount_processes(path))
        ::kill(pid, SIGTERM);
}

std::vector<std::string> mount_arguments(const MountOptions& options, const std::string& rc_addr)
{
    std::vector<std::string> args = {
        "mount",
        options.remote.ends_with(':') ? options.remote : options.remote + ":",
        path_argument(options.mount_path),
        "--vfs-cache-mode",
        options.vfs_cache_mode,
        "--rc",
        "--rc-addr",
        rc_addr,
        "--allow-non-empty",
    };
    const auto flags = browse_optimized_flags();
    args.insert(args.end(), flags.begin(), flags.end());
    if (options.bandwidth_limit) {
        args.emplace_back("--bwlimit");
        args.push_back(*options.bandwidth_limit);
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    return args;
}

MountHandle::MountHandle(ChildProcess child, std::string remote, std::filesystem::path mount_path,
    std::string rc_addr, RcCredentials credentials)
    : child_(std::move(child))
    , remote_(std::move(remote))
    , mount_path_(std::move(mount_path))
    , rc_addr_(std::move(rc_addr))
    , pid_(child_.pid() > 0 ? static_cast<std::uint32_t>(child_.pid()) : 0)
    , credentials_(std::move(credentials))
{
    // A dropped handle leaves the mount alone; the runner still reaps the child when it ends.
    child_.leave_running();
}

RcloneResult<void> MountHandle::wait_ready(std::chrono::milliseconds duration) const
{
    const RcClient client = rc_client();
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        if (client.is_alive())
            return {};
        if (std::chrono::steady_clock::now() - started > duration)
            return std::unexpected(RcloneError::message("timeout aguardando RC em " + rc_addr_));
        std::this_thread::sleep_for(200ms);
    }
}

RcloneResult<void> MountHandle::unmount() &&
{
    unmount_path(mount_path_);
    child_.kill();
    reap(child_);
    return {};
}

bool MountHandle::is_running()
{
    return !child_.try_wait().has_value();
}

RcClient MountHandle::rc_client() const
{
    return RcClient(rc_addr_, credentials_);
}

RcloneResult<MountHandle> RcloneBinary::mount(const MountOptions& options) const
{
    if (options.remote.empty())
        return std::unexpected(RcloneError::message("remote vazio"));
    if (options.mount_path.empty())
        return std::unexpected(RcloneError::message("mount_path vazio"));
    // A name that rclone would read as an option.
    KR_TRY(check_remote_name(options.remote));

    std::error_code created;
    std::filesystem::create_directories(options.mount_path, created);
    if (created == std::errc::not_connected) {
        // A mount left behind by a crashed rclone: release it and try again.
        unmount_path(options.mount_path);
        created.clear();
        std::filesystem::create_directories(options.mount_path, created);
    }
    if (created)
        return std::unexpected(RcloneError::io(created));

    unmount_path(options.mount_path);
    kill_stale_rclone_mount(options.mount_path);
    std::this_thread::sleep_for(300ms);

    std::string rc_addr;
    if (options.rc_addr) {
        rc_addr = *options.rc_addr;
    } else {
        const auto port = KR_TRY(free_port());
        rc_addr = "127.0.0.1:" + std::to_string(port);
    }
    auto credentials = options.rc_credentials ? options.rc_credentials : RcCredentials::generate();
    if (!credentials)
        return std::unexpected(RcloneError::message("não foi possível gerar credenciais para o RC"));

    std::vector<std::string> argv = { path.native() };
    const auto args = mount_arguments(options, rc_addr);
    argv.insert(argv.end(), args.begin(), args.end());

    log::info(kTarget, "iniciando rclone mount",
        { { "remote", options.remote }, { "path", options.mount_path },
            { "rc_addr", log::display(rc_addr) } });

    SpawnOptions spawn;
    // The credentials go through the environment: a command line is readable by every local user.
    spawn.env = { { kRcUserVariable, credentials->user }, { kRcPasswordVariable, credentials->password } };
    spawn.out = OutputTarget::null();
    spawn.err = OutputTarget::null();
    auto child = ChildProcess::spawn(argv, spawn);
    if (!child)
        return std::unexpected(RcloneError::io(child.error().code));

    MountHandle handle(
        std::move(*child), options.remote, options.mount_path, rc_addr, std::move(*credentials));

    // Our own child is ended on every failure below, whatever its program is called.
    auto give_up = [&handle] {
        handle.child_.kill();
        reap(handle.child_);
    };

    const auto first_wait = std::chrono::seconds(std::max<std::uint64_t>(options.timeout_secs, 5));
    if (auto ready = handle.wait_ready(first_wait); !ready) {
        log::warn(kTarget, "mount pode ter falhado", { { "error", log::display(ready.error().display()) } });
        unmount_path(options.mount_path);
        kill_stale_rclone_mount(options.mount_path);
        give_up();
        return std::unexpected(ready.error());
    }

    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (true) {
        if (is_mountpoint(options.mount_path))
            return handle;
        if (!handle.is_running()) {
            unmount_path(options.mount_path);
            return std::unexpected(RcloneError::message("rclone mount encerrou antes de montar a pasta"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            unmount_path(options.mount_path);
            kill_stale_rclone_mount(options.mount_path);
            give_up();
            return std::unexpected(RcloneError::message(
                "rclone respondeu mas " + path_text(options.mount_path) + " não virou mount FUSE a tempo"));
        }
        std::this_thread::sleep_for(150ms);
    }
}

} // namespace kestrun_rclone
