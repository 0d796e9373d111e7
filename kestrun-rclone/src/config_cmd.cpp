#include "kestrun/rclone/config_cmd.hpp"

#include "proc.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kestrun/core/files.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/http.hpp"

namespace fs = std::filesystem;
namespace klog = kestrun_core::log;
using kestrun_core::UniqueFd;

namespace kestrun_rclone {

namespace {

    constexpr const char* kLogTarget = "kestrun_rclone::config_cmd";
    // What rclone writes at the top of its file once the user has set a configuration password.
    constexpr std::string_view kEncryptedMarker = "RCLONE_ENCRYPT_V0:";
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

    RcloneError command(std::string text)
    {
        return RcloneError::command(std::move(text));
    }

    std::optional<std::string> env_utf8(const char* name)
    {
        const char* value = std::getenv(name);
        if (value == nullptr || !kestrun_core::is_valid_utf8(value))
            return std::nullopt;
        return std::string(value);
    }

    std::string user_name()
    {
        const char* user = std::getenv("USER");
        return user != nullptr ? std::string(user) : std::string();
    }

    std::string errno_text(int error_number)
    {
        return kestrun_core::io_text(error_number);
    }

    // The whole file, or nothing when it does not exist; any other failure is reported.
    std::expected<std::string, std::string> read_existing(const fs::path& path)
    {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT)
                return std::string();
            return std::unexpected(errno_text(errno));
        }
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(errno_text(errno));
            }
            if (count == 0)
                break;
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text;
    }

    std::string read_or_empty(const fs::path& path)
    {
        return read_existing(path).value_or(std::string());
    }

    RcloneError encrypted_config_error(const fs::path& path)
    {
        return command(
            fmt::format("A configuração do rclone em {} está protegida por senha, e o Quillmere não "
                        "grava nela. Remova a senha (rclone config → s) e conecte de novo.",
                path.string()));
    }

    RcloneResult<void> refuse_encrypted(const fs::path& path, std::string_view text)
    {
        if (text.find(kEncryptedMarker) != std::string_view::npos)
            return std::unexpected(encrypted_config_error(path));
        return {};
    }

    // The position of "[name]" at the start of a line, or npos.
    std::size_t find_header(std::string_view text, std::string_view header)
    {
        std::size_t from = 0;
        while ((from = text.find(header, from)) != std::string_view::npos) {
            if (from == 0 || text[from - 1] == '\n')
                return from;
            ++from;
        }
        return std::string_view::npos;
    }

    // Writes the file whole (see kestrun_core::replace_file); a first remote may be written before
    // anything created rclone's folder.
    RcloneResult<void> replace_file(const fs::path& path, std::string_view text)
    {
        if (path.has_parent_path()) {
            std::error_code error;
            fs::create_directories(path.parent_path(), error);
            if (error)
                return std::unexpected(command(fmt::format("gravar {}: {}", path.string(), error.message())));
        }
        if (auto replaced = kestrun_core::replace_file(path, text); !replaced)
            return std::unexpected(
                command(fmt::format("gravar {}: {}", path.string(), replaced.error().detail())));
        return {};
    }

    bool has_control_characters(std::string_view text)
    {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f)
                return true;
        }
        return false;
    }

    // A value that would break its line (and so could add lines of its own) is refused.
    RcloneResult<void> check_line_value(std::string_view key, std::string_view value)
    {
        if (has_control_characters(value))
            return std::unexpected(command(fmt::format("valor inválido para {} no remote", key)));
        return {};
    }

    // ---- sign-in port ----

    bool is_sign_in_process(const std::vector<std::string>& argv)
    {
        return argv.size() >= 2 && fs::path(argv[0]).filename() == "rclone" && argv[1] == "authorize";
    }

    // This user's `rclone authorize` processes.
    std::vector<proc::Process> own_sign_in_processes()
    {
        return proc::own_processes(
            [](const proc::Process& process) { return is_sign_in_process(process.args); });
    }

    bool process_gone(pid_t pid)
    {
        if (::kill(pid, 0) != 0)
            return errno == ESRCH;
        // A zombie holds no port any more.
        const std::string text = proc::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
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

    // ---- Graph ----

    // The parser's text without the piece of input it echoes, which would be part of the token.
    std::string parse_error_text(const std::string& what)
    {
        const auto echo = what.find("; last read:");
        if (echo == std::string::npos)
            return what;
        const auto after = what.find("; ", echo + 2);
        return what.substr(0, echo) + (after == std::string::npos ? std::string() : what.substr(after));
    }

    RcloneResult<OneDriveDrive> extract_drive_fields(const nlohmann::json& drive)
    {
        const auto id = drive.is_object() ? drive.find("id") : drive.end();
        if (!drive.is_object() || id == drive.end() || !id->is_string()
            || id->get_ref<const std::string&>().empty())
            return std::unexpected(command("resposta Graph sem drive id"));
        const auto type = drive.find("driveType");
        OneDriveDrive result;
        result.drive_id = id->get<std::string>();
        result.drive_type = type != drive.end() && type->is_string() ? type->get<std::string>() : "personal";
        return result;
    }

    std::optional<nlohmann::json> parse_json(std::string_view text, std::string& error)
    {
        try {
            return nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            error = e.what();
            return std::nullopt;
        }
    }

    http::Request graph_get(const GraphSettings& settings, std::string_view path, const std::string& token)
    {
        http::Request request = http::Request::get(settings.base_url + std::string(path));
        request.auth = http::BearerToken { token };
        request.total_timeout = settings.request_timeout;
        return request;
    }

    bool is_loopback_host(std::string_view host)
    {
        if (host == "localhost" || host == "[::1]")
            return true;
        in_addr address {};
        const std::string text(host);
        return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
    }

    std::string_view backend_of(kestrun_core::Provider provider)
    {
        return provider == kestrun_core::Provider::OneDrive ? "onedrive" : "drive";
    }

    // The lines of a text: a line feed ends a line, a carriage return before it is dropped.
    std::vector<std::string_view> split_lines(std::string_view text)
    {
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos)
                break;
            text.remove_prefix(end + 1);
        }
        return lines;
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

