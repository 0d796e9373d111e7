/*
 * Turns the command line into an Args value, or into a ParseExit that holds an exit status and the
 * text for stdout and stderr. Constant tables describe the subcommands and their options, and both
 * the parser and the help text read them. parse_words goes through the words once from left to
 * right, gathers checked option values as text, then tests for required options and lets build
 * make the typed command. It neither prints nor exits; Args::parse does both. The rows of
 * kSubcommands, the alternatives of Command::Variant and the cases in build must keep the same
 * order.
 */
#include "args.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "kestrun/core/text.hpp"
#include "kestrun/core/version.hpp"

namespace kestrun_cloud_syncd {

namespace {

    // The kind decides the checks in parse_words. Text must be UTF-8 but may be empty, Path may
    // hold any bytes but not be empty, Integer must fit a signed 64-bit number, and Flag refuses a
    // value.
    enum class Kind { Text, Path, Integer, Flag };

    struct OptionSpec {
        const char* name; // without the leading "--"
        const char* value_name; // nullptr for a flag
        Kind kind;
        // Shown in the usage line, and tested only after the last word has been read.
        bool required;
        const char* help; // nullptr: none
    };

    // The options are a view of one of the arrays below, which live as long as the program. An
    // empty view means that the subcommand has no options of its own.
    struct SubcommandSpec {
        const char* name;
        const char* about;
        std::span<const OptionSpec> options;
    };

    // --check is in none of the tables: parse_words accepts it itself, before or after the
    // subcommand, and both help texts add its row by hand.
    constexpr const char* kCheckHelp = "Apenas valida config/state e encerra";
    constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

    constexpr std::array<OptionSpec, 3> kAuthorize { {
        { "provider", "PROVIDER", Kind::Text, true, nullptr },
        { "name", "NAME", Kind::Text, false, nullptr },
        { "save-account", nullptr, Kind::Flag, false, nullptr },
    } };
    constexpr std::array<OptionSpec, 3> kMount { {
        { "remote", "REMOTE", Kind::Text, true, nullptr },
        { "path", "PATH", Kind::Path, false, nullptr },
        { "foreground", nullptr, Kind::Flag, false, nullptr },
    } };
    constexpr std::array<OptionSpec, 1> kUnmount { { { "path", "PATH", Kind::Path, true, nullptr } } };
    constexpr std::array<OptionSpec, 1> kStats { { { "rc-addr", "RC_ADDR", Kind::Text, true, nullptr } } };
    // Leaving out --path and giving it empty come to the same thing: build turns a missing value
    // into empty text.
    constexpr std::array<OptionSpec, 2> kPin { {
        { "account", "ACCOUNT", Kind::Text, true, nullptr },
        { "path", "PATH", Kind::Text, false, "Caminho remoto (vazio = raiz da conta)" },
    } };
    constexpr std::array<OptionSpec, 3> kUnpin { {
        { "account", "ACCOUNT", Kind::Text, true, nullptr },
        { "path", "PATH", Kind::Text, false, nullptr },
        { "delete-local", nullptr, Kind::Flag, false, nullptr },
    } };
    constexpr std::array<OptionSpec, 1> kListPins {
        { { "account", "ACCOUNT", Kind::Text, false, nullptr } }
    };
    constexpr std::array<OptionSpec, 1> kAccountOnly {
        { { "account", "ACCOUNT", Kind::Text, true, nullptr } }
    };
    constexpr std::array<OptionSpec, 2> kResolveConflict { {
        { "id", "ID", Kind::Integer, true, nullptr },
        { "choice", "CHOICE", Kind::Text, true, nullptr },
    } };
    constexpr std::array<OptionSpec, 1> kResolvePath { { { "path", "PATH", Kind::Path, true, nullptr } } };

