#include "kestrun/rclone/mount.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/vfs.hpp"

namespace kestrun_rclone {

namespace {

    constexpr const char* kTarget = "kestrun_rclone::mount";
    namespace log = kestrun_core::log;
    namespace proc = kestrun_core::proc;
    using namespace std::chrono_literals;

    // How long `unmount` waits for the killed child to be reaped. A child stuck in the kernel must not
    // hold its caller (and the service mutex) for ever; the runner still reaps it later.
    constexpr auto kReapLimit = 10s;
    // Each system tool run: whatever touches a folder whose FUSE server is stopped waits for it, so a
    // tool that overruns this is killed (and reaped) instead.
    constexpr auto kToolLimit = 10s;
    constexpr auto kUploadPoll = 250ms;
    constexpr auto kQuietConfirm = 500ms;
    // How much of a child's last output an early-exit error carries.
    constexpr std::size_t kOutputShown = 2000;
    // Links followed while looking a folder up in the mount table.
    constexpr int kLinkDepth = 8;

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

    // The path made absolute against the working folder, without touching it; unchanged when the
    // working folder cannot be read (the tools still get it after "--").
    std::filesystem::path absolute_path(const std::filesystem::path& path)
    {
        std::error_code error;
        auto absolute = std::filesystem::absolute(path, error);
        if (error)
            return path;
        absolute = absolute.lexically_normal();
        // "/a/b/" names "/a/b"
        if (!absolute.has_filename() && absolute.has_relative_path())
            absolute = absolute.parent_path();
        return absolute;
    }

