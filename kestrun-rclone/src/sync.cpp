/*
 * Runs rclone's copy, copyto and deletefile commands and turns how the process ended into a
 * result. Each operation checks its locations first, builds an argument list, runs rclone under a
 * time limit and, when rclone fails, sorts the failure into one that is logged and tolerated or
 * one returned as a command error. A whole-tree copy can also hand progress figures to the caller
 * through a TransferLog. Single-file copies all end in copyto_within, which tells a finished copy
 * from a tolerated failure.
 */
#include "kestrun/rclone/sync.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "kestrun/core/log.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "kestrun/rclone/remote_encoding.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/transfer_log.hpp"

namespace kestrun_rclone {

namespace log = kestrun_core::log;

namespace {

    constexpr std::string_view kTarget = "kestrun_rclone::sync";

    // Takes the list by value, so the strings of a temporary are moved into args and not copied.
    void append(std::vector<std::string>& args, std::vector<std::string> more)
    {
        for (auto& arg : more)
            args.push_back(std::move(arg));
    }

    // The command, source, destination and guard arguments, then the options that apply.
    std::vector<std::string> transfer_args(std::string_view command, const std::string& source,
        const std::string& destination, const SyncOptions& options, bool with_parallelism)
    {
        // The two locations follow the command directly and the options come after them. A false
        // with_parallelism, as for a single file, leaves out checkers, transfers and the
        // statistics arguments even when the options carry them.
        std::vector<std::string> args { std::string(command), source, destination };
        append(args, hang_guard_args());
        if (options.dry_run)
            args.emplace_back("--dry-run");
        if (options.bwlimit) {
            args.emplace_back("--bwlimit");
            args.push_back(*options.bwlimit);
        }
        if (with_parallelism && options.checkers) {
            args.emplace_back("--checkers");
            args.push_back(std::to_string(*options.checkers));
        }
        if (with_parallelism && options.transfers) {
            args.emplace_back("--transfers");
            args.push_back(std::to_string(*options.transfers));
        }
        // An extra argument goes in as one element and is not split, so an option and its value
        // need two elements or the --name=value form.
        args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
        if (with_parallelism && options.on_stats)
            append(args, transfer_stats_args());
        return args;
    }

    // Whether an option names a secret: its value never reaches the log.
    bool secret_option(std::string_view option)
    {
        // Only the text before the first '=' is tested, in lower case: "--Drive-Token=x" matches
        // on "token", while "--bwlimit=key" does not match. With no '=', find gives npos and
        // substr takes the whole argument.
        const std::string name = kestrun_core::ascii_lower_case(option.substr(0, option.find('=')));
        // The leading dash is required so that a location such as "gd:keys/a.txt" stays readable
        // in the log.
        return option.starts_with("-")
            && std::ranges::any_of(
                std::array<std::string_view, 5> { "pass", "token", "secret", "key", "auth" },
                [&](std::string_view word) { return name.find(word) != std::string::npos; });
    }

    // The whole argument list for the debug log, each argument in quoted form. Transfers carry no
    // secret on it (tokens stay in rclone's configuration file); a value given to an option named for
    // one is hidden all the same.
    std::string logged_args(const std::vector<std::string>& args)
    {
        std::string text;
        // Set by a secret option that has no '=', and masks just the argument after it:
        // --password, abc, -v is logged as "--password" "***" "-v".
        bool hide_next = false;
        for (const std::string& arg : args) {
            if (!text.empty())
                text += ' ';
            // Comes before the secret_option test, so a value that itself looks like an option is
            // masked and not printed.
            if (hide_next) {
                text += "\"***\"";
                hide_next = false;
                continue;
            }
            if (secret_option(arg)) {
                const auto equals = arg.find('=');
                if (equals == std::string::npos) {
                    hide_next = true;
                    text += kestrun_core::quote_text(arg);
                } else {
                    text += kestrun_core::quote_text(arg.substr(0, equals + 1) + "***");
                }
                continue;
            }
            text += kestrun_core::quote_text(arg);
        }
        return text;
    }

    void log_args(const std::vector<std::string>& args)
    {
        // Checked first so that the text is not built when debug logging is off.
        if (log::enabled(log::Level::Debug, kTarget))
            log::debug(kTarget, "argumentos do rclone", { { "args", logged_args(args) } });
    }

    RcloneResult<void> check_locations(const std::string& source, const std::string& destination)
    {
        KR_TRY(check_location(source));
        KR_TRY(check_location(destination));
        return {};
    }