    // In the order of Command::Variant.
    constexpr std::array<SubcommandSpec, 16> kSubcommands { {
        { "serve", "Sobe o daemon no session bus (padrão) e restaura mounts", {} },
        { "list-remotes", "Lista remotes configurados no rclone", {} },
        { "authorize", "Cria remote e inicia OAuth (Google Drive / OneDrive)", kAuthorize },
        { "mount", "Monta um remote com VFS cache full + RC (foreground)", kMount },
        { "unmount", "Desmonta um caminho", kUnmount },
        { "stats", "Consulta estatísticas via RC API", kStats },
        { "pin", "Mantém pasta/arquivo remoto no PC (cópia offline)", kPin },
        { "unpin", "Remove pin; por padrão apaga a cópia local", kUnpin },
        { "list-pins", "Lista pins (todas as contas ou uma)", kListPins },
        { "start-mirror", "Ativa modo espelho bidirecional para uma conta", kAccountOnly },
        { "stop-mirror", "Desativa espelho (volta para híbrido)", kAccountOnly },
        { "mirror-now", "Roda um ciclo de espelho agora", kAccountOnly },
        { "list-conflicts", "Lista conflitos abertos", {} },
        { "resolve-conflict", "Resolve conflito: --choice local|remote|both", kResolveConflict },
        { "resolve-path", "Resolve caminho local sob ~/Kestrun → conta/remote (JSON)", kResolvePath },
        { "systemd", "Mostra instruções da unit systemd --user", {} },
    } };
    // This catches a missing or extra row, but not two rows in the wrong order.
    static_assert(kSubcommands.size() == std::variant_size_v<Command::Variant>);

    // The pointer leads into kSubcommands itself, and parse_words later computes the row number
    // from it. "help" is not in the table, so callers test for that word first.
    const SubcommandSpec* find_subcommand(std::string_view name)
    {
        for (const auto& spec : kSubcommands) {
            if (name == spec.name)
                return &spec;
        }
        return nullptr;
    }

    // Only the full name matches; an abbreviation such as "--acc" is not found.
    const OptionSpec* find_option(const SubcommandSpec& sub, std::string_view name)
    {
        for (const auto& option : sub.options) {
            if (name == option.name)
                return &option;
        }
        return nullptr;
    }

    // One spelling for help, usage and error texts: "--id <ID>" for an option with a value,
    // "--foreground" for a flag.
    std::string option_label(const OptionSpec& option)
    {
        if (option.value_name == nullptr)
            return fmt::format("--{}", option.name);
        return fmt::format("--{} <{}>", option.name, option.value_name);
    }

    // A null subcommand gives the general line. Otherwise the required options are spelled out, so
    // pin ends in "pin [OPTIONS] --account <ACCOUNT>".
    std::string usage_line(const SubcommandSpec* sub)
    {
        if (sub == nullptr)
            return fmt::format("Usage: {} [OPTIONS] [COMMAND]", kProgramName);
        std::string line = fmt::format("Usage: {} {} [OPTIONS]", kProgramName, sub->name);
        for (const auto& option : sub->options) {
            if (option.required)
                line += " " + option_label(option);
        }
        return line;
    }

    struct HelpRow {
        std::string left;
        std::string right;
    };

    // Aligns the right column two spaces after the longest left text. In the command list that is
    // "resolve-conflict" with 16, so "help" is followed by 16 - 4 + 2 = 14 spaces. Width is
    // counted in bytes, so left texts must stay ASCII to line up.
    void append_rows(std::string& out, const std::vector<HelpRow>& rows)
    {
        std::size_t width = 0;
        for (const auto& row : rows)
            width = std::max(width, row.left.size());
        for (const auto& row : rows) {
            std::string line = "  " + row.left;
            // A row without help text gets no padding, which would only be trailing spaces.
            if (!row.right.empty())
                line += std::string(width - row.left.size() + 2, ' ') + row.right;
            out += line + "\n";
        }
    }

    std::string top_help()
    {
        std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", kProgramAbout, usage_line(nullptr));
        std::vector<HelpRow> commands;
        commands.reserve(kSubcommands.size() + 1);
        for (const auto& sub : kSubcommands)
            commands.push_back({ sub.name, sub.about });
        // Added by hand because "help" has no row in kSubcommands and no alternative in
        // Command::Variant.
        commands.push_back({ "help", kHelpCommandAbout });
        append_rows(out, commands);
        out += "\nOptions:\n";
        // The four spaces stand in for "-h, ", so that the long names start in the same column.
        append_rows(out,
            { { "    --check", kCheckHelp }, { "-h, --help", "Print help" },
                { "-V, --version", "Print version" } });
        return out;
    }

