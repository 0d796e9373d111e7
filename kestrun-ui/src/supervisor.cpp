/*
 * Makes sure a service process answers the caller's probe, replacing what stands in its way.
 * Recovery ends the owner of the service's bus name, stops the systemd unit, signals the serving
 * processes that remain, starts the program with its output in the log, and probes until it
 * answers. The two functions that run this whole sequence hold one process-wide mutex throughout,
 * even while calling the probe, so a probe must not call back into them. Signals go through
 * process handles whose identity is checked after opening, because a bare pid may be reused.
 */
#include "supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gio/gio.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/core/process.hpp"
#include "kestrun/core/text.hpp"
#include "service_bus.hpp"

namespace kestrun_cloud_sync::supervisor {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;
namespace proc = kestrun_core::proc;
using kestrun_core::Error;
using kestrun_core::GRef;
using kestrun_core::UniqueFd;
using namespace std::chrono_literals;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_sync::supervisor";
    constexpr const char* kSystemdUnit = "kestrun-cloud-syncd.service";

    // Whoever supervises holds this: a second caller waits and then finds the first one's service.
    std::mutex& supervision_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    // A missing or unreadable file gives an empty string, so the caller has no error case to
    // handle.
    std::string read_small_file(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return in.bad() ? std::string() : text.str();
    }

    // The session bus a process with this environment talks to: its DBUS_SESSION_BUS_ADDRESS, else the
    // per-user bus under XDG_RUNTIME_DIR, as GIO and sd-bus both default.
    std::string session_bus_of(const std::function<std::optional<std::string>(std::string_view)>& lookup)
    {
        // With no address set and XDG_RUNTIME_DIR=/run/user/1000, the result is
        // "unix:path=/run/user/1000/bus"; with neither variable set it is an empty string.
        if (auto address = lookup("DBUS_SESSION_BUS_ADDRESS"))
            return *address;
        if (auto runtime_dir = lookup("XDG_RUNTIME_DIR"))
            return "unix:path=" + *runtime_dir + "/bus";
        return {};
    }

    std::string own_session_bus()
    {
        return session_bus_of([](std::string_view name) -> std::optional<std::string> {
            // A string_view need not end in a NUL, which g_getenv requires, hence the temporary
            // string.
            const char* value = g_getenv(std::string(name).c_str());
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        });
    }

    std::string process_session_bus(const fs::path& proc_dir)
    {
        return session_bus_of([&](std::string_view name) { return proc::environment_value(proc_dir, name); });
    }

    // Judges a process by its executable's file name (a replaced binary still counts), its session bus
    // and the arguments it was started with.
    bool is_serving_process(const fs::path& proc_dir, const std::vector<std::string>& args)
    {
        if (proc::executable(proc_dir).filename().native() != kDaemonProgram)
            return false;
        // A service on another session bus (another login of the same user) competes for nothing here.
        if (process_session_bus(proc_dir) != own_session_bus())
            return false;
        // With no argv[0] to skip, begin() + 1 below would run past the end. Past argv[0],
        // nothing, "serve" or "--x serve" counts as serving, while "authorize" does not.
        if (args.empty())
            return false;
        // No subcommand, or "serve"; options aside. "authorize" (a sign-in in progress) and the other
        // one-shot commands are left alone.
        return std::all_of(args.begin() + 1, args.end(),
            [](const std::string& arg) { return arg == "serve" || arg.starts_with('-'); });
    }

    // Reads the user, executable and arguments afresh, for a pid that was listed a moment ago and
    // may have been reused since.
    bool is_serving_instance(const fs::path& proc_dir)
    {
        return proc::real_uid(proc_dir) == ::getuid()
            && is_serving_process(proc_dir, proc::arguments(proc_dir));
    }

    // A handle on the process itself, so that a signal can never reach a later process given the same
    // id. Opened before the identity is checked: the check then speaks of the process the handle holds.
    UniqueFd open_process(pid_t pid)
    {
        // A pid without a process, or a kernel without pidfds, gives -1, which the callers catch
        // with valid().
        return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }

    // The result is ignored: when the process has already exited, the call just fails.
    void signal_process(const UniqueFd& process, int signal_number)
    {
        if (process.valid())
            ::syscall(SYS_pidfd_send_signal, process.get(), signal_number, nullptr, 0);
    }

