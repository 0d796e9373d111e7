#pragma once

#include <clocale>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrun_test {

// Compiles a glibc locale such as "pt_BR" (UTF-8) into dir with localedef, so that a test can switch
// to it on a machine that has none installed. Point LOCPATH at dir before switching. Gives the name
// to pass to setlocale, or nothing when the locale cannot be built here.
[[nodiscard]] std::optional<std::string> compile_locale(
    const std::filesystem::path& dir, const std::string& name);

// Switches one category of the process locale for the scope and restores the previous one.
class ScopedLocale {
public:
    ScopedLocale(int category, const std::string& name);
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    ~ScopedLocale();

    // Whether the switch took effect.
    [[nodiscard]] bool active() const { return active_; }

private:
    int category_;
    std::string previous_;
    bool active_ = false;
};

} // namespace kestrun_test
