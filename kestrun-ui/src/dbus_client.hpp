#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/guarded.hpp"
#include "kestrun/core/result.hpp"
#include "kestrun/core/status.hpp"
#include "service_bus.hpp"

// The desktop program's client of the service's bus interface.
namespace kestrun_cloud_sync {

using kestrun_core::Error;
using kestrun_core::Result;

// Shown instead of the bus error when the service lacks what the program calls, or is not there.
inline constexpr std::string_view kRestartEngineText
    = "O Quillmere precisa reiniciar o motor interno. Feche o app e abra de novo.";

// A bus error as the user reads it: the restart text when the error names an unknown method, object,
// interface or service (or a bus name without owner); the service's own message for its failures
// (Failed, InvalidArgs; the bus name is kept as the cause, for the log); else "<error name>: <message>"
// for an error reply ("no details" when it has no message) or the library's own text for other failures.
[[nodiscard]] Error map_dbus_err(kestrun_core::GErrorPtr error);

// Calls on the service's object over one private connection. Building it sends nothing on the bus;
// the connection is closed when the proxy goes.
class CloudSync1Proxy {
public:
    explicit CloudSync1Proxy(kestrun_core::GRef<GDBusConnection> connection);
    CloudSync1Proxy(CloudSync1Proxy&&) noexcept = default;
    CloudSync1Proxy& operator=(CloudSync1Proxy&&) noexcept = default;
    ~CloudSync1Proxy();

    // Calls a member with the (floating) arguments and checks the reply's type. Without a time-out
    // the member's own applies (call_timeout_ms).
    [[nodiscard]] Result<kestrun_core::GVariantPtr> call(const char* member, GVariant* arguments,
        const GVariantType* reply_type, std::optional<int> timeout_ms = std::nullopt,
        GCancellable* cancellable = nullptr) const;
    // A member whose reply is one text.
    [[nodiscard]] Result<std::string> call_text(const char* member, GVariant* arguments = nullptr) const;
    // A member whose reply is empty.
    [[nodiscard]] Result<void> call_empty(const char* member, GVariant* arguments = nullptr) const;

private:
    kestrun_core::GRef<GDBusConnection> connection_;
};

// How long a call of the member may wait for its answer: a listing briefly, an action that moves
// files (removing an account, resolving a conflict, purging) or asks the cloud longer.
[[nodiscard]] int call_timeout_ms(std::string_view member);

// What GetSyncFolders says of an account.
struct SyncFolderChoice {
    bool sync_all = true;
    std::vector<std::string> folders;

    bool operator==(const SyncFolderChoice&) const = default;
};

// One connection to the service, shared by any number of jobs at once (the connection matches replies
// to calls). It never changes once built. Every call has a time limit (call_timeout_ms), so a service
// that takes a call and never answers holds a job thread only that long.
class DaemonClient {
public:
    // Makes sure the service runs, connects, and asks it to take up every enabled account again
    // (RemountEnabled). A service too old for that call is replaced once. `after_death`: the caller
    // saw the service die, so a new one is started without waiting for one to come up.
    [[nodiscard]] static Result<DaemonClient> connect(bool after_death = false);
    // Replaces the running service with a fresh one, as for an outdated service, and connects to it:
    // for what a service reads only once, when it starts (where rclone is, the cycle interval).
    [[nodiscard]] static Result<DaemonClient> restart();
    // After a sign-in: makes sure the service runs and connects, without RemountEnabled.
    [[nodiscard]] static Result<DaemonClient> reconnect();
    // Opens a private session-bus connection (so that losing it never ends the program) and proves the
    // service answers GetStatus, all within 5 seconds.
    [[nodiscard]] static Result<CloudSync1Proxy> connect_proxy();

    explicit DaemonClient(CloudSync1Proxy proxy)
        : proxy_(std::move(proxy))
    {
    }

    [[nodiscard]] const CloudSync1Proxy& proxy() const { return proxy_; }

