/*
 * Builds error chains, renders them as text, and ends the process when a required expression
 * fails. Each added context becomes the message and pushes the former one to the front of the
 * causes.
 */
#include "kestrun/core/result.hpp"

#include <fmt/format.h>

#include "kestrun/core/log.hpp"

namespace kestrun_core {

Error Error::context(std::string outer) const&
{
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) &&
{
    // Causes run from newest to oldest: "a" wrapped in "b" and then in "c" has the message "c" and
    // the causes "b", "a".
    std::vector<std::string> chain;
    chain.reserve(causes_.size() + 1);
    chain.push_back(std::move(message_));
    for (auto& cause : causes_)
        chain.push_back(std::move(cause));
    return Error(std::move(outer), std::move(chain));
}

namespace {

    // Writes text with every line after the first indented, so a multi-line cause stays aligned.
    void append_indented(std::string& out, const std::string& text, std::size_t indent)
    {
        for (char c : text) {
            out.push_back(c);
            if (c == '\n')
                out.append(indent, ' ');
        }
    }

} // namespace

std::string Error::render() const
{
    std::string out = "Error: ";
    out += message_;
    out += '\n';
    if (causes_.empty())
        return out;
    out += "\nCaused by:\n";
    // A single cause is printed without a number.
    if (causes_.size() == 1) {
        out += "    ";
        append_indented(out, causes_.front(), 4);
        out += '\n';
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        // Five columns for the number plus ": " make 7, the indent given to the cause's further
        // lines.
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes_[i], 7);
        out += '\n';
    }
    return out;
}

void report_discarded(std::string_view target, std::string_view reason, const Error& error)
{
    log::warn(target, reason, { { "error", error } });
}

void must_failed(const char* expression, const std::string& message)
{
    // The text goes straight to stderr, because abort runs no destructors.
    std::fprintf(stderr, "KR_MUST(%s) failed: %s\n", expression, message.c_str());
    std::abort();
}

} // namespace kestrun_core
