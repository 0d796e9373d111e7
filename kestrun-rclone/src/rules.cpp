/*
 * Runs rclone to its end through run_captured and holds the rules around such a run: options that
 * keep it from hanging, time limits, checks of names and paths, and the sorting of its error text.
 * rclone_output turns a failed start or a timeout into an RcloneError but passes a nonzero exit on
 * as a normal result, so the caller must look at the status and can get a readable text from
 * rclone_error_text. No state is kept between calls.
 */
#include "kestrun/rclone/rules.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_rclone {

namespace {

    // What rclone would read as an option, or as no argument at all.
    [[nodiscard]] bool reads_as_option(std::string_view text)
    {
        return text.empty() || text.starts_with('-');
    }

} // namespace

// A stream with a listener is not collected: with on_err set, the result's err stays empty and
// rclone_error_text has no message of rclone's to return.
RcloneResult<CaptureOutput> rclone_output(const std::filesystem::path& program,
    const std::vector<std::string>& args, std::chrono::seconds limit,
    const std::function<void(std::string_view)>& on_out, const std::function<void(std::string_view)>& on_err)
{
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    auto output = run_captured(argv,
        { .timeout = limit,
            .on_out = on_out,
            .on_err = on_err,
            .collect_out = !on_out,
            .collect_err = !on_err });
    if (!output)
        return std::unexpected(RcloneError::io(output.error().code));
    if (output->timed_out) {
        kestrun_core::log::warn("kestrun_rclone::run", "rclone excedeu timeout — processo encerrado",
            { { "bin", program }, { "secs", limit.count() } });
        // "excedeu" and "Cofre Pessoal" are also in kSoftMarkers, so this text counts as a soft
        // error; rewording it can change that.
        return std::unexpected(RcloneError::command(fmt::format(
            "rclone excedeu {}s e foi encerrado (pasta inacessível / Cofre Pessoal?)", limit.count())));
    }
    return std::move(*output);
}

namespace {

    // Go's crash dump: a first line saying why, then every goroutine's stack.
    [[nodiscard]] bool is_crash_dump(std::string_view text)
    {
        // The leading newline wants the word at the start of a later line, so a one-line message
        // never matches and rclone_error_text can rely on finding a line break.
        return text.find("\ngoroutine ") != std::string_view::npos;
    }

} // namespace

std::string rclone_error_text(const CaptureOutput& output)
{
    const std::string_view text = kestrun_core::trim_white_space(output.err);
    if (text.empty() && output.status.signal)
        return "rclone foi interrompido antes de terminar: a conta foi parada ou o serviço está encerrando";
    if (!is_crash_dump(text))
        return std::string(text);
    const std::string_view first = kestrun_core::trim_white_space(text.substr(0, text.find('\n')));
    kestrun_core::log::debug("kestrun_rclone::run", "rclone caiu; o resto da sua saída de erro",
        { { "error", text.substr(text.find('\n') + 1) } });
    return std::string(first);
}

std::vector<std::string> hang_guard_args()
{
    return { "--retries", "1", "--low-level-retries", "2", "--contimeout", "30s", "--timeout", "5m",
        "--disable", "ListR", "--tpslimit", "8", "--tpslimit-burst", "4" };
}

std::vector<std::string> list_hang_guard_args()
{
    // Unlike hang_guard_args, this gives up on an idle connection after 2 minutes instead of 5 and
    // sets no limit on transactions per second.
    return { "--retries", "1", "--low-level-retries", "2", "--contimeout", "30s", "--timeout", "2m",
        "--disable", "ListR" };
}

namespace {

    // Matched as case-sensitive substrings. The size must equal the number of entries: a larger
    // one would leave an empty marker, which find reports in every text.
    constexpr std::array<std::string_view, 8> kSoftMarkers { "invalidResourceId", "ObjectHandle is Invalid",
        "Cofre Pessoal", "Personal Vault", "activityLimitReached", "accessDenied", "excedeu",
        "directory not found" };
    // Must stay identical to its entry in kSoftMarkers, since holds_marker skips it by comparing
    // the two.
    constexpr std::string_view kNotFoundMarker = "directory not found";

