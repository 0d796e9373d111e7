#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The command-line grammar of kestrun-cloud-syncd: long options only, sixteen subcommands and a
// global --check accepted before or after the subcommand.
namespace kestrun_cloud_syncd {

inline constexpr const char* kProgramName = "kestrun-cloud-syncd";
inline constexpr const char* kProgramAbout = "Daemon / CLI do Kestrun Cloud Sync";

// One alternative per subcommand; the variant index is the subcommand's number in the help listing.
struct Command {
    struct Serve { };
    struct ListRemotes { };
    struct Authorize {
        std::string provider;
        std::optional<std::string> name;
        bool save_account = true;
    };
    struct Mount {
        std::string remote;
        std::optional<std::filesystem::path> path;
        bool foreground = true;
    };
    struct Unmount {
        std::filesystem::path path;
    };
    struct Stats {
        std::string rc_addr;
    };
    struct Pin {
        std::string account;
        std::string path;
    };
    struct Unpin {
        std::string account;
        std::string path;
        bool delete_local = true;
    };
    struct ListPins {
        std::optional<std::string> account;
    };
    struct StartMirror {
        std::string account;
    };
    struct StopMirror {
        std::string account;
    };
    struct MirrorNow {
        std::string account;
    };
    struct ListConflicts { };
    struct ResolveConflict {
        std::int64_t id = 0;
        std::string choice;
    };
    struct ResolvePath {
        std::filesystem::path path;
    };
    struct Systemd { };

    using Variant = std::variant<Serve, ListRemotes, Authorize, Mount, Unmount, Stats, Pin, Unpin, ListPins,
        StartMirror, StopMirror, MirrorNow, ListConflicts, ResolveConflict, ResolvePath, Systemd>;
    Variant value;

    // The subcommand's name as typed on the command line ("list-remotes").
    [[nodiscard]] const char* name() const;
};

// What the parser decided when it did not produce arguments: help or version (status 0, standard
// output) or a usage error (status 2, standard error).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

struct Args {
    std::optional<Command> command; // absent means serve
    bool check = false;

    // Parses the words after the program name. Never prints and never ends the process.
    [[nodiscard]] static std::variant<Args, ParseExit> parse_words(const std::vector<std::string>& words);

    // Parses the process arguments; help, version and usage errors are printed here and end the
    // process (statuses 0 and 2).
    [[nodiscard]] static Args parse(int argc, char** argv);
};

} // namespace kestrun_cloud_syncd
