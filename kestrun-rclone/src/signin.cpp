#include "kestrun/rclone/signin.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config_shared.hpp"
#include "kestrun/core/files.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/proc.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/config_cmd.hpp"
#include "kestrun/rclone/graph.hpp"

namespace fs = std::filesystem;
namespace klog = kestrun_core::log;
namespace proc = kestrun_core::proc;
using kestrun_core::UniqueFd;

namespace kestrun_rclone {

using namespace detail;

namespace {

    // A sign-in prints its address, a few log lines and a token of a few KiB: far below this, and far
    // below what would weigh on the program when a broken rclone floods its outputs.
    constexpr std::size_t kMaxAuthorizeOutput = std::size_t { 1024 } * 1024;
    // How much of the standard error the address search keeps while the child runs.
    constexpr std::size_t kAddressWindow = std::size_t { 16 } * 1024;

    bool is_sign_in_process(const std::vector<std::string>& argv)
    {
        return argv.size() >= 2 && fs::path(argv[0]).filename() == "rclone" && argv[1] == "authorize";
    }

    // A sign-in somebody still waits for: its `rclone authorize` belongs to a running `authorize`
    // command of the service program (the program itself, or a script of that name). One whose owner
    // is gone, or anything else, is a leftover.
    bool owned_by_running_sign_in(const proc::Process& process)
    {
        const auto parent = proc::parent_of(process.pid);
        if (!parent || *parent <= 1 || *parent == ::getpid())
            return false;
        const auto args = proc::arguments(proc::dir_of(*parent));
        const auto command = std::find(args.begin(), args.end(), "authorize");
        return command != args.end() && std::any_of(args.begin(), command, [](const std::string& arg) {
            return fs::path(arg).filename() == "kestrun-cloud-syncd";
        });
    }

    // This user's `rclone authorize` processes that no running sign-in owns.
    std::vector<proc::Process> leftover_sign_in_processes()
    {
        return proc::own_processes([](const proc::Process& process) {
            return is_sign_in_process(process.args) && !owned_by_running_sign_in(process);
        });
    }

    bool process_gone(pid_t pid)
    {
        if (::kill(pid, 0) != 0)
            return errno == ESRCH;
        // A zombie holds no port any more.
        return !proc::is_running(pid);
    }

    // Whether something listens on (or otherwise holds) the sign-in port on the loopback address.
    bool oauth_port_free()
    {
        const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid())
            return true;
        const int yes = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(kOAuthPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes a sockaddr
        const bool bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        return bound || errno != EADDRINUSE;
    }

    // Ends this user's processes that hold a socket on the sign-in port: after a sign-in ran out of time,
    // whatever its child left listening there.
    void end_sign_in_port_holders()
    {
        const auto inodes = proc::tcp_socket_inodes(kOAuthPort);
        if (inodes.empty())
            return;
        for (const auto& process : proc::own_processes(
                 [&](const proc::Process& candidate) { return proc::holds_socket(candidate.pid, inodes); })) {
            klog::debug(kLogTarget, "encerrando processo na porta de login", { { "pid", process.pid } });
            ::kill(process.pid, SIGKILL);
        }
    }

    std::string_view backend_of(kestrun_core::Provider provider)
    {
        return provider == kestrun_core::Provider::OneDrive ? "onedrive" : "drive";
    }

