/*
 * Turns text into JSON in two passes: a cheap bracket count refuses deep nesting before the parser
 * builds anything, then the parser runs and its exceptions become a returned message.
 */
#include "json_answer.hpp"

#include <fmt/format.h>

namespace kestrun_rclone::detail {

namespace {

    // Counts brackets outside strings; enough for a verdict on any text, JSON or not.
    bool nesting_within(std::string_view text, std::size_t limit)
    {
        std::size_t depth = 0;
        bool in_string = false;
        bool escaped = false;
        for (const char c : text) {
            if (in_string) {
                // An escaped quote, as in "a\"[", does not end the string, so the bracket after it
                // is not counted.
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    in_string = false;
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                // With a limit of 64, 64 open brackets pass and the 65th ends the scan.
                if (++depth > limit)
                    return false;
            } else if ((c == ']' || c == '}') && depth > 0) {
                // The depth > 0 test keeps a stray ']' from wrapping the unsigned count; the
                // parser reports such text.
                --depth;
            }
        }
        return true;
    }

} // namespace

std::expected<nlohmann::json, std::string> parse_json_answer(std::string_view text)
{
    if (!nesting_within(text, kMaxJsonDepth))
        return std::unexpected(fmt::format("JSON aninhado além de {} níveis — recusado", kMaxJsonDepth));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

} // namespace kestrun_rclone::detail
