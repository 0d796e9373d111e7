#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "kestrun/core/result.hpp"

namespace kestrun_rclone {

// The rclone driver's error. Its display text is what the user reads, so it stays Portuguese.
class RcloneError {
public:
    // The order is the variant's number.
    enum class Kind { NotFound, Io, Command, Rc, Http, Message };

    [[nodiscard]] static RcloneError not_found(std::string text);
    // An operating-system failure to start or talk to a child; the text is the system's.
    [[nodiscard]] static RcloneError io(const std::error_code& code);
    [[nodiscard]] static RcloneError io(std::string text);
    [[nodiscard]] static RcloneError command(std::string text);
    [[nodiscard]] static RcloneError rc(std::string text);
    [[nodiscard]] static RcloneError http(std::string text);
    [[nodiscard]] static RcloneError message(std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The carried text (for Io and Http, the wrapped error's text).
    [[nodiscard]] const std::string& detail() const { return detail_; }
    // Io and Http wrap another error, which becomes the cause in an error chain.
    [[nodiscard]] bool has_source() const { return kind_ == Kind::Io || kind_ == Kind::Http; }

    // "rclone retornou erro: ..." and the other display texts.
    [[nodiscard]] std::string display() const;
    // Variant name and carried value, for logs aimed at developers.
    [[nodiscard]] std::string debug() const;

    operator kestrun_core::Error()
        const; // NOLINT(google-explicit-constructor): errors convert where passed on

private:
    RcloneError(Kind kind, std::string detail)
        : kind_(kind)
        , detail_(std::move(detail))
    {
    }

    Kind kind_;
    std::string detail_;
};

template <class T> using RcloneResult = std::expected<T, RcloneError>;

} // namespace kestrun_rclone
