/*
 * Talks to the background sync service over a private session-bus connection, and starts or
 * restarts that service when needed. A client is made by ensuring the service runs and then having
 * connect_proxy open the bus and get one GetStatus answer; its methods then make blocking calls
 * whose bus errors pass through map_dbus_err. Sign-in takes another path: a child process is run
 * and its output read, while SignInControl carries the cancel flag, the child's id and the address
 * between threads. ClientSlot shares the current client and the handlers for its loss or restart.
 */
#include "dbus_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stop_token>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/core/process.hpp"
#include "kestrun/core/runtime_deps.hpp"
#include "kestrun/core/status_read.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "supervisor.hpp"

namespace kestrun_cloud_sync {

using kestrun_core::GErrorPtr;
using kestrun_core::GRef;
using kestrun_core::GVariantPtr;
namespace fs = std::filesystem;
namespace log = kestrun_core::log;
using namespace std::chrono_literals;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_sync::dbus_client";
    constexpr const char* kNoRcloneText
        = "Falta o rclone no computador. Abra o Quillmere e use Instalar automaticamente (ou instale rclone "
          "pelo gerenciador de pacotes da sua distribuição).";
    constexpr std::string_view kFailedError = "org.freedesktop.DBus.Error.Failed";
    constexpr std::string_view kInvalidArgsError = "org.freedesktop.DBus.Error.InvalidArgs";
    // busctl's own default for a method call.
    constexpr int kProbeTimeoutMs = 25000;

    // One budget for opening the bus and for the GetStatus check after it, not 5 s for each.
    constexpr auto kConnectLimit = std::chrono::seconds(5);

    constexpr const char* kNoBusText
        = "Não foi possível falar com o sistema. Faça login gráfico e tente de novo.";
    constexpr const char* kNoAnswerText = "Quillmere não respondeu. Feche e abra o aplicativo novamente.";
    constexpr const char* kTimeoutText = "Timeout ao falar com o motor do Quillmere.";

    // Words in a bus error that mean the service is missing, or lacks what we call.
    constexpr std::array<std::string_view, 5> kRestartMarkers {
        "UnknownMethod",
        "UnknownObject",
        "UnknownInterface",
        "ServiceUnknown",
        // Calls never start the service through the bus, so a name without owner reads this way.
        "NameHasNoOwner",
    };

    // Cancels a GCancellable when the deadline passes, unless it is destroyed first.
    class DeadlineCancel {
    public:
        DeadlineCancel()
            : cancellable_(GRef<GCancellable>::adopt(g_cancellable_new()))
        {
        }

        // Starts the thread that waits for the deadline; an error when the system gives none.
        [[nodiscard]] Result<void> arm(std::chrono::steady_clock::time_point deadline)
        {
            // The lambda keeps this, which stays good because the mutex member makes the object
            // impossible to copy or move, and because the destructor joins the thread.
            thread_ = KR_TRY(kestrun_core::start_stoppable_thread(
                "quillmere-limit", [this, deadline](const std::stop_token& stop) {
                    std::unique_lock lock(mutex_);
                    // The predicate is constantly false, so a spurious wake-up goes back to
                    // waiting and just the deadline or a stop request ends the wait. Destroying
                    // the jthread requests that stop, so a quick connection does not sit out the
                    // rest of the 5 s.
                    wake_.wait_until(lock, stop, deadline, [] { return false; });
                    if (!stop.stop_requested())
                        g_cancellable_cancel(cancellable_.get());
                }));
            return {};
        }

        [[nodiscard]] GCancellable* get() const { return cancellable_.get(); }
        // Lets connect_proxy tell a timeout from other failures, since a cancelled operation comes
        // back as just another error.
        [[nodiscard]] bool fired() const { return g_cancellable_is_cancelled(cancellable_.get()) == TRUE; }

    private:
        GRef<GCancellable> cancellable_;
        std::mutex mutex_;
        std::condition_variable_any wake_;
        std::jthread thread_; // last: joined before the members it uses go
    };

    // Accepts a null error, so map_dbus_err can use it in its last branch without a check of its
    // own.
    std::string error_text(const GError* error)
    {
        return error != nullptr && error->message != nullptr ? error->message : "erro desconhecido";
    }