fs::path rclone_config_path()
{
    if (auto value = env_utf8("RCLONE_CONFIG"))
        return fs::path(*value);
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
        return fs::path(xdg) / "rclone/rclone.conf";
    if (auto home = kestrun_core::home_dir())
        return *home / ".config" / "rclone/rclone.conf";
    return fs::path(".config/rclone/rclone.conf");
}

RcloneResult<void> ensure_rclone_config_writable()
{
    const fs::path path = rclone_config_path();
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            return std::unexpected(
                command(fmt::format("Não foi possível criar {}: {}", folder.string(), error.message())));
        struct stat info { };
        if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 0222) == 0)
            return std::unexpected(command(fmt::format(
                "Pasta do rclone sem permissão de escrita: {}\nNo Terminal: sudo chown -R \"{}\" \"{}\"",
                folder.string(), user_name(), folder.string())));
    }
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid())
        return std::unexpected(
            command(fmt::format("Não foi possível gravar {} ({}).\nNo Terminal: sudo chown \"{}\" \"{}\"",
                path.string(), errno_text(errno), user_name(), path.string())));
    ::fchmod(fd.get(), 0600);
    return {};
}

bool is_valid_remote_name(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

RcloneResult<void> upsert_rclone_section(std::string_view name, std::string_view section)
{
    if (!is_valid_remote_name(name))
        return std::unexpected(command(fmt::format("nome de remote inválido: {}", name)));
    const fs::path path = rclone_config_path();
    // Only a missing file counts as empty: writing over one we could not read would lose every remote.
    auto existing = read_existing(path);
    if (!existing)
        return std::unexpected(command(fmt::format("ler {}: {}", path.string(), existing.error())));
    std::string text = std::move(*existing);
    KR_TRY(refuse_encrypted(path, text));

    const std::string header = fmt::format("[{}]", name);
    if (const auto start = find_header(text, header); start != std::string::npos) {
        const auto next = text.find("\n[", start + header.size());
        const std::string_view before
            = kestrun_core::trim_white_space_end(std::string_view(text).substr(0, start));
        std::string rebuilt(before);
        if (next != std::string::npos)
            rebuilt.append(text, next, std::string::npos);
        text = std::move(rebuilt);
    }
    if (!text.empty() && !text.ends_with('\n'))
        text.push_back('\n');
    text.append(section);
    return replace_file(path, text);
}

std::string compact_token(std::string_view token)
{
    std::string compact;
    compact.reserve(token.size());
    for (const char c : token) {
        if (kWhiteSpace.find(c) == std::string_view::npos)
            compact.push_back(c);
    }
    return compact;
}

RcloneResult<void> write_drive_remote(std::string_view name, std::string_view token)
{
    const std::string compact = compact_token(token);
    KR_TRY(check_line_value("token", compact));
    return upsert_rclone_section(
        name, fmt::format("[{}]\ntype = drive\nscope = drive\ntoken = {}\n", name, compact));
}

RcloneResult<void> write_onedrive_remote(
    std::string_view name, std::string_view token, std::string_view drive_id, std::string_view drive_type)
{
    const std::string compact = compact_token(token);
    KR_TRY(check_line_value("token", compact));
    KR_TRY(check_line_value("drive_id", drive_id));
    KR_TRY(check_line_value("drive_type", drive_type));
    return upsert_rclone_section(name,
        fmt::format("[{}]\ntype = onedrive\ntoken = {}\ndrive_id = {}\ndrive_type = {}\n", name, compact,
            drive_id, drive_type));
}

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

bool free_oauth_port()
{
    const auto leftovers = own_sign_in_processes();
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

RcloneResult<std::string> checked_graph_base_url(std::string_view url)
{
    const auto refuse = [&] {
        return std::unexpected(command(fmt::format(
            "endereço do Microsoft Graph recusado (use https, ou http só para este computador): {}", url)));
    };
    std::string_view rest;
    bool secure = false;
    if (url.starts_with("https://")) {
        secure = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return refuse();
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos || has_control_characters(url)
        || url.find_first_of(" ?#") != std::string_view::npos)
        return refuse();
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return refuse();
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty() || (!secure && !is_loopback_host(host)))
        return refuse();
    std::string checked(url);
    while (checked.ends_with('/'))
        checked.pop_back();
    return checked;
}

RcloneResult<GraphSettings> GraphSettings::from_environment()
{
    GraphSettings settings;
    const char* value = std::getenv(kGraphUrlVariable);
    if (value != nullptr && *value != '\0')
        settings.base_url = KR_TRY(checked_graph_base_url(value));
    return settings;
}

RcloneResult<OneDriveDrive> resolve_onedrive_drive(std::string_view token_json, const GraphSettings& settings)
{
    std::string parse_error;
    const auto token = parse_json(token_json, parse_error);
    if (!token)
        return std::unexpected(command("token OneDrive inválido: " + parse_error_text(parse_error)));
    const auto access = token->is_object() ? token->find("access_token") : token->end();
    if (!token->is_object() || access == token->end() || !access->is_string()
        || access->get_ref<const std::string&>().empty())
        return std::unexpected(command("token OneDrive sem access_token"));
    const std::string access_token = access->get<std::string>();

    auto first = http::send(graph_get(settings, "/v1.0/me/drive", access_token));
    if (!first) {
        if (first.error().kind() == http::HttpError::Kind::Setup)
            return std::unexpected(command("HTTP client: " + first.error().message()));
        // The time ran out while the answer's body was being read.
        if (first.error().response_started())
            return std::unexpected(command("JSON /me/drive: " + first.error().message()));
        return std::unexpected(
            command("Falha ao consultar o OneDrive na Microsoft: " + first.error().message()));
    }
    if (first->success()) {
        std::string error;
        const auto drive = parse_json(first->body, error);
        if (!drive)
            return std::unexpected(command("JSON /me/drive: " + error));
        return extract_drive_fields(*drive);
    }
    const long first_status = first->status;
    const std::string first_body(kestrun_core::trim_white_space(first->body));

    auto second = http::send(graph_get(settings, "/v1.0/me/drives", access_token));
    if (!second) {
        if (second.error().response_started())
            return std::unexpected(command("JSON drives OneDrive: " + second.error().message()));
        return std::unexpected(command("listar drives OneDrive: " + second.error().message()));
    }
    if (second->success()) {
        std::string error;
        const auto drives = parse_json(second->body, error);
        if (!drives)
            return std::unexpected(command("JSON drives OneDrive: " + error));
        if (drives->is_object()) {
            const auto value = drives->find("value");
            if (value != drives->end() && value->is_array() && !value->empty())
                return extract_drive_fields(value->front());
        }
    }
    return std::unexpected(command(fmt::format(
        "Microsoft Graph recusou acesso ao OneDrive ({}): {}", http::status_line(first_status), first_body)));
}

RcloneResult<void> create_remote(
    const RcloneBinary& rclone, std::string_view name, kestrun_core::Provider provider)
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
    if (!free_oauth_port())
        return std::unexpected(command(port_busy));

    klog::info(kLogTarget, "abrindo rclone authorize (navegador)", { { "backend", backend } });
    CaptureOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(rclone.limits.authorize);
    options.env = display_env();
    auto run = run_captured({ rclone.path.string(), "authorize", std::string(backend) }, options);
    if (!run) {
        (void)free_oauth_port();
        return std::unexpected(command("falha ao executar rclone authorize: " + run.error().message()));
    }
    if (run->timed_out) {
        (void)free_oauth_port();
        return std::unexpected(
            command("Login demorou demais (5 min). Feche as abas do Google, tente Conectar de "
                    "novo e conclua no navegador uma única vez."));
    }
    const auto token = extract_oauth_token(run->out, run->err);
    if (!run->status.success()) {
        (void)free_oauth_port();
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

    // The old remote goes only now that its replacement is in hand.
    kestrun_core::discard(run_captured({ rclone.path.string(), "config", "delete", std::string(name) }),
        kLogTarget, "falha ao apagar o remote antigo; a nova seção o substitui");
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

RcloneResult<std::vector<std::string>> list_remotes(const RcloneBinary& rclone)
{
    auto run = run_captured({ rclone.path.string(), "listremotes" });
    if (!run)
        return std::unexpected(RcloneError::io(run.error().code));
    if (!run->status.success())
        return std::unexpected(command("listremotes falhou: " + run->err));
    std::vector<std::string> names;
    for (const auto line : split_lines(run->out)) {
        std::string_view remote = kestrun_core::trim_white_space(line);
        while (remote.ends_with(':'))
            remote.remove_suffix(1);
        if (!remote.empty())
            names.emplace_back(remote);
    }
    return names;
}

RcloneResult<std::string> remote_type(const RcloneBinary& rclone, std::string_view name)
{
    KR_TRY(check_remote_name(name));
    auto run = run_captured({ rclone.path.string(), "config", "show", std::string(name) });
    if (!run)
        return std::unexpected(RcloneError::io(run.error().code));
    for (const auto line : split_lines(run->out)) {
        if (line.starts_with("type = "))
            return std::string(kestrun_core::trim_white_space(line.substr(7)));
    }
    return std::string();
}

RcloneResult<std::vector<RemoteInfo>> list_remotes_detailed(const RcloneBinary& rclone)
{
    const auto names = KR_TRY(list_remotes(rclone));
    std::vector<RemoteInfo> remotes;
    remotes.reserve(names.size());
    for (const auto& name : names)
        remotes.push_back({ name, remote_type(rclone, name).value_or(std::string()) });
    return remotes;
}

} // namespace kestrun_rclone
