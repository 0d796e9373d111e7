#include "commands.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrun/core/config.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/resolve.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/config_cmd.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/graph.hpp"
#include "kestrun/rclone/mount.hpp"
#include "kestrun/rclone/rc.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/signin.hpp"
#include "kestrun/rclone/vfs.hpp"
#include "mount_setup.hpp"
#include "service.hpp"
#include "systemd.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::commands {

namespace {

    constexpr const char* kTarget = "kestrun_cloud_syncd";

    using kestrun_core::Error;
    using kestrun_core::Result;

    // One whole line on standard output, flushed at once so that it keeps its place among the log
    // lines, which are written straight to the descriptor.
    void print_line(const std::string& text)
    {
        const std::string line = text + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    // The write end of the interrupt pipe, read by the signal handler.
    std::atomic<int> interrupt_fd { -1 };

    extern "C" void on_interrupt(int /*signal*/)
    {
        const int saved = errno;
        const int fd = interrupt_fd.load();
        if (fd >= 0) {
            const char byte = 'i';
            static_cast<void>(::write(fd, &byte, 1));
        }
        errno = saved;
    }

    // The signals that end a foreground mount: Ctrl+C, a termination (`kill`, `timeout`, a stopping
    // session) and a closed terminal. Each must release the folder, never leave rclone serving it with
    // no owner.
    constexpr std::array kEndSignals = { SIGINT, SIGTERM, SIGHUP };

    // Catches the ending signals from the moment it is built until it is destroyed, so that one that
    // arrives while the mount is still coming up is not lost (nor does it end the process with the
    // folder left mounted): the readiness wait asks `arrived` and stops, and `wait` returns at once.
    class InterruptWatch {
    public:
        InterruptWatch()
        {
            int ends[2] = { -1, -1 };
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
                error_ = std::error_code(errno, std::system_category());
                return;
            }
            read_end_.reset(ends[0]);
            write_end_.reset(ends[1]);
            interrupt_fd.store(write_end_.get());
            struct sigaction action { };
            action.sa_handler = on_interrupt;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
                if (::sigaction(kEndSignals[i], &action, &previous_[i]) != 0) {
                    error_ = std::error_code(errno, std::system_category());
                    restore(i);
                    interrupt_fd.store(-1);
                    return;
                }
            }
            installed_ = true;
        }

        InterruptWatch(const InterruptWatch&) = delete;
        InterruptWatch& operator=(const InterruptWatch&) = delete;

        ~InterruptWatch()
        {
            if (installed_)
                restore(kEndSignals.size());
            interrupt_fd.store(-1);
        }

        [[nodiscard]] const std::error_code& error() const { return error_; }

        // Whether an ending signal has arrived; never waits and leaves it for `wait`.
        [[nodiscard]] bool arrived() const
        {
            pollfd entry { read_end_.get(), POLLIN, 0 };
            return ::poll(&entry, 1, 0) > 0;
        }

        // Blocks until the interrupt signal has arrived (possibly before the call).
        void wait() const
        {
            pollfd entry { read_end_.get(), POLLIN, 0 };
            while (::poll(&entry, 1, -1) < 0 && errno == EINTR) { }
            char byte = 0;
            while (::read(read_end_.get(), &byte, 1) > 0) { }
        }

    private:
        // Puts back the first `count` handlers.
        void restore(std::size_t count)
        {
            for (std::size_t i = 0; i < count; ++i)
                ::sigaction(kEndSignals[i], &previous_[i], nullptr);
        }

        kestrun_core::UniqueFd read_end_;
        kestrun_core::UniqueFd write_end_;
        std::array<struct sigaction, kEndSignals.size()> previous_ {};
        bool installed_ = false;
        std::error_code error_;
    };

    std::filesystem::path default_mount_folder(
        const kestrun_core::AppConfig& config, const kestrun_core::AppPaths& paths, const std::string& remote)
    {
        const auto* account = config.account_by_remote(remote);
        if (account != nullptr && account->provider == kestrun_core::Provider::OneDrive)
            return paths.onedrive_mount();
        return paths.google_drive_mount();
    }

    // The remote's name as rclone's file holds it, without the colon a user may add.
    std::string remote_name(std::string_view given)
    {
        if (given.ends_with(':'))
            given.remove_suffix(1);
        return std::string(given);
    }

    // Only a remote of rclone's file is mounted: "/" or "gd:sub" would be read as a local folder or a
    // path and mounted all the same.
    Result<void> check_configured_remote(const kestrun_rclone::RcloneBinary& rclone, const std::string& given)
    {
        const std::string name = remote_name(given);
        const auto refuse = [&] {
            return std::unexpected(
                Error(fmt::format("remote não configurado no rclone: {} (veja list-remotes)",
                    kestrun_core::quote_text(given))));
        };
        if (!kestrun_rclone::check_stored_remote_name(name))
            return refuse();
        const auto remotes = KR_TRY(kestrun_rclone::list_remotes(rclone));
        if (std::ranges::find(remotes, name) == remotes.end())
            return refuse();
        return {};
    }

} // namespace