    // A whole-tree transfer: soft OneDrive failures, and any failure when the caller asked rclone to go
    // on past errors, are warnings.
    RcloneResult<void> run_transfer(const RcloneBinary& rclone, std::string_view command,
        const std::string& source, const std::string& destination, const SyncOptions& options,
        std::chrono::seconds limit)
    {
        KR_TRY(check_locations(source, destination));
        log::info(kTarget, "rclone transfer",
            { { "cmd", command }, { "source", source }, { "dest", destination } });
        const auto args = transfer_args(command, source, destination, options, true);
        log_args(args);
        // With figures asked for, the error output is read line by line: the figures go to the reader
        // and the rest reads as the text it would have been.
        std::optional<TransferLog> reader;
        if (options.on_stats)
            reader.emplace(options.on_stats);
        // The callback holds reader by reference, so reader has to be declared before this call
        // and outlive it. Without a reader an empty function is passed.
        auto output = KR_TRY(rclone_output(rclone.path, args, limit, {},
            reader
                ? std::function<void(std::string_view)>([&](std::string_view piece) { reader->feed(piece); })
                : std::function<void(std::string_view)>()));
        if (output.status.success())
            return {};
        // Has to come before the lines below: both the error text and the soft-failure test work
        // on output. Calling text() also takes in a last line that had no line break.
        if (reader)
            output.err = reader->text();
        const std::string error = rclone_error_text(output);
        // Looks through the finished list, so the option counts when a caller passes it in
        // extra_args.
        const bool ignore_errors = std::ranges::find(args, "--ignore-errors") != args.end();
        if (ignore_errors || is_soft_onedrive_error(output.err)) {
            log::warn(kTarget, "transfer com avisos — seguindo", { { "cmd", command }, { "error", error } });
            return {};
        }
        return std::unexpected(RcloneError::command(error));
    }

} // namespace

RcloneResult<void> RcloneBinary::copy(
    const std::string& source, const std::string& destination, const SyncOptions& options) const
{
    return run_transfer(*this, "copy", source, destination, options, limits.copy);
}

RcloneResult<void> RcloneBinary::copyto(
    const std::string& source, const std::string& destination, const SyncOptions& options) const
{
    // The outcome is dropped here, so a tolerated failure looks like success. Callers that must
    // know whether the file arrived need copyto_within.
    KR_TRY(copyto_within(source, destination, options, limits.copyto));
    return {};
}

RcloneResult<CopyOutcome> RcloneBinary::copyto_within(const std::string& source,
    const std::string& destination, const SyncOptions& options, std::chrono::seconds limit) const
{
    KR_TRY(check_locations(source, destination));
    log::info(kTarget, "rclone copyto", { { "source", source }, { "dest", destination } });
    const auto args = transfer_args("copyto", source, destination, options, false);
    log_args(args);
    const auto output = KR_TRY(rclone_output(path, args, limit));
    if (output.status.success())
        return CopyOutcome::Copied;
    const std::string error = rclone_error_text(output);
    if (is_soft_copy_error(output.err)) {
        log::warn(kTarget, "copyto ignorado (Cofre/API)",
            { { "source", source }, { "dest", destination }, { "error", error } });
        // Not an error, yet rclone did fail, so the caller must not take the destination as
        // written.
        return CopyOutcome::Tolerated;
    }
    return std::unexpected(RcloneError::command(error));
}

// Settles the name encoding of each side separately, because the same stored name may need
// different text for the source and the destination. A failure on either side returns before the
// copy starts.
RcloneResult<CopyOutcome> RcloneBinary::copyto_location(const FileLocation& source,
    const FileLocation& destination, const SyncOptions& options, std::chrono::seconds limit) const
{
    // One variable each: a KR_TRY returning from inside an argument list would leak the arguments
    // already built.
    const FileLocation source_here = KR_TRY(with_remote_encoding(*this, source));
    const FileLocation destination_here = KR_TRY(with_remote_encoding(*this, destination));
    const std::string from = KR_TRY(location_argument(source_here));
    const std::string to = KR_TRY(location_argument(destination_here));
    return copyto_within(from, to, options, limit);
}

RcloneResult<void> RcloneBinary::deletefile(const std::string& remote_file) const
{
    KR_TRY(check_location(remote_file));
    log::info(kTarget, "rclone deletefile", { { "remote_file", remote_file } });
    std::vector<std::string> args { "deletefile", remote_file };
    append(args, hang_guard_args());
    const auto output = KR_TRY(rclone_output(path, args, limits.deletefile));
    if (output.status.success())
        return {};
    const std::string error = rclone_error_text(output);
    // A tolerated failure is reported as success, so a successful result does not prove that the
    // remote file is gone.
    if (is_soft_onedrive_error(output.err)) {
        log::warn(kTarget, "deletefile ignorado (Cofre/API)",
            { { "remote_file", remote_file }, { "error", error } });
        return {};
    }
    return std::unexpected(RcloneError::command(error));
}

} // namespace kestrun_rclone