    std::string subcommand_help(const SubcommandSpec& sub)
    {
        std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", sub.about, usage_line(&sub));
        std::vector<HelpRow> rows;
        // A null help pointer has to become an empty text here, since a std::string must not be
        // built from a null pointer.
        for (const auto& option : sub.options)
            rows.push_back({ "    " + option_label(option), option.help ? option.help : "" });
        rows.push_back({ "    --check", kCheckHelp });
        rows.push_back({ "-h, --help", "Print help" });
        append_rows(out, rows);
        return out;
    }

    std::string help_command_help()
    {
        return fmt::format("{}\n\nUsage: {} help [COMMAND]\n", kHelpCommandAbout, kProgramName);
    }

    // Status 2 with the message on stderr only. The subcommand read so far selects the usage line
    // shown below the message; null gives the general one.
    ParseExit usage_error(const SubcommandSpec* sub, const std::string& message)
    {
        return ParseExit { 2, {},
            fmt::format(
                "error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(sub)) };
    }

    // Help and version requests count as success: status 0 and text for stdout only.
    ParseExit print(std::string text)
    {
        return ParseExit { 0, std::move(text), {} };
    }

    // A following word that starts with a hyphen is read as an option, never as a value, so a negative
    // number needs the attached form "--id=-5".
    bool looks_like_option(std::string_view word)
    {
        // A lone "-" is too short to count as an option, so it can be the value of one.
        return word.size() > 1 && word.front() == '-';
    }

    // The whole text must be the number. "12x" stops before the end, and a value beyond 64 bits
    // gives an error code; both return nullopt. from_chars also accepts no leading "+" or space.
    std::optional<std::int64_t> parse_integer(std::string_view text)
    {
        std::int64_t value = 0;
        const auto* end = text.data() + text.size();
        // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars reads up to `end` only
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (error != std::errc() || stop != end || text.empty())
            return std::nullopt;
        return value;
    }

    // Handles the words after "help". The order of the tests matters: "help -h pin" still prints
    // the help of help itself, while "help pin x" is refused because of "x".
    std::variant<Args, ParseExit> help_subcommand(std::span<const std::string> rest)
    {
        if (rest.empty())
            return print(top_help());
        const std::string& word = rest.front();
        if (word == "-h" || word == "--help")
            return print(help_command_help());
        if (looks_like_option(word))
            return usage_error(nullptr, fmt::format("unexpected argument '{}' found", word));
        if (rest.size() > 1)
            return usage_error(nullptr, fmt::format("unexpected argument '{}' found", rest[1]));
        if (word == "help")
            return print(help_command_help());
        if (const auto* sub = find_subcommand(word))
            return print(subcommand_help(*sub));
        return usage_error(nullptr, fmt::format("unrecognized subcommand '{}'", word));
    }

    using Values = std::map<std::string, std::string, std::less<>>;

    // The text is moved out but its key stays in the map, so a second take of the same name would
    // not see it as missing. Each case in build takes a name once.
    std::optional<std::string> take(Values& values, std::string_view name)
    {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return std::move(it->second);
    }

    // The index is the row in kSubcommands. Required options were checked before the call, so a
    // missing value can only belong to an optional one.
    Command build(std::size_t index, Values& values)
    {
        // For options where absent and empty mean the same. Where the difference must survive, as
        // with the account of list-pins, the cases call take and pass the optional on.
        auto text = [&](std::string_view name) { return take(values, name).value_or(std::string()); };
        switch (index) {
        case 0:
            return { Command::Serve {} };
        case 1:
            return { Command::ListRemotes {} };
        case 2:
            return { Command::Authorize { text("provider"), take(values, "name"), true } };
        case 3: {
            // Stored with the mount and read back from elsewhere: relative to this shell's folder it
            // would mean nothing there.
            std::optional<std::filesystem::path> path;
            if (auto given = take(values, "path")) {
                std::error_code error;
                // This joins the path to the current folder without needing it to exist. If the
                // current folder cannot be determined, the path is kept as typed.
                path = std::filesystem::absolute(std::filesystem::path(*given), error);
                if (error)
                    path = std::filesystem::path(*given);
            }
            return { Command::Mount { text("remote"), std::move(path), true } };
        }
        case 4:
            return { Command::Unmount { text("path") } };
        case 5:
            return { Command::Stats { text("rc-addr") } };
        case 6:
            return { Command::Pin { text("account"), text("path") } };
        case 7:
            return { Command::Unpin { text("account"), text("path"), true } };
        case 8:
            return { Command::ListPins { take(values, "account") } };
        case 9:
            return { Command::StartMirror { text("account") } };
        case 10:
            return { Command::StopMirror { text("account") } };
        case 11:
            return { Command::MirrorNow { text("account") } };
        case 12:
            return { Command::ListConflicts {} };
        case 13:
            // Checked while parsing, so the text is a valid number here.
            return { Command::ResolveConflict { parse_integer(text("id")).value_or(0), text("choice") } };
        case 14:
            return { Command::ResolvePath { text("path") } };
        // Row 15 is the only one left for the default. A new subcommand needs its own case before
        // it, or it would be built as this one.
        default:
            return { Command::Systemd {} };
        }
    }

} // namespace

// Reads the name from the row with the same position as the held alternative, for example row 2
// for Authorize.
const char* Command::name() const
{
    return kSubcommands[value.index()].name;
}

// The first word that is wrong or asks for help or the version ends the parse. Required options
// are tested after the loop, so "pin --help" works without --account.
std::variant<Args, ParseExit> Args::parse_words(const std::vector<std::string>& words)
{
    // Every word is text except a path option's value: file names are bytes, and a folder whose name
    // is not UTF-8 must still be usable.
    const auto not_utf8 = [](const SubcommandSpec* spec) {
        return usage_error(spec, "invalid UTF-8 was detected in one or more arguments");
    };
    Args args;
    const SubcommandSpec* sub = nullptr;
    // Holds each option seen so far under its table name, with "true" for a flag, so it also
    // serves to find repeats and missing options.
    Values values;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A bare "--" does not enter this branch and is refused as an unexpected argument at the
        // end of the loop.
        if (word.starts_with("--") && word.size() > 2) {
            // Only the first "=" separates, so "--path=/a=b" has the value "/a=b". In "--id=-5" it
            // is at position 4, which leaves 4 - 2 = 2 characters for the name.
            const auto equals = word.find('=');
            const std::string name
                = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const std::optional<std::string> attached
                = equals == std::string::npos ? std::nullopt : std::optional(word.substr(equals + 1));
            if (!kestrun_core::is_valid_utf8(name))
                return not_utf8(sub);
            // Looked up before the value is checked, because only a known path option may carry
            // bytes that are not UTF-8. The value of an unknown option must be valid too, as the
            // error quotes it.
            const OptionSpec* spec_of_name = sub ? find_option(*sub, name) : nullptr;
            if (attached && !kestrun_core::is_valid_utf8(*attached)
                && (spec_of_name == nullptr || spec_of_name->kind != Kind::Path))
                return not_utf8(sub);
            // --version is special only before a subcommand. After one it goes through the option
            // table like any other name and is refused.
            const bool top_only = name == "version";
            // These names are tested before the table, so a subcommand cannot have an option of
            // its own called "help" or "check".
            if (name == "help" || name == "check" || (top_only && sub == nullptr)) {
                if (attached)
                    return usage_error(sub,
                        fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                            *attached, name));
                if (name == "help")
                    return print(sub ? subcommand_help(*sub) : top_help());
                if (top_only)
                    return print(fmt::format("{} {}\n", kProgramName, kestrun_core::kVersion));
                if (args.check)
                    return usage_error(sub, "the argument '--check' cannot be used multiple times");
                args.check = true;
                continue;
            }
            // Without a subcommand there is no table to search, so its options must come after it.
            const OptionSpec* option = sub ? find_option(*sub, name) : nullptr;
            if (option == nullptr)
                return usage_error(sub, fmt::format("unexpected argument '{}' found", word));
            if (values.contains(option->name))
                return usage_error(sub,
                    fmt::format("the argument '{}' cannot be used multiple times", option_label(*option)));
            // A flag never uses up the next word: in "mount --foreground x" the "x" is read on its
            // own and refused.
            if (option->kind == Kind::Flag) {
                if (attached)
                    return usage_error(sub,
                        fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                            *attached, name));
                values.emplace(option->name, "true");
                continue;
            }
            std::string value;
            if (attached) {
                // The increment skips the word just used, so the loop does not read it again. An
                // empty word also counts as a value here.
                value = *attached;
            } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
                value = words[++i];
                if (option->kind != Kind::Path && !kestrun_core::is_valid_utf8(value))
                    return not_utf8(sub);
            } else {
                return usage_error(sub,
                    fmt::format("a value is required for '{}' but none was supplied", option_label(*option)));
            }
            // Covers both "--path=" and a separate empty word.
            if (option->kind == Kind::Path && value.empty())
                return usage_error(sub,
                    fmt::format("a value is required for '{}' but none was supplied", option_label(*option)));
            // Refusing a bad number here lets the error quote what was typed, and lets build
            // convert the text without reporting errors.
            if (option->kind == Kind::Integer && !parse_integer(value))
                return usage_error(sub,
                    fmt::format("invalid value '{}' for '{}': not a signed 64-bit decimal integer", value,
                        option_label(*option)));
            values.emplace(option->name, std::move(value));
            continue;
        }
        // From here on the word is "--", starts with a single hyphen or is plain. Error messages
        // may quote it, so it must be valid text.
        if (!kestrun_core::is_valid_utf8(word))
            return not_utf8(sub);
        if (word == "-h")
            return print(sub ? subcommand_help(*sub) : top_help());
        if (sub == nullptr && word == "-V")
            return print(fmt::format("{} {}\n", kProgramName, kestrun_core::kVersion));
        // The first plain word selects the subcommand. No subcommand takes positional arguments,
        // so a later plain word falls through to the error below.
        if (sub == nullptr && !looks_like_option(word)) {
            // Everything after "help" goes to help_subcommand and is not parsed as options. If it
            // is the last word, the span is simply empty.
            if (word == "help")
                return help_subcommand(std::span(words).subspan(i + 1));
            sub = find_subcommand(word);
            if (sub == nullptr)
                return usage_error(nullptr, fmt::format("unrecognized subcommand '{}'", word));
            continue;
        }
        return usage_error(sub, fmt::format("unexpected argument '{}' found", word));
    }

    // Without a subcommand the command stays as Args initialises it; only the check flag may have
    // been set.
    if (sub == nullptr)
        return args;
    // Gathers all missing options into one error: a bare "resolve-conflict" names both --id and
    // --choice.
    std::string missing;
    for (const auto& option : sub->options) {
        if (option.required && !values.contains(option.name))
            missing += "\n  " + option_label(option);
    }
    if (!missing.empty())
        return usage_error(sub, "the following required arguments were not provided:" + missing);
    // Subtracting the start of the table gives the row number, for example 6 for pin. This holds
    // only while sub points into kSubcommands.
    args.command = build(static_cast<std::size_t>(sub - kSubcommands.data()), values);
    return args;
}

// Returns only when there is something to run. For help, version and errors it prints the text and
// ends the process, so callers need not handle those cases.
Args Args::parse(int argc, char** argv)
{
    std::vector<std::string> words;
    // Starts at 1 because argv[0] is the program itself.
    for (int i = 1; i < argc; ++i)
        words.emplace_back(argv[i]);
    auto outcome = parse_words(words);
    if (auto* args = std::get_if<Args>(&outcome))
        return std::move(*args);
    const auto& exit = std::get<ParseExit>(outcome);
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit.status);
}

} // namespace kestrun_cloud_syncd
