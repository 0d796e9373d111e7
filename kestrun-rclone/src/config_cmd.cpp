#include "kestrun/rclone/config_cmd.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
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

#include "config_shared.hpp"
#include "json_answer.hpp"
#include "kestrun/core/files.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"

namespace fs = std::filesystem;
namespace klog = kestrun_core::log;
using kestrun_core::UniqueFd;

namespace kestrun_rclone {

using namespace detail;

namespace {

    // What rclone writes at the top of its file once the user has set a configuration password.
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    constexpr std::string_view kEncryptedMarker = "RCLONE_ENCRYPT_V0:";
    // What a query may print before it is ended as broken: far above any real list of remotes or one
    // remote's section, far below what would weigh on the program.
    constexpr std::size_t kMaxListOutput = std::size_t { 1024 } * 1024;
    constexpr std::size_t kMaxShowOutput = std::size_t { 256 } * 1024;

    std::string too_large_text(std::string_view what, std::size_t limit)
    {
        return fmt::format("{} escreveu mais de {} KiB e foi encerrado", what, limit / 1024);
    }

    // A value that would break its line (and so could add lines of its own) is refused.
    RcloneResult<void> check_line_value(std::string_view key, std::string_view value)
    {
        if (has_control_characters(value))
            return std::unexpected(command(fmt::format("valor inválido para {} no remote", key)));
        return {};
    }

    // A device, FIFO or socket at the path (links followed) is refused before anything opens it: a
    // FIFO would hang the open, and a device is not ours to make private or replace. A folder goes on
    // to the open, which names its own failure.
    RcloneResult<void> refuse_special(const fs::path& path)
    {
        struct stat info { };
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return {};
        if (auto regular = kestrun_core::check_regular_or_missing(path); !regular)
            return std::unexpected(command(regular.error().detail()));
        return {};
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

} // namespace

namespace detail {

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

    bool has_control_characters(std::string_view text)
    {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f)
                return true;
        }
        return false;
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

    // Reading a password-protected file needs its password, which nobody is there to type: rclone's
    // failure is then only its prompt.
    RcloneError listing_error(std::string_view what, const std::string& rclone_error)
    {
        const fs::path path = rclone_config_path();
        if (read_or_empty(path).find(kEncryptedMarker) != std::string::npos)
            return command(
                fmt::format("A configuração do rclone em {} está protegida por senha, e o "
                            "Quillmere não a lê. Remova a senha (rclone config → s) e tente de novo.",
                    path.string()));
        return command(fmt::format("{} falhou: {}", what, rclone_error));
    }

