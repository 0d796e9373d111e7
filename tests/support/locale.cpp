/*
 * Builds a UTF-8 locale into a folder with localedef, and switches one locale category for the
 * length of a scope.
 */
#include "support/locale.hpp"

#include "support/process.hpp"

namespace kestrun_test {

std::optional<std::string> compile_locale(const std::filesystem::path& dir, const std::string& name)
{
    // "pt_BR" becomes "pt_BR.UTF-8", which serves both as the folder name under dir and as the
    // name returned.
    std::string full_name = name + ".UTF-8";
    std::filesystem::create_directories(dir);
    // localedef may warn and exit non-zero while still writing a usable locale, so its files decide.
    const ProcessResult result = run_process(
        { "localedef", "-i", name, "-f", "UTF-8", (dir / full_name).string() }, {}, std::chrono::seconds(60));
    if (result.timed_out || !std::filesystem::exists(dir / full_name / "LC_CTYPE"))
        return std::nullopt;
    return full_name;
}

ScopedLocale::ScopedLocale(int category, const std::string& name)
    : category_(category)
{
    const char* previous = std::setlocale(category, nullptr);
    // A later setlocale call may overwrite the string it returned, so the name is copied before
    // the switch.
    previous_ = previous != nullptr ? previous : "C";
    active_ = std::setlocale(category, name.c_str()) != nullptr;
}

ScopedLocale::~ScopedLocale()
{
    std::setlocale(category_, previous_.c_str());
}

} // namespace kestrun_test