    bool holds_marker(std::string_view error_output, bool with_not_found)
    {
        for (const auto marker : kSoftMarkers) {
            if (!with_not_found && marker == kNotFoundMarker)
                continue;
            if (error_output.find(marker) != std::string_view::npos)
                return true;
        }
        return false;
    }

} // namespace

bool is_soft_onedrive_error(std::string_view error_output)
{
    return holds_marker(error_output, true);
}

bool is_soft_copy_error(std::string_view error_output)
{
    return holds_marker(error_output, false);
}

std::chrono::seconds configured_limit(std::uint64_t secs)
{
    // Clamped while still unsigned: 2^64-1 cast to the signed type first would become -1, and min
    // would pick it.
    const auto longest = static_cast<std::uint64_t>(kLongestConfiguredLimit.count());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, longest)));
}

std::chrono::seconds copyto_time_limit(std::uint64_t size, std::chrono::seconds base)
{
    constexpr std::uint64_t kBytesPerSecond = std::uint64_t { 256 } * 1024;
    // Whole seconds only: a 1 GiB file adds 4096 seconds to the base, one under 256 KiB adds none.
    return base + std::chrono::seconds(size / kBytesPerSecond);
}

RcloneResult<void> check_remote_name(std::string_view remote)
{
    if (reads_as_option(remote))
        return std::unexpected(RcloneError::message(
            "nome de remoto recusado (vazio ou começando com \"-\"): " + kestrun_core::quote_text(remote)));
    return {};
}

RcloneResult<void> check_location(std::string_view location)
{
    if (reads_as_option(location))
        return std::unexpected(
            RcloneError::message("caminho recusado para o rclone (vazio ou começando com \"-\"): "
                + kestrun_core::quote_text(location)));
    return {};
}

RcloneResult<void> check_stored_remote_name(std::string_view remote)
{
    const auto refuse
        = [](std::string text) { return std::unexpected(RcloneError::message(std::move(text))); };
    // Also keeps front() and back() below valid, as they need at least one character.
    if (remote.empty())
        return refuse("nome de remote vazio");
    // Checked before the texts below, which show the name.
    if (remote.size() > kRemoteNameMax)
        return refuse(fmt::format("nome de remote longo demais (mais de {} bytes)", kRemoteNameMax));
    if (reads_as_option(remote))
        return refuse(fmt::format("nome de remote inválido (começa com \"-\"): {}", remote));
    // rclone splits a location at the colon, so a remote called "a:b" would be read as path "b" on
    // remote "a".
    if (remote.find_first_of(":/") != std::string_view::npos)
        return refuse(fmt::format("nome de remote inválido (contém \":\" ou \"/\"): {}", remote));
    // rclone's own rule for a name: letters and digits of any script, "_", ".", "+", "@", and "-" or a
    // blank between them; a blank never at either end.
    const bool blank_at_end = remote.front() == ' ' || remote.back() == ' ';
    const bool unaccepted = std::ranges::any_of(remote, [](char c) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast the next test
        // would never let a non-ASCII letter through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            return false;
        return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '.' || c == '+' || c == '@' || c == '-' || c == ' ');
    });
    // The control characters beyond ASCII (U+0080 to U+009F) as UTF-8.
    bool wide_control = false;
    // Looks at byte pairs, stopping one short of the end. C2 85 (U+0085) is refused, while "é", C3
    // A9, passes because its first byte differs.
    for (std::size_t i = 0; i + 1 < remote.size(); ++i)
        wide_control = wide_control
            || (remote[i] == '\xC2' && static_cast<unsigned char>(remote[i + 1]) >= 0x80
                && static_cast<unsigned char>(remote[i + 1]) <= 0x9F);
    if (blank_at_end || unaccepted || wide_control)
        return refuse(fmt::format(
            "nome de remote inválido (o rclone não o aceita): {}", kestrun_core::quote_text(remote)));
    return {};
}

} // namespace kestrun_rclone
