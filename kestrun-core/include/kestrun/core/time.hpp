#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_core {

// An instant in UTC, to the nanosecond.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The time text stored in state.db and exchanged in the status records: RFC 3339 in UTC with seconds, a
// fraction only when it is not zero (3, 6 or 9 digits) and the offset written "+00:00".
[[nodiscard]] std::string format_time(UtcTime time);
// The current instant.
[[nodiscard]] UtcTime now_utc();
// The current instant as time text.
[[nodiscard]] std::string now_time_text();
// Any RFC 3339 text, with any offset, as the instant in UTC; none for absent or invalid text (and for
// an instant too far from 1970 to be held to the nanosecond).
[[nodiscard]] std::optional<UtcTime> parse_time(std::optional<std::string_view> text);

} // namespace kestrun_core
