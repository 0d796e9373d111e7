/*
 * Builds a sandbox where calls to rclone reach a shell script that records them and can misbehave
 * on request. SetUp has to find the real program before the script takes over its name on PATH.
 * From then on the fixture steers the script through KESTRUN_WRAP_ environment variables and reads
 * its traces from two files under root(), the call log and the pid file. process_group_empty
 * stands apart from the fixture and scans /proc.
 */
#include "support/rclone_remote.hpp"

#include <fstream>
#include <sstream>

#include "support/process.hpp"

namespace fs = std::filesystem;

namespace kestrun_test {

namespace {

    // Each argument is followed by \037 and each call by \036, the marks recorded_calls splits on.
    // Since the record ends in \036, the shell's stripping of trailing newlines cannot shorten a
    // last argument. The final exec keeps the process id, so the pid written at the top becomes
    // that of the real rclone; in the KESTRUN_WRAP_EXIT_AFTER branch it stays the script's, with
    // rclone as its child.
    constexpr const char* kWrapperScript = R"(#!/bin/sh
# Stands in for rclone in tests: records its arguments, misbehaves as asked, then runs the real one.
if [ -n "$KESTRUN_WRAP_PID_FILE" ]; then echo $$ > "$KESTRUN_WRAP_PID_FILE"; fi
if [ -n "$KESTRUN_WRAP_LOG" ]; then
    # One write per call: runs started side by side must not interleave their arguments.
    record=$(for arg in "$@"; do printf '%s\037' "$arg"; done; printf '\036')
    printf '%s' "$record" >> "$KESTRUN_WRAP_LOG"
fi
hit=1
if [ -n "$KESTRUN_WRAP_WHEN" ]; then
    hit=0
    for arg in "$@"; do
        if [ "$arg" = "$KESTRUN_WRAP_WHEN" ]; then hit=1; fi
    done
fi
if [ "$hit" = 1 ]; then
    if [ -n "$KESTRUN_WRAP_SLEEP" ]; then sleep "$KESTRUN_WRAP_SLEEP"; fi
    if [ -n "$KESTRUN_WRAP_STDOUT" ]; then printf '%s' "$KESTRUN_WRAP_STDOUT"; fi
    if [ -n "$KESTRUN_WRAP_STDERR" ]; then printf '%s' "$KESTRUN_WRAP_STDERR" >&2; fi
    if [ -n "$KESTRUN_WRAP_EXIT" ]; then exit "$KESTRUN_WRAP_EXIT"; fi
    if [ -n "$KESTRUN_WRAP_EXIT_AFTER" ]; then
        "{real}" "$@"
        exit "$KESTRUN_WRAP_EXIT_AFTER"
    fi
fi
exec "{real}" "$@"
)";

    // No value becomes an unset variable, while 0 becomes "0", which the script's -n tests accept;
    // an exit code of 0 can therefore be forced.
    std::optional<std::string> number_text(const std::optional<int>& value)
    {
        return value ? std::optional(std::to_string(*value)) : std::nullopt;
    }

    std::optional<std::string> text_or_unset(const std::string& text)
    {
        return text.empty() ? std::nullopt : std::optional(text);
    }

} // namespace

void RcloneRemoteTest::SetUp()
{
    SandboxTest::SetUp();
    const auto which = run_process({ "which", "rclone" }, {}, std::chrono::seconds(10));
    std::string found = which.out.substr(0, which.out.find('\n'));
    real_rclone_ = found.empty() ? fs::path("/usr/bin/rclone") : fs::path(found);
    ASSERT_TRUE(fs::exists(real_rclone_)) << "rclone is not installed";
    // Were the real rclone found in bin_dir(), the script written there would replace it and then
    // exec itself without end.
    ASSERT_NE(real_rclone_.parent_path(), bin_dir());

    fs::create_directories(cloud());
    fs::create_directories(local());
    add_alias_remote(kRemote, cloud());

    write_rclone_stand_in(kWrapperScript);
    set_env("KESTRUN_WRAP_LOG", (root() / "rclone-calls.log").string());
    set_env("KESTRUN_WRAP_PID_FILE", (root() / "rclone.pid").string());
    // Unsets the behaviour variables, so values inherited from the surrounding environment do not
    // affect the test.
    set_wrapper_behaviour({});
}

void RcloneRemoteTest::write_rclone_stand_in(
    std::string script, const std::map<std::string, std::string>& values)
{
    // The search resumes behind the inserted text, so a value that contains its own name is not
    // expanded again and the loop ends.
    const auto fill = [&](const std::string& name, const std::string& value) {
        for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at + value.size()))
            script.replace(at, name.size(), value);
    };
    for (const auto& [name, value] : values)
        fill(name, value);
    // Filled last, so a {real} brought in by one of the values is replaced too.
    fill("{real}", real_rclone_.string());
    write_script("rclone", script);
}

void RcloneRemoteTest::add_alias_remote(const std::string& name, const fs::path& target)
{
    const auto created = run_process(
        { real_rclone_.string(), "config", "create", name, "alias", "remote=" + target.string() }, {},
        std::chrono::seconds(30));
    ASSERT_EQ(created.exit_status, 0) << created.err;
}

void RcloneRemoteTest::set_wrapper_behaviour(const RcloneWrapperBehaviour& behaviour)
{
    set_env("KESTRUN_WRAP_WHEN", text_or_unset(behaviour.when_arg));
    set_env("KESTRUN_WRAP_SLEEP", number_text(behaviour.sleep_secs));
    set_env("KESTRUN_WRAP_STDOUT", text_or_unset(behaviour.print_stdout));
    set_env("KESTRUN_WRAP_STDERR", text_or_unset(behaviour.print_stderr));
    set_env("KESTRUN_WRAP_EXIT", number_text(behaviour.exit_code));
    set_env("KESTRUN_WRAP_EXIT_AFTER", number_text(behaviour.exit_code_after_real));
}

pid_t RcloneRemoteTest::last_wrapper_pid() const
{
    // Stays 0 when the pid file does not exist yet, that is, before the script's first call.
    pid_t pid = 0;
    std::ifstream(root() / "rclone.pid") >> pid;
    return pid;
}

bool process_group_empty(pid_t group)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read; it is then skipped like one that
        // has gone.
        if (!std::getline(stat, line))
            continue;
        // Fields after the command's closing parenthesis: state, parent, process group.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // In "812 (rclone) S 1 810" the text after the parenthesis reads as state "S", parent 1
        // and process group 810.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        long process_group = 0;
        rest >> state >> parent >> process_group;
        if (process_group == group && state != "Z")
            return false;
    }
    return true;
}

std::vector<std::vector<std::string>> RcloneRemoteTest::recorded_calls() const
{
    const std::string log = read_file(root() / "rclone-calls.log");
    std::vector<std::vector<std::string>> calls;
    std::size_t start = 0;
    while (start < log.size()) {
        const auto end = log.find('\036', start);
        // A record without its end mark is left out instead of being returned in part.
        if (end == std::string::npos)
            break;
        std::vector<std::string> args;
        std::size_t arg_start = start;
        while (arg_start < end) {
            // Every argument carries its own end mark, so this finds one before end.
            // "copy\037a\037\036" gives "copy" and "a"; a lone "\036" is a call without arguments
            // and gives an empty list.
            const auto arg_end = log.find('\037', arg_start);
            args.push_back(log.substr(arg_start, arg_end - arg_start));
            arg_start = arg_end + 1;
        }
        calls.push_back(std::move(args));
        start = end + 1;
    }
    return calls;
}

} // namespace kestrun_test