Result<void> list_remotes(StartupContext& context)
{
    const auto rclone = KR_TRY(kestrun_rclone::find_rclone(context.config));
    const auto remotes = KR_TRY(kestrun_rclone::list_remotes_detailed(rclone));
    if (remotes.empty()) {
        print_line("(nenhum remote)");
        return {};
    }
    // rclone's words, not ours: a control character in them must not reach the terminal as it is.
    for (const auto& remote : remotes) {
        const std::string name = kestrun_core::escape_controls(remote.name);
        if (remote.backend_type.empty())
            print_line(fmt::format("{}:", name));
        else
            print_line(fmt::format("{}:  ({})", name, kestrun_core::escape_controls(remote.backend_type)));
    }
    return {};
}

Result<void> authorize(const Command::Authorize& options, StartupContext& context)
{
    const auto provider = kestrun_core::Provider::parse(options.provider);
    if (!provider)
        return std::unexpected(Error("provedor inválido: " + options.provider));
    const bool onedrive = *provider == kestrun_core::Provider::OneDrive;
    const std::string name = options.name.value_or(onedrive ? "kestrun-onedrive" : "kestrun-gdrive");

    const auto rclone = KR_TRY(kestrun_rclone::find_rclone(context.config));
    // The desktop program reads this line to show the address to a user whose browser did not open.
    KR_TRY(kestrun_rclone::create_remote(rclone, name, *provider, [](std::string_view address) {
        print_line(fmt::format("Se o navegador não abrir, acesse: {}", address));
    }));

    auto account = kestrun_core::AccountConfig::create(
        *provider, onedrive ? context.paths.onedrive_mount() : context.paths.google_drive_mount());
    account.rclone_remote = name;
    // The sign-in may have taken minutes, during which the service or the user changed the file: only
    // this account goes into the file as it is now.
    context.config = KR_TRY(kestrun_core::AppConfig::update_file(context.paths,
        [&](kestrun_core::AppConfig& current) { current.upsert_account(std::move(account)); }));
    KR_TRY(context.state.log_event(std::nullopt, "authorize", "remote " + name));
    kestrun_core::log::info(kTarget, "conta salva em config.toml", { { "remote", name } });
    print_line(fmt::format("Remote `{}` pronto.", name));
    return {};
}

Result<void> mount(const Command::Mount& options, StartupContext& context)
{
    // Watched from the start: see InterruptWatch.
    const InterruptWatch interrupt;
    if (interrupt.error())
        return std::unexpected(Error(kestrun_core::CoreError::io(interrupt.error())));

    const auto rclone = KR_TRY(kestrun_rclone::find_rclone(context.config));
    KR_TRY(check_configured_remote(rclone, options.remote));
    // "gd:" and "gd" name one remote, and so one account.
    const std::string remote = remote_name(options.remote);
    const std::filesystem::path folder
        = options.path.value_or(default_mount_folder(context.config, context.paths, remote));

    auto mount_options = mount_options_for(context.config, remote, folder);
    mount_options.rc_credentials = kestrun_rclone::RcCredentials::from_environment();
    mount_options.cancelled = [&interrupt] { return interrupt.arrived(); };
    const bool generated_credentials = !mount_options.rc_credentials.has_value();
    auto mounted = rclone.mount(mount_options);
    if (!mounted && interrupt.arrived()) {
        // Stopped by the user while it came up: the child is ended and the folder released.
        print_line("Montagem cancelada.");
        return {};
    }
    auto handle = KR_TRY(std::move(mounted));
    const std::uint32_t own_pid = handle.pid();

    const auto* account = context.config.account_by_remote(remote);
    const std::string id = account != nullptr ? account->id : "adhoc-" + remote;
    const std::string rc_addr = handle.rc_addr();

    // Once the folder is mounted, no failure may leave it mounted behind the user's back, nor a row
    // describing a mount that is gone.
    bool recorded = false;
    auto release = [&](Error error) -> Result<void> {
        kestrun_core::log::warn(
            kTarget, "desmontando após falha", { { "path", folder }, { "error", error } });
        kestrun_core::discard(std::move(handle).unmount(), kTarget, "falha ao desmontar após falha");
        if (recorded)
            kestrun_core::discard(remove_own_mount_row(context.state, id, own_pid), kTarget,
                "falha ao apagar o registro da montagem desfeita");
        return std::unexpected(std::move(error));
    };

    const auto record = mount_record_for(id, handle);
    if (auto stored = context.state.upsert_mount(record); !stored)
        return release(stored.error());
    recorded = true;
    if (auto logged = context.state.log_event(
            id, "mount", fmt::format("{} -> {} (rc {})", remote, path_text(folder), rc_addr));
        !logged)
        return release(logged.error());

    print_line(fmt::format("Montado {} em {} (RC {})", remote, path_text(folder), rc_addr));
    if (generated_credentials)
        print_line(
            fmt::format("Credenciais do RC geradas só para esta montagem (a senha não é exibida). Para "
                        "usar `stats`, monte com {} e {} definidos e rode `stats` com os mesmos valores.",
                kestrun_rclone::kRcUserVariable, kestrun_rclone::kRcPasswordVariable));

    kestrun_core::log::info(kTarget, "aguardando Ctrl+C para desmontar…");
    interrupt.wait();

    kestrun_core::discard(std::move(handle).unmount(), kTarget, "falha ao desmontar após Ctrl+C");
    // The row is this mount's only while it names its rclone: once that was gone, another holder may
    // have mounted the folder.
    KR_TRY(remove_own_mount_row(context.state, id, own_pid));
    KR_TRY(context.state.log_event(id, "unmount", "ok"));
    print_line("Desmontado.");
    return {};
}