    // The JSON reader's message without its "[json.exception.parse_error.101] " prefix.
    std::string json_reader_text(std::string_view what)
    {
        // Text without the opening bracket, or without a closing "] ", is returned unchanged.
        if (what.starts_with('[')) {
            if (const auto end = what.find("] "); end != std::string_view::npos)
                what.remove_prefix(end + 2);
        }
        return std::string(what);
    }

    template <class T> Result<T> fail(std::string message)
    {
        return std::unexpected(Error(std::move(message)));
    }

} // namespace

// Sorts a failure into three cases: an error sent over the bus, GLib's local timeout, and anything
// else. A Failed or InvalidArgs message returns before the marker search, so a service message
// that happens to contain "UnknownMethod" is not mistaken for a service that needs a restart.
Error map_dbus_err(GErrorPtr error)
{
    std::string text;
    if (error && g_dbus_error_is_remote_error(error.get()) == TRUE) {
        // Read before the strip: for an error name GLib has no mapping for, the name exists only
        // in the message prefix that stripping removes.
        const kestrun_core::GCharPtr name(g_dbus_error_get_remote_error(error.get()));
        g_dbus_error_strip_remote_error(error.get());
        const std::string message = error_text(error.get());
        const std::string_view error_name = name ? name.get() : "";
        // The service's own failures are its Portuguese message; the bus name is for the log only.
        if ((error_name == kFailedError || error_name == kInvalidArgsError) && !message.empty())
            return Error(message, { std::string(error_name) + ": " + message });
        // The name goes in front because both later searches depend on it: the markers below match
        // "org.freedesktop.DBus.Error.ServiceUnknown: ...", and engine_gone finds NoReply or
        // Disconnected in the text returned at the end.
        text = std::string(error_name) + ": " + (message.empty() ? "no details" : message);
    } else if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) == TRUE) {
        // GLib's own English "Timeout was reached" says nothing to the user.
        return Error(kTimeoutText, { error_text(error.get()) });
    } else {
        text = error_text(error.get());
    }
    for (const auto marker : kRestartMarkers) {
        if (text.find(marker) != std::string::npos)
            return Error(std::string(kRestartEngineText));
    }
    return Error(std::move(text));
}

CloudSync1Proxy::CloudSync1Proxy(GRef<GDBusConnection> connection)
    : connection_(std::move(connection))
{
}

// The close is asynchronous and has no callback, so destroying a proxy does not wait for the bus
// and a failed close goes unreported.
CloudSync1Proxy::~CloudSync1Proxy()
{
    // The connection is ours alone; close it now rather than when GDBus lets go of its last reference.
    if (connection_)
        g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
}

// Gives the limit for a member by exact name. RemoveAccount gets 120000 ms; a name outside the
// table, such as GetStatus, gets 20000.
int call_timeout_ms(std::string_view member)
{
    static constexpr std::array<std::pair<std::string_view, int>, 6> kLong { {
        { "RemoveAccount", 120000 },
        { "ResolveConflict", 120000 },
        { "PurgeAllLocalData", 120000 },
        { "ListRootFolders", 90000 },
        { "SetSyncFolders", 60000 },
        { "SetAccountEnabled", 60000 },
    } };
    for (const auto& [name, limit] : kLong) {
        if (name == member)
            return limit;
    }
    return 20000;
}

// Blocks the calling thread until the reply, the timeout or a cancel. GDBus takes over a floating
// arguments variant, so callers pass the result of g_variant_new directly and do not release it. A
// reply of another type than reply_type is reported as an error, which is why callers unpack
// without checking.
Result<GVariantPtr> CloudSync1Proxy::call(const char* member, GVariant* arguments,
    const GVariantType* reply_type, std::optional<int> timeout_ms, GCancellable* cancellable) const
{
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), kDaemonBusName, kDaemonObjectPath,
        kDaemonInterface, member, arguments, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        timeout_ms.value_or(call_timeout_ms(member)), cancellable, &raw_error));
    if (!reply)
        return std::unexpected(map_dbus_err(GErrorPtr(raw_error)));
    return reply;
}

Result<std::string> CloudSync1Proxy::call_text(const char* member, GVariant* arguments) const
{
    const GVariantPtr reply = KR_TRY(call(member, arguments, G_VARIANT_TYPE("(s)")));
    const gchar* text = nullptr;
    // "&s" borrows the string from the reply, so it must be copied before the reply is released on
    // return.
    g_variant_get(reply.get(), "(&s)", &text);
    return std::string(text);
}

