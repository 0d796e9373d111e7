/*
 * Runs child programs through GSubprocess, either to their end with captured output or left
 * running on their own. run builds a launcher, spawns the child, drains its pipes with poll, and
 * only then waits for the exit and reads the status. start hands over optional output descriptors
 * and returns the process id without waiting. A wait with a time limit turns a private GLib main
 * context on the calling thread, and a child that has not ended when the wait gives up is killed.
 */
#include "kestrun/core/process.hpp"

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrun/core/glib_handles.hpp"

namespace kestrun_core::process {

namespace {

    using Clock = std::chrono::steady_clock;

    std::string error_text(const GError* error)
    {
        return error != nullptr && error->message != nullptr ? error->message : "erro desconhecido";
    }

    // The launcher with the environment changed as asked; the rest of the environment is ours.
    GRef<GSubprocessLauncher> make_launcher(GSubprocessFlags flags, const std::vector<EnvChange>& env)
    {
        auto launcher = GRef<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(flags));
        // Changes apply in order, so the last one for a name wins. A change without a value
        // removes the variable, which differs from setting it to an empty string.
        for (const auto& change : env) {
            if (change.value)
                g_subprocess_launcher_setenv(
                    launcher.get(), change.name.c_str(), change.value->c_str(), TRUE);
            else
                g_subprocess_launcher_unsetenv(launcher.get(), change.name.c_str());
        }
        return launcher;
    }

    Result<GRef<GSubprocess>> spawn(GSubprocessLauncher* launcher, const std::vector<std::string>& argv)
    {
        if (argv.empty())
            return std::unexpected(Error("nenhum programa a executar"));
        // The pointers borrow from argv, which must stay unchanged during the call; the extra slot
        // holds the null that ends the list.
        std::vector<const char*> words;
        words.reserve(argv.size() + 1);
        for (const auto& word : argv)
            words.push_back(word.c_str());
        words.push_back(nullptr);
        GError* raw_error = nullptr;
        auto child
            = GRef<GSubprocess>::adopt(g_subprocess_launcher_spawnv(launcher, words.data(), &raw_error));
        const GErrorPtr error(raw_error);
        if (!child)
            return std::unexpected(Error(error_text(error.get())));
        return child;
    }

    // The child's process id; 0 once GLib has collected its exit.
    pid_t pid_of(GSubprocess* child)
    {
        const char* id = g_subprocess_get_identifier(child);
        return id != nullptr ? static_cast<pid_t>(std::stol(id)) : 0;
    }

    int pipe_fd(GInputStream* stream)
    {
        // A silenced or merged stream has no pipe, and poll ignores the -1 given for it. The
        // stream still owns the descriptor returned here.
        return stream != nullptr ? g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream)) : -1;
    }

    int milliseconds_until(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A deadline already past gives 0, which makes poll return at once.
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }

    // Whether the child ended before the deadline (none: however long it takes). A child still running
    // then is left running.
    bool wait_until(GSubprocess* child, std::optional<Clock::time_point> deadline)
    {
        if (!deadline)
            return g_subprocess_wait(child, nullptr, nullptr) == TRUE;
        struct Waiting {
            bool ended = false;
            bool expired = false;
        } waiting;
        // With its own context as the thread default, the wait delivers its callback here, and
        // turning it does not run sources of the caller's main loop.
        const GMainContextPtr context(g_main_context_new());
        g_main_context_push_thread_default(context.get());
        g_subprocess_wait_async(
            child, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                static_cast<void>(g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr));
                static_cast<Waiting*>(data)->ended = true;
            },
            &waiting);
        GSource* timer = g_timeout_source_new(static_cast<guint>(milliseconds_until(*deadline)));
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                static_cast<Waiting*>(data)->expired = true;
                return G_SOURCE_REMOVE;
            },
            &waiting, nullptr);
        g_source_attach(timer, context.get());
        while (!waiting.ended && !waiting.expired)
            g_main_context_iteration(context.get(), TRUE);
        // Destroying detaches the timer, so it cannot fire during the second loop; unref then
        // drops the reference its creation gave us.
        g_source_destroy(timer);
        g_source_unref(timer);
        // Expired just as GLib collected its exit: it did end in time.
        const bool ended = waiting.ended || pid_of(child) == 0;
        // Killing the child lets the pending wait complete. The answer was taken before this, so
        // an exit caused by the kill does not count as ending in time.
        if (!waiting.ended) {
            // The pending wait points at `waiting`: it must come back before this returns.
            g_subprocess_force_exit(child);
            while (!waiting.ended)
                g_main_context_iteration(context.get(), TRUE);
        }
        // The pop must come on the thread that pushed, and after the last callback.
        g_main_context_pop_thread_default(context.get());
        return ended;
    }

    GSubprocessFlags run_flags(const RunOptions& options)
    {
        // For out, every value but Null means a pipe. When stderr is to follow a silenced stdout,
        // it is silenced as well.
        int flags = options.out == Stream::Null ? G_SUBPROCESS_FLAGS_STDOUT_SILENCE
                                                : G_SUBPROCESS_FLAGS_STDOUT_PIPE;
        switch (options.err) {
        case Stream::Capture:
            flags |= G_SUBPROCESS_FLAGS_STDERR_PIPE;
            break;
        case Stream::Null:
            flags |= G_SUBPROCESS_FLAGS_STDERR_SILENCE;
            break;
        case Stream::IntoOut:
            flags |= options.out == Stream::Null ? G_SUBPROCESS_FLAGS_STDERR_SILENCE
                                                 : G_SUBPROCESS_FLAGS_STDERR_MERGE;
            break;
        }
        return static_cast<GSubprocessFlags>(flags);
    }

    void start_new_session(gpointer /*data*/)
    {
        // Between fork and exec: setsid is async-signal-safe.
        ::setsid();
    }

} // namespace

