#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/core/result.hpp"

// Structured logging: one line per event on standard output, "time LEVEL target: message key=value...".
namespace kestrun_core::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A value given for display (paths, error texts, numbers): written bare.
struct Display {
    std::string text;
};
[[nodiscard]] inline Display display(std::string text)
{
    return Display { std::move(text) };
}

// A field value. Plain texts are written quoted with escapes; everything else bare, with control
// characters escaped so that no value can forge a second line.
class Value {
public:
    Value(const char* text); // NOLINT(google-explicit-constructor)
    Value(std::string_view text); // NOLINT(google-explicit-constructor)
    Value(const std::string& text); // NOLINT(google-explicit-constructor)
    Value(const std::filesystem::path& path); // NOLINT(google-explicit-constructor)
    Value(const Display& shown); // NOLINT(google-explicit-constructor)
    Value(const Error& error); // NOLINT(google-explicit-constructor)
    Value(bool flag); // NOLINT(google-explicit-constructor)
    Value(double number); // NOLINT(google-explicit-constructor)
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T number) // NOLINT(google-explicit-constructor)
        : text_(std::to_string(number))
        , quoted_(false)
    {
    }

    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] bool quoted() const { return quoted_; }

private:
    std::string text_;
    bool quoted_;
};

struct Field {
    std::string_view name;
    Value value;
};

// Which events pass: a comma-separated list of bare levels and target=level directives. A target
// also covers the modules below it ("kestrun_rclone" covers "kestrun_rclone::mount").
class Filter {
public:
    // Unset or unparsable text gives "info"; a set but empty text lets nothing through.
    [[nodiscard]] static Filter parse(std::optional<std::string_view> text);
    [[nodiscard]] bool allows(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target; // empty: every target
        int max_level; // 0: off
    };
    std::vector<Directive> directives_;
};

// Reads QUILLMERE_LOG and NO_COLOR and installs the process-wide logger. Safe to call again.
void init_logging();

// Installs a logger with an explicit filter, colour choice and output descriptor (tests use this).
void configure(Filter filter, bool colour, int fd = 1);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void event(
    Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The line as it would be written (without the final newline's write), for a given time in microseconds.
[[nodiscard]] std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
    std::string_view message, std::initializer_list<Field> fields, bool colour);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {})
{
    event(Level::Trace, target, message, fields);
}

} // namespace kestrun_core::log