Result<void> CloudSync1Proxy::call_empty(const char* member, GVariant* arguments) const
{
    // Asks for the empty tuple: a service that answers with a value makes the call fail.
    KR_TRY(call(member, arguments, G_VARIANT_TYPE_UNIT));
    return {};
}

// Success means that the service has answered GetStatus, not merely that the bus could be reached.
// The opening and the call share one deadline.
Result<CloudSync1Proxy> DaemonClient::connect_proxy()
{
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    DeadlineCancel limit;
    // Armed before the opening, because the cancellable is the only limit this function puts on
    // that step.
    KR_TRY(limit.arm(deadline));

    auto connection = open_private_session_bus(limit.get());
    if (!connection) {
        // Asked first, so that an opening cut off by the limit is reported as a timeout and not as
        // a missing graphical login.
        if (limit.fired())
            return fail<CloudSync1Proxy>(kTimeoutText);
        return std::unexpected(Error(kNoBusText, { connection.error() }));
    }
    // Built now so that a failure below closes the connection with it.
    CloudSync1Proxy proxy(std::move(*connection));

    // The call gets what the opening left over: after 3 s spent there, about 2000 ms. The floor of
    // 1 below is needed because a spent deadline gives zero or a negative number, and GDBus reads
    // -1 as its own default timeout.
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto status = proxy.call("GetStatus", nullptr, G_VARIANT_TYPE("(s)"),
        static_cast<int>(std::max<std::int64_t>(left.count(), 1)), limit.get());
    if (!status) {
        // The clock is looked at as well because the call's own timeout and the cancelling thread
        // come due at almost the same moment; the call can end before fired() turns true.
        if (limit.fired() || std::chrono::steady_clock::now() >= deadline)
            return fail<CloudSync1Proxy>(kTimeoutText);
        return std::unexpected(status.error().context(kNoAnswerText));
    }
    return proxy;
}

Result<std::vector<kestrun_core::AccountStatus>> DaemonClient::accounts() const
{
    const std::string text = KR_TRY(proxy_.call_text("ListAccounts"));
    return kestrun_core::read_account_statuses(text);
}

// Only text that is not JSON is an error. A reply that is no object, or a field that is missing or
// of the wrong type, leaves the defaults of SyncFolderChoice in place, and folder entries that are
// not strings are skipped: {"sync_all":false,"folders":["A",3]} gives false and one folder, A.
Result<SyncFolderChoice> DaemonClient::get_sync_folders(const std::string& account_id) const
{
    const std::string text
        = KR_TRY(proxy_.call_text("GetSyncFolders", g_variant_new("(s)", account_id.c_str())));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& ex) {
        return fail<SyncFolderChoice>(json_reader_text(ex.what()));
    }
    SyncFolderChoice choice;
    if (!value.is_object())
        return choice;
    if (const auto found = value.find("sync_all"); found != value.end() && found->is_boolean())
        choice.sync_all = found->get<bool>();
    if (const auto found = value.find("folders"); found != value.end() && found->is_array()) {
        for (const auto& folder : *found) {
            if (folder.is_string())
                choice.folders.push_back(folder.get<std::string>());
        }
    }
    return choice;
}

Result<std::vector<kestrun_core::RootFolderDto>> DaemonClient::list_root_folders(
    const std::string& account_id) const
{
    const std::string text
        = KR_TRY(proxy_.call_text("ListRootFolders", g_variant_new("(s)", account_id.c_str())));
    // A reply that cannot be read counts as no folders, so an error from this method comes from
    // the call itself.
    return kestrun_core::read_root_folders(text).value_or(std::vector<kestrun_core::RootFolderDto> {});
}

Result<void> DaemonClient::set_account_enabled(const std::string& account_id, bool enabled) const
{
    return proxy_.call_empty(
        "SetAccountEnabled", g_variant_new("(sb)", account_id.c_str(), enabled ? TRUE : FALSE));
}