Result<void> unmount(const Command::Unmount& options)
{
    kestrun_rclone::unmount_path(options.path);
    // The tools may all have failed (or been refused): saying "Desmontado" then would be a lie.
    if (kestrun_rclone::mount_at(options.path))
        return std::unexpected(Error(fmt::format(
            "{} continua montado: nenhuma ferramenta conseguiu desmontá-lo", path_text(options.path))));
    print_line("Desmontado " + path_text(options.path));
    return {};
}

Result<void> stats(const Command::Stats& options)
{
    // The password is for our own mounts, which listen on this computer only: any other address gets none.
    auto credentials = kestrun_rclone::RcCredentials::from_environment();
    if (credentials && !kestrun_rclone::RcClient::is_loopback_address(options.rc_addr)) {
        kestrun_core::log::warn(kTarget, "credenciais do RC não enviadas: o endereço não é deste computador",
            { { "rc_addr", options.rc_addr } });
        credentials.reset();
    }
    const kestrun_rclone::RcClient client(options.rc_addr, std::move(credentials));
    if (!client.is_alive())
        return std::unexpected(Error("RC não responde em " + options.rc_addr));

    const auto started = std::chrono::steady_clock::now();
    auto snapshot = client.snapshot_stats();
    if (!snapshot) {
        // The snapshot bounds itself; a failure at its limit is the time running out. The HTTP client's
        // clock and ours may differ by a few milliseconds, and any other failure comes back far sooner.
        if (std::chrono::steady_clock::now() - started
            >= kestrun_rclone::RcClient::kSnapshotLimit - std::chrono::milliseconds(500))
            return std::unexpected(Error("timeout stats", { "deadline has elapsed" }));
        return std::unexpected(Error(snapshot.error()));
    }

    const auto& core = snapshot->core;
    print_line(fmt::format(
        "bytes={} transfers={} errors={} speed={:.0f}", core.bytes, core.transfers, core.errors, core.speed));
    if (core.transferring) {
        for (const auto& entry : *core.transferring)
            print_line(
                fmt::format("  → {} ({:.0f}%)", kestrun_core::escape_controls(entry.name), entry.percentage));
    }
    print_line("vfs=" + snapshot->vfs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return {};
}

// A one-shot command shows rclone's version nowhere: it is not asked for one (a start of rclone).
constexpr kestrun_rclone::VersionProbe kCommandProbe = kestrun_rclone::VersionProbe::KeptOnly;

// The pin and path bodies open a service object of their own: it reads the configuration and the
// database afresh, as a running service would.
Result<void> pin(const Command::Pin& options)
{
    auto service = KR_TRY(SyncService::open(kCommandProbe));
    KR_TRY(service.pin_path(options.account, options.path));
    print_line(
        fmt::format("Pin pronto: conta={} path={}", options.account, kestrun_core::quote_text(options.path)));
    return {};
}

Result<void> unpin(const Command::Unpin& options)
{
    auto service = KR_TRY(SyncService::open(kCommandProbe));
    KR_TRY(service.unpin_path(options.account, options.path, options.delete_local));
    print_line(fmt::format("Pin removido (delete_local={})", options.delete_local));
    return {};
}

Result<void> list_pins(const Command::ListPins& options)
{
    auto service = KR_TRY(SyncService::open(kCommandProbe));
    print_line(KR_TRY(service.pins_json(options.account)));
    return {};
}

Result<void> list_conflicts()
{
    const auto service = KR_TRY(SyncService::open(kCommandProbe));
    print_line(KR_TRY(service.conflicts_json(true)));
    return {};
}

Result<void> resolve_conflict(const Command::ResolveConflict& options)
{
    const auto choice = kestrun_core::ResolveChoice::parse(options.choice);
    if (!choice)
        return std::unexpected(Error("choice inválido: " + options.choice));
    auto service = KR_TRY(SyncService::open(kCommandProbe));
    KR_TRY(service.resolve_conflict_id(options.id, *choice));
    print_line(fmt::format("Conflito #{} resolvido ({})", options.id, choice->resolution()));
    return {};
}

Result<void> resolve_path(const Command::ResolvePath& options)
{
    auto service = KR_TRY(SyncService::open(kCommandProbe));
    const std::string text = kestrun_core::to_valid_utf8(options.path.native());
    print_line(kestrun_core::to_json(service.resolve_path(text), kestrun_core::JsonLayout::Pretty));
    return {};
}

namespace {

    // The mirror bodies' service object, from what the command's start read: the configuration and
    // the database are read once per command.
    Result<SyncService> service_from(StartupContext& context)
    {
        return SyncService::open(
            kCommandProbe, context.paths, std::move(context.config), std::move(context.state));
    }

    // One command-line cycle; one whose transfers did not all get across fails, naming how many did not
    // and the first of them, so that a script or a user never reads it as done.
    Result<void> cycle_all_across(const SharedService& service, const std::string& account_id)
    {
        mirror::CycleOutcome outcome;
        KR_TRY(run_mirror_cycle_shared(service, account_id, CycleRequest::CommandLine, &outcome));
        if (outcome.failed > 0)
            return std::unexpected(
                Error(mirror::failed_transfers_text(outcome.failed, outcome.first_failure)));
        return {};
    }

} // namespace

// The mirror bodies share their service with the cycle, which takes its mutex itself.
Result<void> start_mirror(const Command::StartMirror& options, StartupContext& context)
{
    const SharedService service = SyncService::share(KR_TRY(service_from(context)));
    {
        auto locked = service->lock();
        KR_TRY(locked->prepare_mirror(options.account));
        const auto root = KR_TRY(locked->mirror_root_for(options.account));
        print_line(fmt::format("Espelho ativo. Pasta: {}",
            kestrun_core::quote_text(kestrun_core::to_valid_utf8(root.native()))));
    }
    KR_TRY(cycle_all_across(service, options.account));
    print_line("Ciclo inicial concluído.");
    return {};
}

Result<void> stop_mirror(const Command::StopMirror& options, StartupContext& context)
{
    auto service = KR_TRY(service_from(context));
    KR_TRY(service.stop_mirror(options.account));
    print_line("Espelho desativado.");
    return {};
}

Result<void> mirror_now(const Command::MirrorNow& options, StartupContext& context)
{
    const SharedService service = SyncService::share(KR_TRY(service_from(context)));
    KR_TRY(cycle_all_across(service, options.account));
    print_line("Ciclo de espelho concluído.");
    return {};
}

Result<void> systemd()
{
    print_line(systemd::enable_instructions());
    return {};
}

std::optional<Result<void>> run(const Command& command, StartupContext& context)
{
    const auto& value = command.value;
    if (std::holds_alternative<Command::ListRemotes>(value))
        return list_remotes(context);
    if (const auto* options = std::get_if<Command::Authorize>(&value))
        return authorize(*options, context);
    if (const auto* options = std::get_if<Command::Mount>(&value))
        return mount(*options, context);
    if (const auto* options = std::get_if<Command::Unmount>(&value))
        return unmount(*options);
    if (const auto* options = std::get_if<Command::Stats>(&value))
        return stats(*options);
    if (const auto* options = std::get_if<Command::Pin>(&value))
        return pin(*options);
    if (const auto* options = std::get_if<Command::Unpin>(&value))
        return unpin(*options);
    if (const auto* options = std::get_if<Command::ListPins>(&value))
        return list_pins(*options);
    if (const auto* options = std::get_if<Command::StartMirror>(&value))
        return start_mirror(*options, context);
    if (const auto* options = std::get_if<Command::StopMirror>(&value))
        return stop_mirror(*options, context);
    if (const auto* options = std::get_if<Command::MirrorNow>(&value))
        return mirror_now(*options, context);
    if (std::holds_alternative<Command::ListConflicts>(value))
        return list_conflicts();
    if (const auto* options = std::get_if<Command::ResolveConflict>(&value))
        return resolve_conflict(*options);
    if (const auto* options = std::get_if<Command::ResolvePath>(&value))
        return resolve_path(*options);
    if (std::holds_alternative<Command::Systemd>(value))
        return systemd();
    return std::nullopt;
}

} // namespace kestrun_cloud_syncd::commands
