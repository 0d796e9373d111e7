/*
 * Filters, formats and writes log lines for the whole process. One Logger, guarded by its mutex,
 * holds the filter, the colour choice and the output descriptor, and starts with usable defaults,
 * so logging works before init_logging() or configure() is called. An event is checked against the
 * filter, formatted with the lock released, then written under the lock. Field values are turned
 * into text when their Value is built, so format_line() only joins them.
 */
#include "kestrun/core/log.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>

#include "kestrun/core/files.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core::log {

// Needed besides the string_view overload: without it a string literal would pick the bool
// constructor, as a pointer converts to bool by a standard conversion, which wins over a
// user-defined one.
Value::Value(const char* text)
    : text_(quote_text(text))
    , quoted_(true)
{
}
Value::Value(std::string_view text)
    : text_(quote_text(text))
    , quoted_(true)
{
}
Value::Value(const std::string& text)
    : text_(quote_text(text))
    , quoted_(true)
{
}
// Paths, displayed texts and errors are escaped but not quoted, unlike plain strings, which go
// through quote_text().
Value::Value(const std::filesystem::path& path)
    : text_(escape_controls(path.string()))
    , quoted_(false)
{
}
Value::Value(const Display& shown)
    : text_(escape_controls(shown.text))
    , quoted_(false)
{
}
Value::Value(const Error& error)
    : text_(escape_controls(error.message()))
    , quoted_(false)
{
}
Value::Value(bool flag)
    : text_(flag ? "true" : "false")
    , quoted_(false)
{
}
Value::Value(double number)
    : text_(fmt::format("{}", number))
    , quoted_(false)
{
}

namespace {

    // Accepts the words in any letter case. "off" becomes 0, a limit rather than a Level, and an
    // unknown word gives nullopt so that Filter::parse() can tell the two apart.
    std::optional<int> parse_level(std::string_view word)
    {
        const std::string lower = ascii_lower_case(word);
        if (lower == "off")
            return 0;
        if (lower == "error")
            return static_cast<int>(Level::Error);
        if (lower == "warn")
            return static_cast<int>(Level::Warn);
        if (lower == "info")
            return static_cast<int>(Level::Info);
        if (lower == "debug")
            return static_cast<int>(Level::Debug);
        if (lower == "trace")
            return static_cast<int>(Level::Trace);
        return std::nullopt;
    }

    bool valid_target(std::string_view target)
    {
        if (target.empty())
            return false;
        // The parameter is unsigned char because std::isalnum is undefined for negative values,
        // which a plain char may hold for non-ASCII bytes.
        return std::ranges::all_of(
            target, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
    }

    // Matches whole "::" segments, not bare prefixes: "kestrun_core" covers "kestrun_core" and
    // "kestrun_core::paths", but not "kestrun_core_extra".
    bool target_covers(std::string_view directive, std::string_view target)
    {
        if (!target.starts_with(directive))
            return false;
        return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
    }

    // The mutex guards the other three members and also serialises writes. It is not recursive, so
    // nothing called while it is held may log.
    struct Logger {
        std::mutex mutex;
        Filter filter = Filter::parse(std::nullopt);
        bool colour = true;
        int fd = 1;
    };

    // Never destroyed: a detached thread (a desktop notification, a reaper) may log while the process exits.
    Logger& logger()
    {
        static Immortal<Logger> instance;
        return instance.value;
    }

    // Words are padded on the left to five characters so that the targets after them line up.
    std::string_view level_word(Level level)
    {
        switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        }
        return " INFO";
    }

    std::string_view level_colour(Level level)
    {
        switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
        }
        return "";
    }

    constexpr std::string_view kDim = "\x1b[2m";
    constexpr std::string_view kItalic = "\x1b[3m";
    constexpr std::string_view kReset = "\x1b[0m";

} // namespace