Result<void> DaemonClient::set_sync_folders(
    const std::string& account_id, bool sync_all, const std::vector<std::string>& folders) const
{
    // An empty list is sent as "[]". Invalid UTF-8 in a name goes out as U+FFFD through the
    // replace handler; the default handler of dump would throw here.
    const nlohmann::json names(folders);
    // Compact, non-ASCII as UTF-8: the form the service reads.
    const std::string folders_json = names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return proxy_.call_empty("SetSyncFolders",
        g_variant_new("(sbs)", account_id.c_str(), sync_all ? TRUE : FALSE, folders_json.c_str()));
}

Result<void> DaemonClient::remove_account(const std::string& account_id) const
{
    return proxy_.call_empty("RemoveAccount", g_variant_new("(s)", account_id.c_str()));
}

Result<void> DaemonClient::resolve_conflict(std::int64_t conflict_id, const std::string& choice) const
{
    // g_variant_new is variadic and reads exactly a gint64 for "x", so the cast must agree with
    // the format string.
    return proxy_.call_empty(
        "ResolveConflict", g_variant_new("(xs)", static_cast<gint64>(conflict_id), choice.c_str()));
}

Result<void> DaemonClient::reload_config() const
{
    return proxy_.call_empty("ReloadConfig");
}

Result<void> DaemonClient::remount_enabled() const
{
    return proxy_.call_empty("RemountEnabled");
}

Result<std::vector<kestrun_core::SyncProgress>> DaemonClient::sync_progress() const
{
    const std::string text = KR_TRY(proxy_.call_text("GetSyncProgress"));
    // As lenient as list_root_folders: unreadable progress becomes an empty list. The account and
    // conflict readers' results are passed on unchanged.
    return kestrun_core::read_sync_progress(text).value_or(std::vector<kestrun_core::SyncProgress> {});
}

Result<std::vector<kestrun_core::ConflictDto>> DaemonClient::conflicts() const
{
    const std::string text = KR_TRY(proxy_.call_text("ListConflicts"));
    return kestrun_core::read_conflicts(text);
}

// Stricter than get_sync_folders: a reply that is no object, or a "paused" that is no boolean, is
// an error. A missing "paused" means not paused.
Result<bool> DaemonClient::sync_paused() const
{
    const std::string text = KR_TRY(proxy_.call_text("GetStatus"));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& ex) {
        return fail<bool>(json_reader_text(ex.what()));
    }
    if (!value.is_object())
        return fail<bool>("GetStatus: resposta não é um objeto");
    const auto found = value.find("paused");
    if (found == value.end())
        return false;
    if (!found->is_boolean())
        return fail<bool>("GetStatus: paused não é booleano");
    return found->get<bool>();
}

Result<void> DaemonClient::pause_sync() const
{
    return proxy_.call_empty("PauseSync");
}

Result<void> DaemonClient::resume_sync() const
{
    return proxy_.call_empty("ResumeSync");
}

Result<void> DaemonClient::purge_all_local_data() const
{
    return proxy_.call_empty("PurgeAllLocalData");
}

// Returns a client after restarting the service at most once. RemountEnabled serves as the test of
// an outdated service as well as the request to mount: an answer saying the method is missing
// leads to the forced restart. after_death applies just to the first ensure_daemon.
Result<DaemonClient> DaemonClient::connect(bool after_death)
{
    KR_TRY(ensure_daemon(after_death));
    DaemonClient first(KR_TRY(connect_proxy()));
    const auto remount = first.remount_enabled();
    if (remount)
        return first;
    const std::string& message = remount.error().message();
    // Other remount failures, such as one that runs past its 20 s, keep this client, because the
    // service has just answered GetStatus and can still be used.
    if (message.find("reiniciar") == std::string::npos
        && message.find("UnknownMethod") == std::string::npos) {
        log::warn(kTarget, "remount na conexão", { { "error", remount.error() } });
        return first;
    }
    log::warn(kTarget, "motor desatualizado — reiniciando");
    KR_TRY(supervisor::force_restart_engine(find_daemon_bin(), &interface_ready));
    std::this_thread::sleep_for(800ms);
    KR_TRY(ensure_daemon());
    DaemonClient second(KR_TRY(connect_proxy()));
    // Restarted once only: whatever this answers, the new service stays in use.
    kestrun_core::discard(second.remount_enabled(), kTarget, "remount após reiniciar o motor");
    return second;
}

