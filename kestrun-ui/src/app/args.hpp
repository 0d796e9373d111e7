#pragma once

#include <kestrun/core/version.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrun_cloud_sync {

inline constexpr const char* kProgramName = "kestrun-cloud-sync";
inline constexpr std::string_view kProgramVersion = kestrun_core::kVersion;
inline constexpr const char* kProgramAbout = "Quillmere — Google Drive e OneDrive no GNOME (Kestrun)";

// What the parser decided when it did not produce arguments: help or version (status 0, standard
// output) or a usage error (status 2, standard error).
struct ArgsExit {
    int status = 0;
    std::string out;
    std::string err;
};

struct Args {
    bool hidden = false;

    // Parses the words after the program name. Never prints and never ends the process.
    [[nodiscard]] static std::variant<Args, ArgsExit> parse_words(const std::vector<std::string>& words);
};

} // namespace kestrun_cloud_sync