// Reads a comma-separated list such as "info,kestrun_core::paths=debug", where a lone level
// applies to every target. It is all or nothing: one bad piece discards the good ones before it
// too and returns the fallback, which is info for everything.
Filter Filter::parse(std::optional<std::string_view> text)
{
    Filter fallback;
    fallback.directives_.push_back({ "", static_cast<int>(Level::Info) });
    if (!text)
        return fallback;
    if (!is_valid_utf8(*text))
        return fallback;
    Filter filter;
    std::string_view rest = *text;
    while (true) {
        const auto comma = rest.find(',');
        // Without a comma, substr() receives npos and takes the whole remainder. Blank pieces are
        // skipped, so a trailing comma does no harm.
        const std::string_view piece = trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) {
            const auto equals = piece.find('=');
            if (equals == std::string_view::npos) {
                // Alone, only one of the five level names: any other word (a target, "off", a typo)
                // would silently hide every line, the start-up lines included.
                const auto level = parse_level(piece);
                if (!level || *level == 0)
                    return fallback;
                filter.directives_.push_back({ "", *level });
            } else {
                // Splits at the first "=" and trims both sides, so "a = debug" is accepted, while
                // "a=b=debug" fails because "b=debug" is no level. Here "off" is allowed, as it
                // silences just one target.
                const auto target = trim_white_space(piece.substr(0, equals));
                const auto level = parse_level(trim_white_space(piece.substr(equals + 1)));
                if (!level || !valid_target(target))
                    return fallback;
                filter.directives_.push_back({ std::string(target), *level });
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return filter;
}

bool Filter::allows(Level level, std::string_view target) const
{
    // The most specific directive decides; among equals, the later one.
    const Directive* best = nullptr;
    // With "info,kestrun_core=warn,kestrun_core::paths=debug", the target "kestrun_core::paths"
    // matches directives of length 0, 12 and 19, and the last one allows debug lines. Length can
    // stand for specificity because every match is a prefix of the same target.
    for (const auto& directive : directives_) {
        if (!directive.target.empty() && !target_covers(directive.target, target))
            continue;
        if (best == nullptr || directive.target.size() >= best->target.size())
            best = &directive;
    }
    // A target that no directive covers is refused at every level, errors included:
    // "kestrun_core=debug" alone hides all other targets.
    return best != nullptr && static_cast<int>(level) <= best->max_level;
}

void init_logging()
{
    const char* filter_text = std::getenv("QUILLMERE_LOG");
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR turns colour off only when it is set and not empty.
    const bool colour = no_colour == nullptr || *no_colour == '\0';
    configure(
        Filter::parse(filter_text ? std::optional<std::string_view>(filter_text) : std::nullopt), colour);
}

// Replaces all three settings under one lock, so no event sees a mix of old and new. The previous
// descriptor is not closed, and an event already being formatted may still write to it.
void configure(Filter filter, bool colour, int fd)
{
    auto& state = logger();
    std::lock_guard lock(state.mutex);
    state.filter = std::move(filter);
    state.colour = colour;
    state.fd = fd;
}

// The answer holds only for the moment of the call; event() checks the filter again itself.
bool enabled(Level level, std::string_view target)
{
    auto& state = logger();
    std::lock_guard lock(state.mutex);
    return state.filter.allows(level, target);
}

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
    std::string_view message, std::initializer_list<Field> fields, bool colour)
{
    // Splits the time into whole seconds and the remainder: 1'500'000 gives 1 and 500000, printed
    // as 1970-01-01T00:00:01.500000Z. The time must not lie before 1970, where the remainder would
    // be negative.
    const std::time_t seconds = static_cast<std::time_t>(unix_micros / 1'000'000);
    const auto micros = static_cast<long>(unix_micros % 1'000'000);
    std::tm utc {};
    // The reentrant form is needed because event() calls this function without holding the lock.
    gmtime_r(&seconds, &utc);
    const std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);

    std::string line;
    line.reserve(128);
    if (colour) {
        line += fmt::format("{}{}{} {}{}{} {}{}{}{}:{} ", kDim, time, kReset, level_colour(level),
            level_word(level), kReset, kDim, target, kReset, kDim, kReset);
    } else {
        line += fmt::format("{} {} {}: ", time, level_word(level), target);
    }
    // The message is escaped here and field values were escaped or quoted earlier, but the target
    // and field names are written exactly as given.
    line += escape_controls(message);
    for (const auto& field : fields) {
        line += ' ';
        if (colour)
            line += fmt::format("{}{}{}{}={}", kItalic, field.name, kReset, kDim, kReset);
        else
            line += fmt::format("{}=", field.name);
        line += field.value.text();
    }
    return line;
}

void event(
    Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    auto& state = logger();
    std::unique_lock lock(state.mutex);
    // Refused events return before the clock is read or any text is built.
    if (!state.filter.allows(level, target))
        return;
    const bool colour = state.colour;
    const int fd = state.fd;
    // Formatting runs unlocked so threads do not wait for one another's text. As the time is also
    // taken before the lock is regained, lines from different threads can appear slightly out of
    // time order.
    lock.unlock();

    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string line = format_line(now, level, target, message, fields, colour);
    line += '\n';

    // One write per line, under the lock, so lines from different threads never interleave.
    lock.lock();
    if (!write_all(fd, line)) {
        // Nowhere else to tell: the log is where failures are told.
    }
}

} // namespace kestrun_core::log