// Forces the restart without asking the running service first and returns a client on a new
// connection. A failed remount is only logged, so an error from here means the service could not
// be restarted or reached.
Result<DaemonClient> DaemonClient::restart()
{
    KR_TRY(supervisor::force_restart_engine(find_daemon_bin(), &interface_ready));
    std::this_thread::sleep_for(800ms);
    KR_TRY(ensure_daemon());
    DaemonClient fresh(KR_TRY(connect_proxy()));
    // The new service takes up every enabled account, as at a start of the program.
    if (auto remounted = fresh.remount_enabled(); !remounted)
        log::warn(kTarget, "remount após reiniciar o motor", { { "error", remounted.error() } });
    return fresh;
}

// The light path: unlike connect and restart it sends no RemountEnabled and does not itself force
// a restart.
Result<DaemonClient> DaemonClient::reconnect()
{
    std::this_thread::sleep_for(200ms);
    KR_TRY(ensure_daemon());
    return DaemonClient(KR_TRY(connect_proxy()));
}

namespace {

    // A variable's value when it is set and valid UTF-8.
    std::optional<std::string> unicode_env(const char* name)
    {
        // A variable that is set but empty gives an empty string, not nullopt.
        const char* value = g_getenv(name);
        if (value == nullptr || g_utf8_validate(value, -1, nullptr) != TRUE)
            return std::nullopt;
        return std::string(value);
    }

    bool entry_exists(const fs::path& path)
    {
        // The error_code form does not throw for a path that cannot be examined; such a path
        // counts as absent.
        std::error_code error;
        return fs::exists(path, error);
    }

    // The in-process form of the readiness probe.
    bool get_status_answers()
    {
        // Uses a connection of its own, so it works before any client exists. Whatever the error
        // is, a missing reply simply means not ready.
        const auto connection = open_private_session_bus();
        if (!connection)
            return false;
        const GVariantPtr reply(g_dbus_connection_call_sync(connection->get(), kDaemonBusName,
            kDaemonObjectPath, kDaemonInterface, "GetStatus", nullptr, G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs, nullptr, nullptr));
        // Closed before returning, so repeated probes do not pile up open connections.
        g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
        return static_cast<bool>(reply);
    }

} // namespace

// The first candidate that exists wins. The places around this executable come first, so a program
// unpacked together with its service uses that copy before an installed one: started from
// /opt/q/libexec, it looks there, then in /opt/q/bin, then in the bundle, home and system
// directories.
fs::path find_daemon_bin()
{
    std::vector<fs::path> candidates;
    const fs::path self = kestrun_core::proc::own_executable();
    if (self.has_parent_path()) {
        candidates.push_back(self.parent_path() / supervisor::kDaemonProgram);
        if (self.parent_path().has_parent_path())
            candidates.push_back(self.parent_path().parent_path() / "bin" / supervisor::kDaemonProgram);
    }
    for (const char* bundle : { "QUILLMERE_DIR", "APPDIR" }) {
        if (const auto dir = unicode_env(bundle))
            candidates.push_back(fs::path(*dir) / "usr/bin" / supervisor::kDaemonProgram);
    }
    const char* home = g_getenv("HOME");
    candidates.push_back(fs::path(home != nullptr ? home : "") / ".local/bin" / supervisor::kDaemonProgram);
    candidates.push_back(fs::path("/usr/bin") / supervisor::kDaemonProgram);
    for (auto& candidate : candidates) {
        if (entry_exists(candidate))
            return std::move(candidate);
    }
    // With no candidate found the bare program name is returned, so a result is no proof that the
    // file exists.
    return supervisor::kDaemonProgram;
}