    // The remotes of one listing, with their types when asked for ("name:   type" lines).
    RcloneResult<std::vector<RemoteInfo>> run_listremotes(const RcloneBinary& rclone, bool with_types)
    {
        std::vector<std::string> argv { rclone.path.string(), "listremotes" };
        if (with_types)
            argv.emplace_back("--long");
        auto run = run_captured(argv, { .timeout = rclone.limits.query, .max_collected = kMaxListOutput });
        if (!run)
            return std::unexpected(RcloneError::io(run.error().code));
        if (run->timed_out)
            return std::unexpected(command(timed_out_text("rclone listremotes", rclone.limits.query)));
        if (run->too_large)
            return std::unexpected(command(too_large_text("rclone listremotes", kMaxListOutput)));
        if (!run->status.success())
            return std::unexpected(listing_error("listremotes", run->err));
        std::vector<RemoteInfo> remotes;
        for (const auto line : split_lines(run->out)) {
            // A name holds no colon: the first one ends it.
            const std::size_t colon = with_types ? line.find(':') : line.rfind(':');
            std::string_view remote = kestrun_core::trim_white_space(line.substr(0, colon));
            while (remote.ends_with(':'))
                remote.remove_suffix(1);
            if (remote.empty())
                continue;
            const std::string_view type = colon == std::string_view::npos || !with_types
                ? std::string_view()
                : kestrun_core::trim_white_space(line.substr(colon + 1));
            remotes.push_back({ std::string(remote), std::string(type) });
        }
        return remotes;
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

    // Creates the folder of rclone's file when it is missing: its parents as usual, the folder itself
    // private (0700 whatever the umask, since it holds the tokens). An existing folder of this user that
    // others may write to (made under a umask of 000, by rclone itself say), where anyone could swap the
    // file of tokens, is made private too; any other keeps the mode its owner gave it.
    std::error_code create_config_folder(const fs::path& folder)
    {
        std::error_code error;
        if (fs::is_directory(folder, error)) {
            struct stat info { };
            if (::stat(folder.c_str(), &info) == 0 && info.st_uid == ::geteuid()
                && (info.st_mode & 0022) != 0)
                ::chmod(folder.c_str(), 0700);
            return {};
        }
        error.clear();
        if (folder.has_parent_path())
            fs::create_directories(folder.parent_path(), error);
        if (error)
            return error;
        if (::mkdir(folder.c_str(), 0700) != 0)
            return errno == EEXIST ? std::error_code {} : std::error_code(errno, std::generic_category());
        if (::chmod(folder.c_str(), 0700) != 0)
            return { errno, std::generic_category() };
        return {};
    }

    // Writes the file whole (see kestrun_core::replace_file); a first remote may be written before
    // anything created rclone's folder.
    RcloneResult<void> replace_file(const fs::path& path, std::string_view text)
    {
        if (path.has_parent_path()) {
            const std::error_code error = create_config_folder(path.parent_path());
            if (error)
                return std::unexpected(command(fmt::format("gravar {}: {}", path.string(), error.message())));
        }
        if (auto replaced = kestrun_core::replace_file(path, text); !replaced)
            return std::unexpected(
                command(fmt::format("gravar {}: {}", path.string(), replaced.error().detail())));
        return {};
    }

} // namespace detail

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
        const std::error_code error = detail::create_config_folder(folder);
        if (error)
            return std::unexpected(
                command(fmt::format("Não foi possível criar {}: {}", folder.string(), error.message())));
        struct stat info { };
        if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 0222) == 0)
            return std::unexpected(command(fmt::format(
                "Pasta do rclone sem permissão de escrita: {}\nNo Terminal: sudo chown -R \"{}\" \"{}\"",
                folder.string(), user_name(), folder.string())));
    }
    // Only the product's own file is opened and made private: a device, FIFO, socket or folder at the
    // path (RCLONE_CONFIG naming /dev/null, say) is refused before anything touches it, and the open
    // neither blocks on a FIFO nor follows a link swapped in after the check.
    KR_TRY(refuse_special(path));
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.valid())
        return std::unexpected(
            command(fmt::format("Não foi possível gravar {} ({}).\nNo Terminal: sudo chown \"{}\" \"{}\"",
                path.string(), errno_text(errno), user_name(), path.string())));
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(
            command(fmt::format("{} não é um arquivo comum: nada foi gravado nele", path.string())));
    if ((info.st_mode & 07777) != 0600)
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
    if (path.has_parent_path())
        if (const std::error_code error = create_config_folder(path.parent_path()); error)
            return std::unexpected(command(fmt::format("gravar {}: {}", path.string(), error.message())));
    // Held from the read to the rename: two sign-ins at once each keep the other's remote.
    const auto lock
        = kestrun_core::FileLock::acquire(kestrun_core::lock_file_for(path), std::chrono::seconds(30));
    if (!lock)
        return std::unexpected(command(fmt::format("gravar {}: {}", path.string(), lock.error().detail())));
    KR_TRY(refuse_special(path));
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
    // Written again from what it says, so the white space between its parts goes and the white space
    // inside its values stays (a line break inside one comes out escaped).
    // In rclone's own order of keys; read once more only when it is JSON within the nesting limit.
    if (parse_json_answer(token))
        return nlohmann::ordered_json::parse(token).dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Not JSON as it stands (white space the grammar does not allow, say): only the white space outside
    // its quoted strings goes; what would still break the line is refused by the checks after this.
    std::string compact;
    compact.reserve(token.size());
    bool quoted = false;
    bool escaped = false;
    for (const char c : token) {
        if (quoted) {
            compact.push_back(c);
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (kWhiteSpace.find(c) != std::string_view::npos)
            continue;
        compact.push_back(c);
        quoted = c == '"';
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

RcloneResult<std::vector<std::string>> list_remotes(const RcloneBinary& rclone)
{
    std::vector<std::string> names;
    for (auto& remote : KR_TRY(run_listremotes(rclone, false)))
        names.push_back(std::move(remote.name));
    return names;
}

RcloneResult<std::string> remote_type(const RcloneBinary& rclone, std::string_view name)
{
    KR_TRY(check_remote_name(name));
    auto run = run_captured({ rclone.path.string(), "config", "show", std::string(name) },
        { .timeout = rclone.limits.query, .max_collected = kMaxShowOutput });
    if (!run)
        return std::unexpected(RcloneError::io(run.error().code));
    if (run->timed_out)
        return std::unexpected(command(timed_out_text("rclone config show", rclone.limits.query)));
    if (run->too_large)
        return std::unexpected(command(too_large_text("rclone config show", kMaxShowOutput)));
    for (const auto line : split_lines(run->out)) {
        if (line.starts_with("type = "))
            return std::string(kestrun_core::trim_white_space(line.substr(7)));
    }
    return std::string();
}

RcloneResult<std::vector<RemoteInfo>> list_remotes_detailed(const RcloneBinary& rclone)
{
    // One run for every remote, however many there are.
    return run_listremotes(rclone, true);
}

} // namespace kestrun_rclone