    // The process id behind the service's bus name, asked of the bus daemon on a connection of our own.
    std::optional<pid_t> name_owner_pid()
    {
        const auto opened = open_private_session_bus();
        if (!opened)
            return std::nullopt;
        const GRef<GDBusConnection>& connection = *opened;
        // Gives null on a bus error or a reply of another type, so a name that nobody owns ends
        // the lookup without a pid.
        auto ask = [&](const char* member, GVariant* arguments, const char* reply_type) {
            return kestrun_core::GVariantPtr(g_dbus_connection_call_sync(connection.get(),
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member, arguments,
                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        };
        std::optional<pid_t> pid;
        if (const auto owner = ask("GetNameOwner", g_variant_new("(s)", kDaemonBusName), "(s)")) {
            // This will point into owner's memory, so the second question has to be asked while
            // owner is alive. Asking by unique name ties the pid to the very connection that held
            // the service's name.
            const gchar* unique_name = nullptr;
            g_variant_get(owner.get(), "(&s)", &unique_name);
            if (const auto id = ask("GetConnectionUnixProcessID", g_variant_new("(s)", unique_name), "(u)")) {
                guint32 value = 0;
                g_variant_get(id.get(), "(u)", &value);
                pid = static_cast<pid_t>(value);
            }
        }
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        return pid;
    }

    void sleep_for(std::chrono::milliseconds duration)
    {
        std::this_thread::sleep_for(duration);
    }

    // Probes up to `times` times, `every` apart, waiting before each probe.
    bool probe_for(const std::function<bool()>& probe, int times, std::chrono::milliseconds every)
    {
        // 25 probes 200 ms apart come to 5 s of sleeping, plus whatever time the probes themselves
        // take. Zero times gives false without probing.
        for (int i = 0; i < times; ++i) {
            sleep_for(every);
            if (probe())
                return true;
        }
        return false;
    }

    // Creates the log's folder private to the user and opens the log for appending, refusing links.
    Result<UniqueFd> open_log(const fs::path& log_path)
    {
        const fs::path folder = log_path.parent_path();
        std::error_code error;
        // The error code is not looked at, because a folder that could not be made shows up when
        // it is opened below.
        fs::create_directories(folder, error);
        // The data folder holds the state of the user's accounts; the log names their files.
        ::chmod(folder.parent_path().c_str(), 0700);
        ::chmod(folder.c_str(), 0700);
        const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd file;
        if (dir.valid()) {
            // Opening relative to the folder's handle puts the file in the folder just opened,
            // even if its path is replaced meanwhile. O_APPEND keeps the output of earlier runs.
            // The mode here counts only for a new file, so fchmod below brings an existing one to
            // 0600 too.
            file.reset(::openat(dir.get(), log_path.filename().c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        if (!file.valid())
            return std::unexpected(
                Error("não foi possível escrever " + log_path.string(), { kestrun_core::io_text(errno) }));
        ::fchmod(file.get(), 0600);
        return file;
    }

} // namespace

Result<fs::path> daemon_log_path()
{
    auto paths = kestrun_core::AppPaths::resolve();
    if (!paths)
        return std::unexpected(Error(paths.error()));
    return paths->logs_dir() / "daemon.log";
}

int run_quiet(const std::vector<std::string>& argv)
{
    const auto ran = kestrun_core::process::run(
        argv, { .out = kestrun_core::process::Stream::Null, .err = kestrun_core::process::Stream::Null });
    return ran ? ran->status.code.value_or(-1) : -1;
}

std::vector<pid_t> find_serving_instances()
{
    std::vector<pid_t> found;
    // The pids are a snapshot, and a process may exit right after it is listed; reclaim_bus
    // therefore checks each one again through a handle.
    for (const auto& process : proc::own_processes([](const proc::Process& candidate) {
             return is_serving_process(proc::dir_of(candidate.pid), candidate.args);
         }))
        found.push_back(process.pid);
    return found;
}

void kill_name_owner()
{
    const auto pid = name_owner_pid();
    // Zero and negative numbers do not name a single process, and our own pid would end this
    // program.
    if (!pid || *pid <= 0 || *pid == ::getpid())
        return;
    const UniqueFd process = open_process(*pid);
    if (!process.valid() || proc::real_uid(proc::dir_of(*pid)) != ::getuid())
        return;
    log::warn(kTarget, "encerrando dono antigo do bus Quillmere", { { "pid", *pid } });
    signal_process(process, SIGTERM);
    sleep_for(400ms);
    // Sent without asking whether SIGTERM was enough: the handle still means the old process, so
    // if that one is gone the signal reaches nobody.
    signal_process(process, SIGKILL);
}

// Takes no lock, since the callers here already hold the supervision mutex, which is not
// recursive. The unit is stopped before the scan so that systemd does not answer a signalled
// process with a restart.
void reclaim_bus()
{
    kill_name_owner();
    // The exit status is dropped: without systemctl or the unit there is simply nothing to stop
    // here.
    run_quiet({ "systemctl", "--user", "stop", kSystemdUnit });
    for (const pid_t pid : find_serving_instances()) {
        const UniqueFd process = open_process(pid);
        if (process.valid() && is_serving_instance(proc::dir_of(pid)))
            signal_process(process, SIGTERM);
    }
}

Result<void> spawn_engine(const fs::path& bin)
{
    const fs::path log_path = KR_TRY(daemon_log_path());
    UniqueFd out = KR_TRY(open_log(log_path));
    // 3 is the lowest number the duplicate may get, which keeps it clear of the standard streams 0
    // to 2. Both handles share one open file, and with it the append mode.
    UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    if (!err.valid())
        return std::unexpected(Error("clone do log do motor", { kestrun_core::io_text(errno) }));

    log::info(kTarget, "iniciando motor Quillmere", { { "bin", bin }, { "log", log_path } });
    const char* filter = g_getenv("QUILLMERE_LOG");
    // An unset value, or one that is not valid UTF-8, is replaced by "info" below.
    const bool usable_filter = filter != nullptr && g_utf8_validate(filter, -1, nullptr) == TRUE;
    const std::string program = bin.string();
    // A session of its own: a Ctrl+C in the terminal that started the desktop program must not reach the
    // service.
    const auto started = kestrun_core::process::start({ program, "serve" },
        { .env = { { "QUILLMERE_MANAGED", "1" }, { "QUILLMERE_LOG", usable_filter ? filter : "info" } },
            .out = std::move(out),
            .err = std::move(err),
            .new_session = true });
    // Success only means that the program was started; whether it serves is for the callers'
    // probes to find out.
    if (!started)
        return std::unexpected(Error("falha ao executar " + program, { started.error().message() }));
    return {};
}

Result<void> ensure_engine_running(
    const fs::path& bin, const std::function<bool()>& probe, FirstWait first_wait)
{
    // Held through all the waiting below, so a second caller blocks until the first is done and
    // then usually leaves at the first probe.
    const std::lock_guard lock(supervision_mutex());
    if (probe())
        return {};
    std::error_code error;
    // The bare program name is not a path whose existence can be tested, so it skips this check.
    if (bin != kDaemonProgram && !fs::exists(bin, error)) {
        return std::unexpected(Error("Motor do Quillmere não encontrado em " + bin.string()
            + ".\nBaixe de novo o AppImage Quillmere."));
    }
    if (first_wait == FirstWait::ForStarting && probe_for(probe, 25, 200ms)) {
        log::info(kTarget, "motor Quillmere já estava no ar");
        return {};
    }
    // A failing round sleeps 0.4 s and then 50 times 200 ms, so three of them keep the caller for
    // at least 31 s.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        log::warn(kTarget, "recuperando motor Quillmere", { { "attempt", attempt }, { "bin", bin } });
        reclaim_bus();
        sleep_for(400ms);
        // Another party may have brought the service up during the pause, and a second one would
        // compete for the same bus name.
        if (probe())
            return {};
        // A failed start is only logged; the probes still run, and the next round tries again.
        if (auto started = spawn_engine(bin); !started)
            log::warn(kTarget, "spawn motor", { { "error", started.error() } });
        if (probe_for(probe, 50, 200ms)) {
            log::info(kTarget, "motor Quillmere pronto");
            return {};
        }
    }
    const auto log_path = daemon_log_path();
    // Stays empty when the log cannot be read or is not valid UTF-8, and log_tail then puts its
    // fixed phrase into the error.
    std::string text;
    if (log_path) {
        text = read_small_file(*log_path);
        if (!kestrun_core::is_valid_utf8(text))
            text.clear();
    }
    return std::unexpected(Error("Não foi possível iniciar o motor do Quillmere.\nDetalhes:\n"
        + log_tail(text, 8) + "\nLog: " + (log_path ? log_path->string() : std::string())));
}

// Does not probe first, because the outdated service may well still answer. There is one attempt
// only, with 40 probes 150 ms apart, or 6 s.
Result<void> force_restart_engine(const fs::path& bin, const std::function<bool()>& probe)
{
    const std::lock_guard lock(supervision_mutex());
    log::warn(kTarget, "force restart motor Quillmere", { { "bin", bin } });
    reclaim_bus();
    sleep_for(500ms);
    KR_TRY(spawn_engine(bin));
    if (probe_for(probe, 40, 150ms))
        return {};
    return std::unexpected(Error("motor não voltou após reinício forçado"));
}

std::string log_tail(const std::string& text, std::size_t count)
{
    // The views point into text, so nothing is copied until the join. "a\nb\n" gives the lines a
    // and b, with no empty third one, since the loop stops once nothing is left; with a count of
    // 1, first is 1 and the result is "b".
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first)
            joined += '\n';
        joined += lines[i];
    }
    // Also catches empty text, a count of 0 and tails made only of blank lines.
    if (kestrun_core::trim_white_space(joined).empty())
        return "(sem detalhes no log)";
    return joined;
}

} // namespace kestrun_cloud_sync::supervisor