// Tries the environment variable, the preference, then each PATH entry. An RCLONE_PATH that points
// to nothing is passed over without an error and the search goes on.
std::optional<fs::path> which_rclone()
{
    if (const auto configured = unicode_env("RCLONE_PATH"); configured && entry_exists(*configured))
        return fs::path(*configured);
    // The preference "Caminho do rclone": the service program uses it too, so a user whose rclone is
    // only there can sign in.
    if (auto preferred = kestrun_core::runtime_deps::configured_rclone())
        return preferred;
    const char* search = g_getenv("PATH");
    if (search == nullptr)
        return std::nullopt;
    std::string_view rest = search;
    while (true) {
        // With "/a:/b" this tries /a/rclone and then /b/rclone. For the last entry find gives
        // npos, which substr takes as "to the end", so that entry needs no separate code.
        const std::size_t end = rest.find(':');
        fs::path candidate = fs::path(std::string(rest.substr(0, end))) / "rclone";
        std::error_code error;
        if (fs::is_regular_file(candidate, error))
            return candidate;
        // Must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last entry for ever.
        if (end == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

// Ready means that GetStatus is answered, not that a process exists. busctl makes the call when it
// is installed; otherwise the same call is made in this process. The supervisor receives this
// function as a plain pointer, so it takes no arguments and gives no cause.
bool interface_ready()
{
    const kestrun_core::GCharPtr busctl(g_find_program_in_path("busctl"));
    if (!busctl)
        return get_status_answers();
    return supervisor::run_quiet({ busctl.get(), "--user", "call", kDaemonBusName, kDaemonObjectPath,
               kDaemonInterface, "GetStatus" })
        == 0;
}

// after_death only selects the supervisor's first-wait mode; the program and the readiness probe
// are the same either way.
Result<void> ensure_daemon(bool after_death)
{
    return supervisor::ensure_engine_running(find_daemon_bin(), &interface_ready,
        after_death ? supervisor::FirstWait::None : supervisor::FirstWait::ForStarting);
}

// Hides token values in two forms. In JSON, "access_token": "abc" becomes "access_token":
// "[oculto]", with the key kept. In a configuration line, everything after "token =" up to the end
// of the line goes, since that value can itself be a JSON object.
std::string redact_tokens(std::string_view text)
{
    // The value part steps over escaped characters, so a value containing \" is hidden to its real
    // end and not just to the inner quote. Both patterns are static because building a regex is
    // costly.
    static const std::regex json_token(
        R"re(("(?:access_token|refresh_token|id_token)"\s*:\s*)"(?:[^"\\]|\\.)*")re");
    static const std::regex config_token(R"re((\btoken\s*=\s*).*)re");
    std::string out = std::regex_replace(std::string(text), json_token, "$1\"[oculto]\"");
    return std::regex_replace(out, config_token, "$1[oculto]");
}

namespace {

    // Signals through the descriptor, which stays bound to one process even if its id is given out
    // again. The result is ignored: the target may already have ended.
    void signal_pidfd(const kestrun_core::UniqueFd& process, int signal_number)
    {
        if (process.valid())
            ::syscall(SYS_pidfd_send_signal, process.get(), signal_number, nullptr, 0);
    }

    // Ends the sign-in child and its own children (`rclone authorize`, which would otherwise keep the
    // sign-in port): the child is stopped first so that it starts nothing more while its children are
    // found. Their descendants (the browser rclone opened) are the user's and stay.
    void end_sign_in_child(pid_t child)
    {
        const kestrun_core::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        if (!handle.valid())
            return;
        signal_pidfd(handle, SIGSTOP);
        for (const pid_t pid : kestrun_core::proc::children_of(child)) {
            const kestrun_core::UniqueFd grandchild(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            // Checked again through the handle's process: the id may have been given to another one.
            if (grandchild.valid() && kestrun_core::proc::parent_of(pid) == child)
                signal_pidfd(grandchild, SIGKILL);
        }
        // SIGKILL also ends a stopped process, so no SIGCONT is needed first.
        signal_pidfd(handle, SIGKILL);
    }

    // Must stay identical to the words the child prints, or no address is found.
    constexpr std::string_view kAddressLine = "Se o navegador não abrir, acesse: ";

    // The address on a line the child printed for the user, when it is rclone's loopback one.
    std::optional<std::string> address_on(std::string_view line)
    {
        const auto at = line.find(kAddressLine);
        if (at == std::string_view::npos)
            return std::nullopt;
        std::string address(kestrun_core::trim_white_space(line.substr(at + kAddressLine.size())));
        // The colon after the host is part of the test, so a longer host name that merely begins
        // the same way is refused.
        if (!address.starts_with("http://127.0.0.1:") && !address.starts_with("http://localhost:"))
            return std::nullopt;
        return address;
    }

} // namespace

// The flag and the child's id change under one lock, so both orders work: a cancel after attach
// finds the id and ends the child here, and a cancel before it leaves the flag for attach to act
// on.
void SignInControl::cancel()
{
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (child_ > 0)
        end_sign_in_child(child_);
}

bool SignInControl::cancelled() const
{
    const std::lock_guard lock(mutex_);
    return cancelled_;
}

// Empty until the child has printed its address line. Returned as a copy, since the thread reading
// the output may set it meanwhile.
std::optional<std::string> SignInControl::address() const
{
    const std::lock_guard lock(mutex_);
    return address_;
}

// Returns false when the cancel came first; the child is then ended here and its id is not kept.
// run_authorize ignores the result and learns of the cancel from cancelled() after the run.
bool SignInControl::attach(pid_t child)
{
    const std::lock_guard lock(mutex_);
    if (cancelled_) {
        end_sign_in_child(child);
        return false;
    }
    child_ = child;
    return true;
}

// From here on cancel only sets the flag. Once the child has been waited for, its id may belong to
// another process.
void SignInControl::detach()
{
    const std::lock_guard lock(mutex_);
    child_ = -1;
}

void SignInControl::set_address(std::string address)
{
    const std::lock_guard lock(mutex_);
    address_ = std::move(address);
}

// Picks the child's own error out of its mixed output and returns an empty string when there is
// none. From "log\nError: rclone retornou erro: x\n\ncause" it returns "x".
std::string sign_in_failure_detail(std::string_view output)
{
    static constexpr std::string_view kMarker = "Error: ";
    std::size_t at = std::string_view::npos;
    // Only a marker at the start of the output or right after a newline counts, so "Some Error: x"
    // inside a log line is passed over. The last match is kept, because earlier ones may be
    // followed by the final error.
    for (std::size_t from = 0; (from = output.find(kMarker, from)) != std::string_view::npos; ++from) {
        if (from == 0 || output[from - 1] == '\n')
            at = from;
    }
    if (at == std::string_view::npos)
        return {};
    std::string_view message = output.substr(at + kMarker.size());
    // The rendered error: its message, then a blank line before its causes.
    if (const auto causes = message.find("\n\n"); causes != std::string_view::npos)
        message = message.substr(0, causes);
    message = kestrun_core::trim_white_space(message);
    // Removed before the test below, so that "rclone authorize falhou" is recognised with or
    // without this prefix.
    static constexpr std::string_view kDriverPrefix = "rclone retornou erro: ";
    if (message.starts_with(kDriverPrefix))
        message.remove_prefix(kDriverPrefix.size());
    // rclone's own log lines (English, with times and the sign-in address) are for the log only.
    if (message.starts_with("rclone authorize falhou"))
        return "o rclone encerrou o login sem concluir (detalhes no log do Quillmere).";
    return std::string(message);
}

// Blocks until the child exits, and the exit status alone decides success; the output serves for
// the address, the log and the error text. control may be null, which gives a sign-in that cannot
// be cancelled from outside and publishes no address.
Result<void> run_authorize(const std::string& provider, const std::shared_ptr<SignInControl>& control)
{
    const fs::path bin = find_daemon_bin();
    log::info(kTarget, "authorize OAuth", { { "provider", provider }, { "bin", bin } });
    // Checked before the child starts, so that the user gets the installation hint instead of a
    // failed login.
    if (!which_rclone())
        return std::unexpected(Error(kNoRcloneText));
    // Saves starting a child for nothing. A cancel that arrives after this check is caught by
    // attach.
    if (control && control->cancelled())
        return std::unexpected(Error(std::string(kSignInCancelledText)));

    std::vector<kestrun_core::process::EnvChange> env;
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR" }) {
        if (auto value = unicode_env(name))
            env.push_back({ name, std::move(value) });
    }
    const std::string program = bin.string();
    // The output as lines, each made valid UTF-8; the last one may lack its newline.
    std::string output;
    // Pieces can end anywhere, so an unfinished line waits here. "ab\ncd" yields the line "ab" and
    // keeps "cd"; a following "e\n" completes "cde".
    std::string partial;
    // Works on whole lines because converting piece by piece could cut a multi-byte character in
    // two and damage both halves.
    const auto take_line = [&](std::string_view bytes) {
        const std::string text = kestrun_core::to_valid_utf8(bytes);
        if (control) {
            if (auto address = address_on(text))
                control->set_address(std::move(*address));
        }
        output += text;
        output += '\n';
    };
    // One stream: the child's log lines, its address line and its error, in the order written.
    const auto ran = kestrun_core::process::run({ program, "authorize", "--provider", provider },
        { .env = std::move(env),
            .err = kestrun_core::process::Stream::IntoOut,
            .on_start =
                [&](pid_t child) {
                    if (control && child > 0)
                        static_cast<void>(control->attach(child));
                },
            .on_out =
                [&](std::string_view piece) {
                    partial += piece;
                    std::size_t from = 0;
                    // Consumed text is erased once, after the loop, so the view given to take_line
                    // stays valid during the call.
                    for (std::size_t end; (end = partial.find('\n', from)) != std::string::npos;
                         from = end + 1)
                        take_line(std::string_view(partial).substr(from, end - from));
                    partial.erase(0, from);
                } });
    if (!ran)
        return std::unexpected(
            Error("Falha ao abrir autorização (" + program + ")", { ran.error().message() }));
    // An error written without a final newline would otherwise be missing from the log and the
    // detail.
    if (!partial.empty())
        take_line(partial);
    if (control)
        control->detach();
    // Tested before the cancel flag: a sign-in that completed just as the user cancelled still
    // counts as done.
    if (ran->status.success())
        return {};
    // A killed child fails like any other, so the flag is what separates the user's cancel from a
    // real error.
    if (control && control->cancelled()) {
        log::info(kTarget, "login cancelado pelo usuário", { { "provider", provider } });
        return std::unexpected(Error(std::string(kSignInCancelledText)));
    }
    const std::string trimmed(kestrun_core::trim_white_space(output));
    log::warn(
        kTarget, "authorize falhou", { { "provider", provider }, { "output", redact_tokens(trimmed) } });
    // Redacted here too, because the detail becomes part of the message in the returned error.
    const std::string detail = sign_in_failure_detail(redact_tokens(trimmed));
    return std::unexpected(
        Error("Não concluiu o login. " + (detail.empty() ? std::string() : "Detalhe: " + detail)
            + "\nConfirme que o navegador abriu e que você autorizou a conta."));
}

// The state sits behind shared pointers, so copies of a slot see the same client and the same
// handlers. This is also why the setters are const: they change the shared state, not the pointers
// held here. Both handlers start empty.
ClientSlot::ClientSlot(std::shared_ptr<const DaemonClient> client)
    : slot_(std::make_shared<kestrun_core::Guarded<std::shared_ptr<const DaemonClient>>>(std::move(client)))
    , lost_(std::make_shared<LostHandler>())
    , restart_(std::make_shared<RestartHandler>())
{
}

// The pointer is copied out under the lock, so a caller in the middle of a bus call keeps its
// client alive while replace swaps in another, and the lock is not held during that call.
std::shared_ptr<const DaemonClient> ClientSlot::current() const
{
    return *slot_->lock();
}

void ClientSlot::replace(std::shared_ptr<const DaemonClient> client) const
{
    *slot_->lock() = std::move(client);
}

void ClientSlot::on_lost(LostHandler handler) const
{
    *lost_ = std::move(handler);
}

// Does nothing without a handler. The failed client is passed along, so a handler can compare it
// with current() and recognise the loss of one already replaced.
void ClientSlot::report_lost(const std::shared_ptr<const DaemonClient>& lost) const
{
    if (*lost_)
        (*lost_)(lost);
}

void ClientSlot::on_restart(RestartHandler handler) const
{
    *restart_ = std::move(handler);
}

// A request made before on_restart has set a handler is dropped, not stored.
void ClientSlot::request_restart(const std::string& what) const
{
    if (*restart_)
        (*restart_)(what);
}

// Tells a service that is gone from one that refused a request, by the message text alone, so it
// depends on the wording map_dbus_err produces. "org.freedesktop.DBus.Error.NoReply: ..." counts
// as gone; the timeout text does not, since a slow service may still be running.
bool engine_gone(const Error& error)
{
    const std::string& text = error.message();
    if (text == kRestartEngineText)
        return true;
    // The service ended while the call waited, or the connection to the bus is gone.
    for (const std::string_view marker : { "NoReply", "Disconnected", "The connection is closed" }) {
        if (text.find(marker) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace kestrun_cloud_sync