    std::string redact(std::string text, const std::optional<std::string>& token)
    {
        if (!token || token->empty())
            return text;
        for (auto at = text.find(*token); at != std::string::npos; at = text.find(*token, at))
            text.replace(at, token->size(), "[token omitido]");
        return text;
    }

} // namespace

std::optional<std::string> extract_oauth_token(std::string_view out, std::string_view err)
{
    for (const std::string_view text : { out, err }) {
        const auto open = text.find('{');
        if (open == std::string_view::npos)
            continue;
        const auto close = text.rfind('}');
        if (close == std::string_view::npos || close < open)
            continue;
        const std::string_view candidate = text.substr(open, close - open + 1);
        if (candidate.find("access_token") != std::string_view::npos
            || candidate.find("refresh_token") != std::string_view::npos)
            return std::string(candidate);
    }
    return std::nullopt;
}

bool sign_in_running()
{
    return !proc::own_processes([](const proc::Process& process) {
        return is_sign_in_process(process.args) && owned_by_running_sign_in(process);
    }).empty();
}

bool free_oauth_port()
{
    const auto leftovers = leftover_sign_in_processes();
    for (const auto& process : leftovers) {
        klog::debug(kLogTarget, "encerrando rclone authorize anterior", { { "pid", process.pid } });
        ::kill(process.pid, SIGKILL);
    }
    const auto gone = [&] {
        for (const auto& process : leftovers) {
            if (!process_gone(process.pid))
                return false;
        }
        return true;
    };
    // Bounded waits: first for the ended processes, then for the system to release their socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto port_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        if (oauth_port_free())
            return true;
        if (std::chrono::steady_clock::now() >= port_deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<EnvChange> display_env()
{
    std::vector<EnvChange> changes;
    for (const char* name :
        { "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "BROWSER" }) {
        if (auto value = env_utf8(name))
            changes.push_back({ name, std::move(value) });
    }
    return changes;
}

std::optional<std::string> find_sign_in_address(std::string_view text)
{
    static constexpr std::string_view kStart = "http://127.0.0.1:";
    for (auto at = text.find(kStart); at != std::string_view::npos; at = text.find(kStart, at + 1)) {
        std::size_t end = at + kStart.size();
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0)
            ++end;
        const std::string_view rest = text.substr(end);
        if (!rest.starts_with("/auth?state="))
            continue;
        end += std::string_view("/auth?state=").size();
        const std::size_t value = end;
        while (end < text.size()
            && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '-'
                || text[end] == '_'))
            ++end;
        if (end > value)
            return std::string(text.substr(at, end - at));
    }
    return std::nullopt;
}

namespace {

    // After a failed sign-in: ends the user's leftover `rclone authorize` processes. Whether the port is
    // then free is not needed: the failure is reported either way, and the next sign-in checks the port
    // again before it starts.
    void release_port_after_failure()
    {
        static_cast<void>(free_oauth_port());
    }

} // namespace

RcloneResult<void> create_remote(const RcloneBinary& rclone, std::string_view name,
    kestrun_core::Provider provider, const std::function<void(std::string_view)>& on_address)
{
    const std::string_view backend = backend_of(provider);
    const bool onedrive = provider == kestrun_core::Provider::OneDrive;
    klog::info(kLogTarget, "autorizando remote rclone", { { "remote", name }, { "backend", backend } });

    // Refuse what would fail only after the user has signed in.
    if (!is_valid_remote_name(name))
        return std::unexpected(command(fmt::format("nome de remote inválido: {}", name)));
    KR_TRY(check_remote_name(name));
    std::optional<GraphSettings> graph;
    if (onedrive)
        graph = KR_TRY(GraphSettings::from_environment());
    KR_TRY(ensure_rclone_config_writable());
    const fs::path config_path = rclone_config_path();
    KR_TRY(refuse_encrypted(config_path, read_or_empty(config_path)));

    const std::string port_busy = "A porta de login do Google ainda estava ocupada.\n"
                                  "Feche abas antigas do navegador e tente Conectar só uma vez.";
    // Another sign-in waits for its browser on the one port: it is never ended from here.
    if (sign_in_running())
        return std::unexpected(command(std::string(kSignInRunningText)));
    if (!free_oauth_port())
        return std::unexpected(command(port_busy));

    klog::info(kLogTarget, "abrindo rclone authorize (navegador)", { { "backend", backend } });
    CaptureOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(rclone.limits.authorize);
    // The browser rclone opened runs in its process group and belongs to the user: on expiry only rclone
    // is ended here, and whatever still holds the port just below.
    options.timeout_ends_group = false;
    options.env = display_env();
    options.max_collected = kMaxAuthorizeOutput;
    // rclone names the address to open by hand on its standard error while it waits; whoever waits
    // with the user hears of it once. Lines may come in pieces, so the text seen so far is searched.
    std::string seen_err;
    bool address_told = false;
    if (on_address) {
        options.on_err = [&](std::string_view piece) {
            if (address_told)
                return;
            seen_err.append(piece);
            // Only the end can still hold a line in pieces; a child that floods keeps no more than this.
            if (seen_err.size() > kAddressWindow * 2)
                seen_err.erase(0, seen_err.size() - kAddressWindow);
            if (const auto address = find_sign_in_address(seen_err)) {
                address_told = true;
                on_address(*address);
            }
        };
    }
    auto run = run_captured({ rclone.path.string(), "authorize", std::string(backend) }, options);
    if (!run) {
        release_port_after_failure();
        return std::unexpected(command(
            "falha ao executar rclone authorize: " + kestrun_core::io_text(run.error().code.value())));
    }
    if (run->timed_out) {
        end_sign_in_port_holders();
        release_port_after_failure();
        return std::unexpected(
            command("Login demorou demais (5 min). Feche as abas do Google, tente Conectar de "
                    "novo e conclua no navegador uma única vez."));
    }
    if (run->too_large) {
        release_port_after_failure();
        return std::unexpected(command(fmt::format(
            "rclone authorize escreveu mais de {} KiB e foi encerrado", kMaxAuthorizeOutput / 1024)));
    }
    const auto token = extract_oauth_token(run->out, run->err);
    if (!run->status.success()) {
        release_port_after_failure();
        const std::string combined = fmt::format(
            "{} {}", kestrun_core::trim_white_space(run->err), kestrun_core::trim_white_space(run->out));
        if (combined.find("address already in use") != std::string::npos)
            return std::unexpected(command(port_busy));
        return std::unexpected(command("rclone authorize falhou: "
            + redact(std::string(kestrun_core::trim_white_space(combined)), token)));
    }
    if (!token)
        return std::unexpected(
            command("Não foi possível obter o token do Google/OneDrive. Confirme que o navegador "
                    "abriu, apareceu Success! e volte ao Quillmere sem clicar em Conectar de novo."));

    std::optional<OneDriveDrive> drive;
    if (onedrive)
        drive = KR_TRY(resolve_onedrive_drive(*token, *graph));

    // The write replaces the old section in one rename, so a failed write keeps it.
    if (drive)
        KR_TRY(write_onedrive_remote(name, *token, drive->drive_id, drive->drive_type));
    else
        KR_TRY(write_drive_remote(name, *token));

    const auto names = KR_TRY(list_remotes(rclone));
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        klog::warn(kLogTarget, "remote não listado após authorize", { { "remote", name } });
        return std::unexpected(command(fmt::format("remote `{}` não apareceu após autorização. O login no "
                                                   "navegador pode ter concluído, mas o rclone não "
                                                   "gravou a conta. Tente de novo em Assistente → Conectar.",
            name)));
    }
    const std::string written = read_or_empty(config_path);
    const std::string header = fmt::format("[{}]", name);
    if (written.find(header) == std::string::npos)
        return std::unexpected(command(
            fmt::format("O remote `{}` não ficou salvo em {}.\nRemova a conta em Contas e conecte de novo.",
                name, config_path.string())));
    if (onedrive) {
        bool complete = false;
        const std::string prefix = fmt::format("{}]", name);
        std::string_view rest = written;
        for (std::size_t at = rest.find('['); at != std::string_view::npos && !complete;
             at = rest.find('[', at + 1)) {
            std::string_view piece = rest.substr(at + 1);
            piece = piece.substr(0, piece.find('['));
            complete = piece.starts_with(prefix) && piece.find("drive_id =") != std::string_view::npos
                && piece.find("drive_type =") != std::string_view::npos;
        }
        if (!complete)
            return std::unexpected(
                command("OneDrive autorizado, mas faltou drive_id/drive_type. Tente Conectar de novo."));
    }
    klog::info(kLogTarget, "remote autorizado", { { "remote", name } });
    return {};
}

} // namespace kestrun_rclone
