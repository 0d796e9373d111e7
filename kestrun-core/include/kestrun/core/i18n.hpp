#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The few texts shown in Portuguese or English (tab titles, the About tooltip, notifications). Every
// other text of the system is a Portuguese literal. The names are short, hence their own namespace.
namespace kestrun_core::i18n {

// The catalogue language. Used like an enumeration (Locale::English, switch).
class Locale {
public:
    enum Value : std::uint8_t { Portuguese = 0, English = 1 };

    constexpr Locale(Value value) // NOLINT(google-explicit-constructor): stands in for the enumerator
        : value_(value)
    {
    }
    constexpr operator Value() const { return value_; } // NOLINT(google-explicit-constructor)

    // English for a text that begins with "en", Portuguese for "pt", in any ASCII case; no trimming.
    [[nodiscard]] static std::optional<Locale> parse(std::string_view text);

private:
    Value value_;
};

// Fixes the process's language from the configuration's locale setting: "auto" (any case) or empty
// takes it from the environment now; an unreadable setting gives Portuguese. Safe from any thread.
void init_from_config(std::string_view setting);

// The fixed language or, before the first init_from_config, the one LC_ALL, LC_MESSAGES or LANG names
// (the first of them that names one), else Portuguese.
[[nodiscard]] Locale current_locale();

// The text of a key in the current language, else in the other one, else "???". Never null; the text
// lives as long as the program.
[[nodiscard]] const char* t(std::string_view key);

// The text of a key in one language, or nullptr when that table lacks it.
[[nodiscard]] const char* en(std::string_view key);
[[nodiscard]] const char* pt(std::string_view key);

// Whether an error text reads like an expired or refused authorization, so that a notification can
// say to sign in again.
[[nodiscard]] bool looks_like_auth_error(std::string_view text);

} // namespace kestrun_core::i18n
