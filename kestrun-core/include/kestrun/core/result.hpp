#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrun_core {

// A failure with its chain of causes, outermost first. This is what the command line prints after
// "Error: " and what the bus sends (top message only).
class Error {
public:
    explicit Error(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message))
        , causes_(std::move(causes))
    {
    }

    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const std::vector<std::string>& causes() const { return causes_; }

    // Wraps this error in an outer message; the current message becomes the first cause.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    // The text printed on standard error: "Error: " and the message, then "Caused by:" and the causes.
    [[nodiscard]] std::string render() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T> using Result = std::expected<T, Error>;

// Adds a context layer to a failed result of any error type convertible to Error.
template <class T, class E>
[[nodiscard]] Result<T> with_context(std::expected<T, E>&& result, std::string outer)
{
    if (result)
        return std::move(result);
    return std::unexpected(Error(std::move(result).error()).context(std::move(outer)));
}

// Logs a dropped failure as a warning: `reason` is the line's message, the error its field.
void report_discarded(std::string_view target, std::string_view reason, const Error& error);

// Drops a result on purpose. `reason` says why the caller may go on without it; a failure is logged
// with it as a warning under `target`, so no failure vanishes without a line.
template <class T, class E>
void discard(const std::expected<T, E>& result, std::string_view target, std::string_view reason)
{
    if (result)
        return;
    if constexpr (std::is_constructible_v<Error, const E&>)
        report_discarded(target, reason, Error(result.error()));
    else
        report_discarded(target, reason, Error(result.error().message()));
}

[[noreturn]] void must_failed(const char* expression, const std::string& message);

} // namespace kestrun_core

// Unwraps a result or returns its error from the enclosing function (GNU statement expression).
#define KR_TRY(expression)                                                                                   \
    ({                                                                                                       \
        auto&& kr_try_result_ = (expression);                                                                \
        if (!kr_try_result_) [[unlikely]]                                                                    \
            return std::unexpected(std::move(kr_try_result_).error());                                       \
        std::move(kr_try_result_).value();                                                                   \
    })

// Unwraps a result whose failure would be a bug.
#define KR_MUST(expression)                                                                                  \
    ({                                                                                                       \
        auto&& kr_must_result_ = (expression);                                                               \
        if (!kr_must_result_) [[unlikely]]                                                                   \
            ::kestrun_core::must_failed(                                                                     \
                #expression, ::kestrun_core::Error(std::move(kr_must_result_).error()).message());           \
        std::move(kr_must_result_).value();                                                                  \
    })