    // Runs a system tool, within its time limit and with its output dropped, and reports whether it
    // exited with status 0.
    bool run_tool(const std::vector<std::string>& argv)
    {
        CaptureOptions options;
        options.timeout = kToolLimit;
        const auto result = run_captured(argv, options);
        if (result && result->timed_out)
            log::warn(kTarget, "ferramenta do sistema excedeu o tempo e foi encerrada",
                { { "bin", argv.front() }, { "limit_secs", static_cast<long>(kToolLimit.count()) } });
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
    return run_tool({ "mountpoint", "-q", "--", path_text(absolute_path(path)) });
}

std::optional<MountPoint> mount_at(const std::filesystem::path& path)
{
    std::filesystem::path folder = absolute_path(path);
    for (int depth = 0; depth <= kLinkDepth; ++depth) {
        // The folders above are resolved as the kernel wrote them; the folder itself is never looked
        // at before the table has been read.
        std::error_code error;
        auto parent = std::filesystem::weakly_canonical(folder.parent_path(), error);
        if (error)
            parent = folder.parent_path();
        const std::filesystem::path wanted = folder.has_filename() ? parent / folder.filename() : parent;
        const auto table = proc::mount_table();
        for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
            if (std::filesystem::path(entry->mount_point) == wanted)
                return MountPoint { entry->device, entry->mount_point, entry->fs_type, entry->source };
        }
        // Not a mount point: looking at it cannot block. Only a link leads further.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(wanted, error)))
            return std::nullopt;
        const auto target = std::filesystem::read_symlink(wanted, error);
        if (error)
            return std::nullopt;
        folder = (target.is_absolute() ? target : parent / target).lexically_normal();
    }
    return std::nullopt;
}

bool in_mount_table(const std::filesystem::path& path)
{
    return mount_at(path).has_value();
}

void unmount_path(const std::filesystem::path& path)
{
    // A mount point is released without being looked at: a FUSE mount whose server is stopped would
    // hang the look, one whose server died fails it. Only a path that is not there is skipped.
    const auto mounted = mount_at(path);
    std::filesystem::path target = absolute_path(path);
    if (mounted) {
        target = mounted->path;
    } else {
        struct stat info { };
        if (::stat(target.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return;
    }
    const std::string text = path_text(target);
    for (const char* tool : { "fusermount3", "fusermount" }) {
        if (run_tool({ tool, "-uz", "--", text })) {
            log::info(kTarget, "desmontado", { { "path", path }, { "bin", tool } });
            return;
        }
    }
    if (run_tool({ "umount", "-l", "--", text }))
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
    for (const pid_t pid : find_rclone_mount_processes(path)) {
        ::kill(pid, SIGTERM);
        // A stopped process keeps the terminate signal pending until it runs again.
        ::kill(pid, SIGCONT);
    }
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
    std::string rc_addr, RcCredentials credentials, std::chrono::seconds upload_limit)
    : child_(std::move(child))
    , remote_(std::move(remote))
    , mount_path_(std::move(mount_path))
    , rc_addr_(std::move(rc_addr))
    , pid_(child_.pid() > 0 ? static_cast<std::uint32_t>(child_.pid()) : 0)
    , credentials_(std::move(credentials))
    , upload_limit_(upload_limit)
{
    // A dropped handle leaves the mount alone; the runner still reaps the child when it ends.
    child_.leave_running();
}

RcloneError MountHandle::exited_early()
{
    std::string message = "rclone mount encerrou antes de montar a pasta";
    if (const auto status = child_.try_wait())
        message += " (" + status->describe() + ")";
    std::string output = child_.captured_err();
    // The output is read on its own thread and may trail the exit by a moment.
    for (int tries = 0; output.empty() && tries < 10; ++tries) {
        std::this_thread::sleep_for(20ms);
        output = child_.captured_err();
    }
    const auto end = output.find_last_not_of(" \t\r\n");
    output.erase(end == std::string::npos ? 0 : end + 1);
    if (output.size() > kOutputShown)
        output.erase(0, output.size() - kOutputShown);
    if (!output.empty())
        message += ": " + output;
    return RcloneError::message(message);
}

RcloneResult<void> MountHandle::wait_ready(
    std::chrono::milliseconds duration, const std::function<bool()>& cancelled)
{
    const RcClient client = rc_client();
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        if (cancelled && cancelled())
            return std::unexpected(RcloneError::message(kMountCancelled));
        if (client.is_alive())
            return {};
        if (!is_running())
            return std::unexpected(exited_early());
        if (std::chrono::steady_clock::now() - started > duration)
            return std::unexpected(RcloneError::message("timeout aguardando RC em " + rc_addr_));
        std::this_thread::sleep_for(200ms);
    }
}

void MountHandle::wait_for_uploads() const
{
    const RcClient client = rc_client();
    const auto deadline = std::chrono::steady_clock::now() + upload_limit_;
    bool quiet_once = false;
    while (true) {
        // A stopped or dead rclone answers nothing, and then nothing more can be uploaded either.
        const auto stats = client.post_json("/vfs/stats", nlohmann::json::object(), RcClient::kProbeLimit);
        if (!stats)
            return;
        const std::uint64_t pending = pending_uploads(*stats).value_or(0);
        // The kernel hands a closed file over to rclone a moment after close() returns, so one quiet
        // answer may come before the file just written is queued: only a second one, a little later,
        // counts.
        if (pending == 0 && quiet_once)
            return;
        quiet_once = pending == 0;
        if (pending > 0 && std::chrono::steady_clock::now() >= deadline) {
            log::warn(kTarget, "envios pendentes não terminaram a tempo; desmontando assim mesmo",
                { { "path", mount_path_ }, { "pending", pending },
                    { "limit_secs", static_cast<long>(upload_limit_.count()) } });
            return;
        }
        std::this_thread::sleep_for(quiet_once ? kQuietConfirm : kUploadPoll);
    }
}

RcloneResult<void> MountHandle::unmount() &&
{
    const bool ended_before = !is_running();
    if (!ended_before)
        wait_for_uploads();
    // The child goes first: once it is gone the folder is a dead mount that the lazy release below
    // detaches at once, where a stopped server would hold any tool that looks at it.
    child_.kill();
    const auto mounted = mount_at(mount_path_);
    // A child that had ended by itself may have seen its folder mounted again by another holder
    // since, and the kernel hands out device numbers again: the mount is this one's dead one only
    // while no live rclone serves the folder.
    const bool ours = mounted && (device_.empty() || mounted->device == device_)
        && (!ended_before || find_rclone_mount_processes(mount_path_).empty());
    if (ours)
        unmount_path(mount_path_);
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

namespace {

    // Clears the folder of an earlier rclone mount whose server is gone. Any other mount point there
    // is someone else's (a tmpfs, the user's own FUSE mount) and is refused, never detached.
    RcloneResult<void> clear_stale_mount(const std::filesystem::path& folder)
    {
        bool released = false;
        // Mounts may be stacked; each rclone one on top is released in turn.
        for (int round = 0; round < 4; ++round) {
            const auto mounted = mount_at(folder);
            if (!mounted)
                break;
            if (mounted->fs_type != "fuse.rclone")
                return std::unexpected(RcloneError::message(fmt::format(
                    "{} já é um ponto de montagem ({}) que não é do rclone; desmonte-o antes de montar",
                    path_text(folder), kestrun_core::to_valid_utf8(mounted->fs_type))));
            unmount_path(folder);
            released = true;
        }
        if (mount_at(folder))
            return std::unexpected(RcloneError::message(
                fmt::format("não foi possível liberar a montagem antiga em {}", path_text(folder))));
        if (released)
            std::this_thread::sleep_for(300ms);
        return {};
    }

} // namespace

RcloneResult<MountHandle> RcloneBinary::mount(const MountOptions& given) const
{
    if (given.remote.empty())
        return std::unexpected(RcloneError::message("remote vazio"));
    if (given.mount_path.empty())
        return std::unexpected(RcloneError::message("mount_path vazio"));
    // A name that rclone would read as an option.
    KR_TRY(check_remote_name(given.remote));

    MountOptions options = given;
    options.mount_path = absolute_path(given.mount_path);
    const std::filesystem::path& folder = options.mount_path;

    // A live rclone serving the folder has a holder of its own (another `mount`, the service, the
    // user): ending it is not this mount's business.
    if (const auto serving = find_rclone_mount_processes(folder); !serving.empty())
        return std::unexpected(RcloneError::message(fmt::format(
            "{} já é servida por um rclone mount em execução (pid {}); desmonte-a antes de montar de novo",
            path_text(folder), serving.front())));
    // Before anything looks at the folder: a dead mount there fails every look.
    KR_TRY(clear_stale_mount(folder));

    std::error_code created;
    std::filesystem::create_directories(folder, created);
    if (created)
        return std::unexpected(RcloneError::io(created));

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
        { { "remote", options.remote }, { "path", folder }, { "rc_addr", log::display(rc_addr) } });

    SpawnOptions spawn;
    // The credentials go through the environment: a command line is readable by every local user.
    spawn.env = { { kRcUserVariable, credentials->user }, { kRcPasswordVariable, credentials->password } };
    spawn.out = OutputTarget::null();
    // Kept (its last part) for the error of a child that ends before the folder is mounted.
    spawn.err = OutputTarget::capture();
    auto child = ChildProcess::spawn(argv, spawn);
    if (!child)
        return std::unexpected(RcloneError::io(child.error().code));

    MountHandle handle(
        std::move(*child), options.remote, folder, rc_addr, std::move(*credentials), limits.mount_uploads);

    // Our own child is ended on every failure below, whatever its program is called, and then
    // whatever it mounted is released.
    auto give_up = [&handle, &folder](RcloneError error) -> RcloneResult<MountHandle> {
        handle.child_.kill();
        if (const auto mounted = mount_at(folder); mounted && mounted->fs_type == "fuse.rclone")
            unmount_path(folder);
        reap(handle.child_);
        return std::unexpected(std::move(error));
    };

    const auto first_wait = configured_limit(std::max<std::uint64_t>(options.timeout_secs, 5));
    if (auto ready = handle.wait_ready(first_wait, options.cancelled); !ready) {
        if (ready.error().display() != kMountCancelled)
            log::warn(
                kTarget, "mount pode ter falhado", { { "error", log::display(ready.error().display()) } });
        return give_up(ready.error());
    }

    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (true) {
        if (options.cancelled && options.cancelled())
            return give_up(RcloneError::message(kMountCancelled));
        // The kernel's table, not a look at the folder: a mount that is up but not answering yet must
        // not hold this loop.
        if (const auto mounted = mount_at(folder)) {
            handle.device_ = mounted->device;
            return handle;
        }
        if (!handle.is_running())
            return give_up(handle.exited_early());
        if (std::chrono::steady_clock::now() > deadline)
            return give_up(RcloneError::message(
                "rclone respondeu mas " + path_text(folder) + " não virou mount FUSE a tempo"));
        std::this_thread::sleep_for(150ms);
    }
}

} // namespace kestrun_rclone
