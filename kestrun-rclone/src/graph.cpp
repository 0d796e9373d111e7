/*
 * Finds which OneDrive drive a token belongs to by asking Microsoft Graph over HTTP.
 * resolve_onedrive_drive takes the access token out of the token JSON, asks for the account's own
 * drive and, when that is refused, for the list of drives. Both answers pass through
 * extract_drive_fields, which checks the id and type before they are returned. The server address
 * comes from GraphSettings, where a value from the environment must first pass
 * checked_graph_base_url, since the bearer token is sent to that address.
 */
#include "kestrun/rclone/graph.hpp"

#include <algorithm>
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

#include "config_shared.hpp"
#include "json_answer.hpp"
#include "kestrun/core/files.hpp"
#include "kestrun/core/http.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/paths.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"

namespace fs = std::filesystem;
namespace klog = kestrun_core::log;
namespace http = kestrun_core::http;

namespace kestrun_rclone {

using namespace detail;

namespace {

    // ---- Graph ----

    // The parser's text without the piece of input it echoes, which would be part of the token.
    std::string parse_error_text(const std::string& what)
    {
        const auto echo = what.find("; last read:");
        if (echo == std::string::npos)
            return what;
        // Searching from echo + 2 steps over the echo's own "; ", so the next one found starts the
        // following part: "invalid literal; last read: 'ab'; expected x" becomes "invalid literal;
        // expected x".
        const auto after = what.find("; ", echo + 2);
        return what.substr(0, echo) + (after == std::string::npos ? std::string() : what.substr(after));
    }

    // Far longer than any drive id or type Graph gives.
    constexpr std::size_t kMaxDriveFieldBytes = 256;

    // The form Graph gives drive ids and types in ("b!Xy-z_9", "personal"): anything else would be
    // written into rclone's file and later into paths and command lines.
    bool graph_word(std::string_view text)
    {
        return !text.empty() && text.size() <= kMaxDriveFieldBytes && std::ranges::all_of(text, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!'
                || c == '-' || c == '_';
        });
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
        // A type that is missing or not a string counts as "personal"; one given as an empty
        // string is kept and then refused by graph_word below.
        result.drive_type = type != drive.end() && type->is_string() ? type->get<std::string>() : "personal";
        if (!graph_word(result.drive_id))
            return std::unexpected(command("resposta Graph com drive id inválido"));
        if (!graph_word(result.drive_type))
            return std::unexpected(command("resposta Graph com tipo de drive inválido"));
        return result;
    }

    std::optional<nlohmann::json> parse_json(std::string_view text, std::string& error)
    {
        auto parsed = detail::parse_json_answer(text);
        if (!parsed) {
            error = std::move(parsed).error();
            return std::nullopt;
        }
        return std::move(*parsed);
    }

    http::Request graph_get(const GraphSettings& settings, std::string_view path, const std::string& token)
    {
        // Plain joining works because checked_graph_base_url strips trailing slashes and the paths
        // passed in start with one.
        http::Request request = http::Request::get(settings.base_url + std::string(path));
        request.auth = http::BearerToken { token };
        // Set per request, so a lookup that goes on to the second request may take up to twice
        // this.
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

} // namespace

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
    // An IPv6 address has colons of its own, so it is cut after the bracket instead: "[::1]:8080"
    // gives "[::1]", the form is_loopback_host compares with.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return refuse();
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    // Without TLS the bearer token would cross the network readable, so plain http passes only for
    // a loopback host.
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
    // An unset or empty variable leaves the default base_url in place.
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
    // It goes into a request header: a line break in it would add headers of its own.
    if (has_control_characters(access_token))
        return std::unexpected(
            command("token OneDrive inválido: o access_token contém caracteres de controle"));

    auto first = http::send(graph_get(settings, "/v1.0/me/drive", access_token));
    if (!first) {
        const http::HttpError& failed = first.error();
        if (failed.kind() == http::HttpError::Kind::Setup)
            return std::unexpected(command("HTTP client: " + failed.message()));
        // A 403 whose body broke off goes on to the drive list as a 403 with an empty body, while
        // a 200 cut off midway ends here with an error: only a refusal falls back on the list.
        const long status = failed.status();
        // A refusal whose body could not be read counts with an empty body: the drive list may still
        // answer.
        if (failed.response_started() && status != 0 && (status < 200 || status > 299))
            first = http::Response { status, std::string(), std::nullopt };
        else if (failed.response_started()) // the time ran out while the answer's body was being read
            return std::unexpected(command("JSON /me/drive: " + failed.message()));
        else
            return std::unexpected(
                command("Falha ao consultar o OneDrive na Microsoft: " + failed.message()));
    }
    // Success is final: an answer without a usable id is returned as an error and the drive list
    // is not tried.
    if (first->success()) {
        std::string error;
        const auto drive = parse_json(first->body, error);
        if (!drive)
            return std::unexpected(command("JSON /me/drive: " + error));
        return extract_drive_fields(*drive);
    }
    // Kept because the final message reports this first refusal, whatever status the list request
    // gets.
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
            // Only the first entry is looked at; if its id or type is unusable, that error is
            // returned and later entries are not tried. A missing, non-array or empty "value"
            // falls through to the first refusal.
            if (value != drives->end() && value->is_array() && !value->empty())
                return extract_drive_fields(value->front());
        }
    }
    return std::unexpected(command(fmt::format(
        "Microsoft Graph recusou acesso ao OneDrive ({}): {}", http::status_line(first_status), first_body)));
}

} // namespace kestrun_rclone
