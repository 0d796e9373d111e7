#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "kestrun/core/result.hpp"

namespace kestrun_core {

// The one error type of the core library. Its text is what the user reads, so it stays Portuguese.
class CoreError {
public:
    // The order is the variant's number.
    enum class Kind { Io, Config, ConfigSerialize, Db, NoConfigDir, Message };

    [[nodiscard]] static CoreError io(std::string detail);
    [[nodiscard]] static CoreError io(const std::error_code& code);
    // An errno-style failure of a call on a path: the text reads "<what>: <system text>".
    [[nodiscard]] static CoreError io_errno(int error_number);
    [[nodiscard]] static CoreError config(std::string detail);
    [[nodiscard]] static CoreError config_serialize(std::string detail);
    [[nodiscard]] static CoreError db(std::string detail);
    [[nodiscard]] static CoreError no_config_dir();
    [[nodiscard]] static CoreError message(std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The carried error's own text (empty for NoConfigDir; the text itself for Message).
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] bool has_source() const;

    // "falha de I/O: ..." and the other display texts.
    [[nodiscard]] std::string display() const;
    // Variant name and carried value, for logs aimed at developers.
    [[nodiscard]] std::string debug() const;

    // The carrying variants keep the carried text as their cause, so a chain printer shows it twice.
    operator Error() const; // NOLINT(google-explicit-constructor): errors convert where they are passed on

private:
    CoreError(Kind kind, std::string detail)
        : kind_(kind)
        , detail_(std::move(detail))
    {
    }

    Kind kind_;
    std::string detail_;
};

template <class T> using CoreResult = std::expected<T, CoreError>;

} // namespace kestrun_core
