/*
 * Runs a program on a D-Bus session bus of its own and learns the bus address and the program's
 * process id through a pipe. The constructor has a shell print both and then turn into the
 * program; wait_for_name polls the bus at that address; the destructor ends the program and reaps
 * the session. session_pid_ decides whether there is anything to stop.
 */
#include "support/private_bus.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.hpp"
#include "support/spawn.hpp"

namespace kestrun_test {

namespace {

    // Reads lines until `count` are complete or the time runs out.
    std::vector<std::string> read_lines(int fd, std::size_t count, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        std::vector<std::string> lines;
        char buffer[4096];
        while (lines.size() < count) {
            // The time left is worked out afresh on each pass, so output that trickles in cannot
            // stretch the total wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd entry { fd, POLLIN, 0 };
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
            std::size_t end = 0;
            // A read may end inside a line, so the rest stays in text for the next one: "a\nb"
            // yields the line "a" and keeps "b".
            while ((end = text.find('\n')) != std::string::npos) {
                lines.push_back(text.substr(0, end));
                text.erase(0, end + 1);
            }
        }
        return lines;
    }

} // namespace

PrivateSessionBus::PrivateSessionBus(std::vector<std::string> program, const std::string& config_file)
{
    if (program.empty())
        program = { "sleep", "600" };
    // The shell reports the bus address, then becomes the program with its output silenced so that a
    // chatty program never fills the pipe.
    std::vector<std::string> argv { "dbus-run-session" };
    if (!config_file.empty())
        argv.push_back("--config-file=" + config_file);
    // The last "sh" fills $0, so "$@" is exactly the program and its arguments. exec keeps the
    // process id, so the $$ printed beforehand is also the program's.
    argv.insert(argv.end(),
        { "--", "/bin/sh", "-c",
            "printf '%s\\n%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" \"$$\"; exec \"$@\" >/dev/null 2>&1", "sh" });
    argv.insert(argv.end(), program.begin(), program.end());
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    // The parent closes its own write end right after this. Otherwise the read could never see
    // end-of-file, and a session that dies early would cost the full 15 seconds.
    session_pid_ = spawn_child(
        { argv, std::nullopt, ChildOutput::descriptor(out_pipe[1]), ChildOutput::null(), true });
    ::close(out_pipe[1]);
    if (session_pid_ < 0) {
        session_pid_ = -1;
        ::close(out_pipe[0]);
        return;
    }
    const auto lines = read_lines(out_pipe[0], 2, std::chrono::seconds(15));
    ::close(out_pipe[0]);
    // With fewer than two lines both members keep their initial values, and the destructor has to
    // go by the session's process id.
    if (lines.size() == 2) {
        address_ = lines[0];
        program_pid_ = static_cast<pid_t>(std::stol(lines[1]));
    }
}

PrivateSessionBus::~PrivateSessionBus()
{
    if (session_pid_ <= 0)
        return;
    // Ending the program makes dbus-run-session stop its bus daemon and exit; the whole group is the
    // fallback.
    if (program_pid_ > 0)
        ::kill(program_pid_, SIGTERM);
    else
        ::kill(-session_pid_, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the session still runs and its id once it has been
    // reaped, which ends the polling.
    const bool ended = wait_for(
        [&] { return ::waitpid(session_pid_, &status, WNOHANG) == session_pid_; }, std::chrono::seconds(5));
    ::kill(-session_pid_, SIGKILL);
    // Only a session that outlasted the five seconds is still unreaped. It has just been sent
    // SIGKILL, so this blocking wait collects it and leaves no zombie.
    if (!ended)
        ::waitpid(session_pid_, &status, 0);
}

bool PrivateSessionBus::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const
{
    if (!started())
        return false;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address_.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const bool owned = wait_for(
        [&] {
            GVariant* reply
                = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            // No reply counts as not owned yet, so the polling goes on.
            if (reply == nullptr)
                return false;
            gboolean has_owner = FALSE;
            g_variant_get(reply, "(b)", &has_owner);
            g_variant_unref(reply);
            return has_owner == TRUE;
        },
        timeout, std::chrono::milliseconds(50));
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owned;
}

} // namespace kestrun_test