    // A text that is not a list of account records is an error with the reader's message.
    [[nodiscard]] Result<std::vector<kestrun_core::AccountStatus>> accounts() const;
    // Text that is not JSON is an error; a missing or mistyped part takes its default.
    [[nodiscard]] Result<SyncFolderChoice> get_sync_folders(const std::string& account_id) const;
    // A text that is not a list of folders reads as no folders.
    [[nodiscard]] Result<std::vector<kestrun_core::RootFolderDto>> list_root_folders(
        const std::string& account_id) const;
    [[nodiscard]] Result<void> set_account_enabled(const std::string& account_id, bool enabled) const;
    // The names go as one compact JSON array of strings, in the order given.
    [[nodiscard]] Result<void> set_sync_folders(
        const std::string& account_id, bool sync_all, const std::vector<std::string>& folders) const;
    [[nodiscard]] Result<void> remove_account(const std::string& account_id) const;
    [[nodiscard]] Result<void> resolve_conflict(std::int64_t conflict_id, const std::string& choice) const;
    [[nodiscard]] Result<void> reload_config() const;
    [[nodiscard]] Result<void> remount_enabled() const;
    // A text that is not a list of progress records reads as no progress.
    [[nodiscard]] Result<std::vector<kestrun_core::SyncProgress>> sync_progress() const;
    // A text that is not a list of conflict records is an error with the reader's message.
    [[nodiscard]] Result<std::vector<kestrun_core::ConflictDto>> conflicts() const;
    // GetStatus's "paused": whether the service holds every mirror cycle back. Lenient about keys.
    [[nodiscard]] Result<bool> sync_paused() const;
    [[nodiscard]] Result<void> pause_sync() const;
    [[nodiscard]] Result<void> resume_sync() const;
    [[nodiscard]] Result<void> purge_all_local_data() const;

private:
    CloudSync1Proxy proxy_;
};

// The service program: beside this program, in its bundle, in ~/.local/bin or /usr/bin; else the bare
// name, left to the search path.
[[nodiscard]] std::filesystem::path find_daemon_bin();

// RCLONE_PATH when it exists, else the configured `rclone_path` when it is a regular file, else the
// first regular file named rclone on PATH.
[[nodiscard]] std::optional<std::filesystem::path> which_rclone();

// Whether the service answers GetStatus: through `busctl`, or in this process when `busctl` is missing
// (so a healthy service is never taken for dead and restarted).
[[nodiscard]] bool interface_ready();

// find_daemon_bin, then supervisor::ensure_engine_running with interface_ready.
// `after_death`: the caller saw the service die, so no instance is waited for before starting one.
[[nodiscard]] Result<void> ensure_daemon(bool after_death = false);

// What a page and the sign-in it started share, from any thread: the address the user may open by
// hand once the child named it, and the user's cancel.
class SignInControl {
public:
    // Ends the sign-in: the child and the `rclone authorize` it runs. A sign-in not started yet never
    // starts. Returns at once; the sign-in then fails with kSignInCancelledText.
    void cancel();
    [[nodiscard]] bool cancelled() const;
    // The loopback address rclone waits on, once the child printed it.
    [[nodiscard]] std::optional<std::string> address() const;

    // For run_authorize: the child it started; false (and the child ended) when cancelled meanwhile.
    [[nodiscard]] bool attach(pid_t child);
    void detach();
    void set_address(std::string address);

private:
    mutable std::mutex mutex_;
    pid_t child_ = -1;
    bool cancelled_ = false;
    std::optional<std::string> address_;
};

inline constexpr std::string_view kSignInCancelledText = "Login cancelado.";

// Runs `kestrun-cloud-syncd authorize --provider <provider>` and waits for it without a limit, unless
// `control` cancels it. The failure text is the child's own error message, in our words, never its log
// lines; the whole output goes to the log with token values hidden.
[[nodiscard]] Result<void> run_authorize(
    const std::string& provider, const std::shared_ptr<SignInControl>& control = nullptr);

// The user's part of a failed sign-in's output: the message of its last "Error: " block, without the
// driver's prefix; empty when it printed none.
[[nodiscard]] std::string sign_in_failure_detail(std::string_view output);

// Token values in a sign-in's output replaced by "[oculto]".
[[nodiscard]] std::string redact_tokens(std::string_view text);

// The one place every page finds the current client. Copies share the slot. Empty until a client is
// connected; once filled it is only ever replaced (by a sign-in), and jobs in flight keep the client
// they copied.
class ClientSlot {
public:
    using LostHandler = std::function<void(const std::shared_ptr<const DaemonClient>& lost)>;

    explicit ClientSlot(std::shared_ptr<const DaemonClient> client = nullptr);

    [[nodiscard]] std::shared_ptr<const DaemonClient> current() const;
    void replace(std::shared_ptr<const DaemonClient> client) const;

    // Main thread only: who restarts the service when a job finds it gone, and the report itself
    // (with the client that failed; nothing happens without a handler).
    void on_lost(LostHandler handler) const;
    void report_lost(const std::shared_ptr<const DaemonClient>& lost) const;

    // Main thread only: who replaces the running service with a fresh one when something it reads
    // only at its start changed (`what` says what, for the user), and the request itself (nothing
    // happens without a handler).
    using RestartHandler = std::function<void(const std::string& what)>;
    void on_restart(RestartHandler handler) const;
    void request_restart(const std::string& what) const;

private:
    std::shared_ptr<kestrun_core::Guarded<std::shared_ptr<const DaemonClient>>> slot_;
    std::shared_ptr<LostHandler> lost_;
    std::shared_ptr<RestartHandler> restart_;
};

// Whether a call's error says the service is gone (its name has no owner, it left without answering,
// or it lacks what is called) rather than busy or refusing.
[[nodiscard]] bool engine_gone(const Error& error);

} // namespace kestrun_cloud_sync