std::string ExitStatus::describe() const
{
    if (code)
        return fmt::format("código {}", *code);
    if (signal)
        return fmt::format("sinal {}", *signal);
    return "estado desconhecido";
}

ExitStatus ExitStatus::from_wait_status(int status)
{
    // At most one field is set: exit code 3 arrives as status 768 and gives code 3, and SIGKILL
    // gives signal 9. Any other status leaves both unset.
    ExitStatus result;
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options)
{
    // The deadline is fixed before the launch, so the spawn and the on_start callback use up part
    // of the timeout.
    const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
    const auto launcher = make_launcher(run_flags(options), options.env);
    const auto child = KR_TRY(spawn(launcher.get(), argv));
    // Nothing is read until this callback returns, so a child that fills a pipe meanwhile has to
    // wait.
    if (options.on_start)
        options.on_start(pid_of(child.get()));

    RunOutput output;
    std::array<pollfd, 2> fds { { { pipe_fd(g_subprocess_get_stdout_pipe(child.get())), POLLIN, 0 },
        { pipe_fd(g_subprocess_get_stderr_pipe(child.get())), POLLIN, 0 } } };
    const std::array<std::string*, 2> sinks { &output.out, &output.err };
    std::array<char, 65536> buffer {};
    // Both pipes are drained side by side, since reading one to its end first could leave the
    // child blocked on the other. End of file needs every holder of the write end to close it,
    // grandchildren included.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int wait_ms = deadline ? milliseconds_until(*deadline) : -1;
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        // A single poll is capped at 60 seconds, so one with nothing ready ends the loop only if
        // the clock has really passed the deadline.
        if (ready == 0 && deadline && Clock::now() >= *deadline)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up is reported even though only POLLIN is asked for, so any event leads to a
            // read, which tells data from end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                // A piece is whatever one read gave and may stop in the middle of a line or
                // character. The view is valid only until the buffer is reused.
                const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
                sinks[i]->append(piece);
                if (i == 0 && options.on_out)
                    options.on_out(piece);
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1; // the stream closes it with the child
            }
        }
    }
    // The wait must come before the status, which GLib gives only for a child that has ended.
    output.timed_out = !wait_until(child.get(), deadline);
    output.status = ExitStatus::from_wait_status(g_subprocess_get_status(child.get()));
    return output;
}

Result<pid_t> start(const std::vector<std::string>& argv, StartOptions options)
{
    const auto launcher = make_launcher(G_SUBPROCESS_FLAGS_NONE, options.env);
    // The launcher takes ownership of the descriptor, so it is released here; otherwise it would
    // be closed twice. Without one the child shares our output.
    if (options.out.valid())
        g_subprocess_launcher_take_stdout_fd(launcher.get(), options.out.release());
    if (options.err.valid())
        g_subprocess_launcher_take_stderr_fd(launcher.get(), options.err.release());
    if (options.new_session)
        g_subprocess_launcher_set_child_setup(launcher.get(), &start_new_session, nullptr, nullptr);
    // Dropped at once: GSubprocess keeps itself alive until the child ends and collects its exit status.
    const auto child = KR_TRY(spawn(launcher.get(), argv));
    return pid_of(child.get());
}

} // namespace kestrun_core::process
