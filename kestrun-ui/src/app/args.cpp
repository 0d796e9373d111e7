/*
 * Turns the words after the program name into either filled arguments or a finished exit result,
 * reading left to right and stopping at the first word that settles the outcome. Help and version
 * text travel in the output field with status 0, and a word it does not know becomes a usage error
 * with status 2.
 */
#include "app/args.hpp"

#include <fmt/format.h>

namespace kestrun_cloud_sync {

namespace {

    std::string usage()
    {
        return fmt::format("Usage: {} [OPTIONS]\n", kProgramName);
    }

    std::string help()
    {
        return fmt::format("{}\n\n{}\nOptions:\n"
                           "      --hidden   Inicia só na bandeja, sem abrir a janela (autostart no login)\n"
                           "  -h, --help     Print help\n"
                           "  -V, --version  Print version\n",
            kProgramAbout, usage());
    }

    ArgsExit usage_error(const std::string& what)
    {
        return ArgsExit { 2, "",
            fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", what, usage()) };
    }

} // namespace

std::variant<Args, ArgsExit> Args::parse_words(const std::vector<std::string>& words)
{
    Args args;
    // Set by the first "--". From then on "--hidden" is a plain word too and is refused, as is a
    // second "--".
    bool options_end = false;
    for (const auto& word : words) {
        if (!options_end && word == "--") {
            options_end = true;
            continue;
        }
        // After "--", and for a plain word or "-", nothing is an option: the program takes no arguments.
        const bool option = !options_end && word.starts_with('-') && word != "-";
        // The earliest deciding word wins: "--hidden --help" gives the help text, while "foo
        // --help" reports foo.
        if (option && (word == "-h" || word == "--help")) {
            return ArgsExit { 0, help(), "" };
        } else if (option && (word == "-V" || word == "--version")) {
            return ArgsExit { 0, fmt::format("{} {}\n", kProgramName, kProgramVersion), "" };
        } else if (option && word == "--hidden") {
            args.hidden = true;
        } else if (option && word.starts_with("--hidden=")) {
            return usage_error("unexpected value for '--hidden': the flag takes no value");
        } else {
            return usage_error(fmt::format("unexpected argument '{}' found", word));
        }
    }
    return args;
}

} // namespace kestrun_cloud_sync
