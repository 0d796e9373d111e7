#include "kestrun/rclone/transfer_log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "kestrun/core/text.hpp"

namespace kestrun_rclone {

namespace {

    // As much of the text as a captured error output keeps, and the longest line read whole (a
    // statistics line lists every file in flight; a longer line is kept as it comes, unread).
    constexpr std::size_t kKeptTail = std::size_t { 1 } << 20;
    constexpr std::size_t kLongestLine = std::size_t { 1 } << 20;

    [[nodiscard]] std::uint64_t count_of(const nlohmann::json& stats, const char* key)
    {
        const auto found = stats.find(key);
        if (found == stats.end() || !found->is_number())
            return 0;
        if (found->is_number_unsigned())
            return found->get<std::uint64_t>();
        const double value = found->get<double>();
        return value > 0 ? static_cast<std::uint64_t>(value) : 0;
    }

    [[nodiscard]] std::string text_of(const nlohmann::json& line, const char* key)
    {
        const auto found = line.find(key);
        return found != line.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    // rclone's text form of a level, padded as it pads it.
    [[nodiscard]] std::string level_text(std::string_view level)
    {
        if (level == "error")
            return "ERROR :";
        if (level == "warning" || level == "notice")
            return "NOTICE:";
        if (level == "info")
            return "INFO  :";
        if (level == "debug")
            return "DEBUG :";
        std::string upper(level);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return upper + " :";
    }

    // "2026-12-18T07:29:46.46534+00:00" as rclone's text log dates a line: "2026/12/18 07:29:46".
    [[nodiscard]] std::string date_text(std::string time)
    {
        if (time.size() < 19)
            return time;
        time.resize(19);
        time[4] = '/';
        time[7] = '/';
        time[10] = ' ';
        return time;
    }

    // A log line as rclone writes it without JSON: "date LEVEL : object: message".
    [[nodiscard]] std::string as_text(const nlohmann::json& line)
    {
        const std::string object = text_of(line, "object");
        const std::string message = text_of(line, "msg");
        return fmt::format("{} {} {}{}", date_text(text_of(line, "time")), level_text(text_of(line, "level")),
            object.empty() ? std::string() : object + ": ", message);
    }

} // namespace

std::vector<std::string> transfer_stats_args()
{
    return { "--stats", "1s", "--stats-log-level", "NOTICE", "--use-json-log" };
}

TransferLog::TransferLog(StatsSink on_stats)
    : on_stats_(std::move(on_stats))
{
}

void TransferLog::feed(std::string_view piece)
{
    while (!piece.empty()) {
        const auto end = piece.find('\n');
        const std::string_view part = piece.substr(0, end);
        if (overlong_) {
            keep(part);
        } else if (partial_.size() + part.size() > kLongestLine) {
            overlong_ = true;
            keep(partial_);
            keep(part);
            partial_.clear();
        } else {
            partial_.append(part);
        }
        if (end == std::string_view::npos)
            return;
        if (overlong_)
            keep("\n");
        else
            line(std::exchange(partial_, {}));
        overlong_ = false;
        piece.remove_prefix(end + 1);
    }
}

std::string TransferLog::text()
{
    if (!partial_.empty())
        line(std::exchange(partial_, {}));
    return kestrun_core::to_valid_utf8(kept_);
}

void TransferLog::line(std::string_view whole)
{
    const auto parsed = nlohmann::json::parse(whole, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        // Not one of rclone's log lines (a usage text, a crash): kept as it is.
        keep(whole);
        keep("\n");
        return;
    }
    if (const auto stats = parsed.find("stats"); stats != parsed.end() && stats->is_object()) {
        if (on_stats_)
            on_stats_({ count_of(*stats, "bytes"), count_of(*stats, "transfers"),
                count_of(*stats, "totalBytes"), count_of(*stats, "totalTransfers") });
        return;
    }
    keep(as_text(parsed));
    keep("\n");
}

void TransferLog::keep(std::string_view text)
{
    kept_.append(text);
    if (kept_.size() > kKeptTail)
        kept_.erase(0, kept_.size() - kKeptTail);
}

} // namespace kestrun_rclone
