/*
 * Starts one child program through posix_spawnp. spawn_child has SpawnSetup turn the spec into
 * file actions and attributes, builds the argument and environment arrays, and returns the pid or
 * -1. Nothing here waits for the child, so the caller has to reap it.
 */
#include "support/spawn.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace kestrun_test {

namespace {

    // Owns the spawn attributes and file actions for one start.
    class SpawnSetup {
    public:
        SpawnSetup()
        {
            // Each result is remembered separately, so the destructor destroys just what was
            // initialised, even if one of the two calls failed.
            actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
            attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
        }
        SpawnSetup(const SpawnSetup&) = delete;
        SpawnSetup& operator=(const SpawnSetup&) = delete;
        ~SpawnSetup()
        {
            if (actions_ready_)
                ::posix_spawn_file_actions_destroy(&actions_);
            if (attributes_ready_)
                ::posix_spawnattr_destroy(&attributes_);
        }

        [[nodiscard]] bool ready() const { return actions_ready_ && attributes_ready_; }

        // Records an action that is carried out in the child during the start; this process's own
        // streams are untouched.
        [[nodiscard]] bool route(int stream, const ChildOutput& output)
        {
            switch (output.kind) {
            case ChildOutput::Kind::Inherit:
                return true;
            case ChildOutput::Kind::Null:
                return ::posix_spawn_file_actions_addopen(&actions_, stream, "/dev/null", O_WRONLY, 0) == 0;
            case ChildOutput::Kind::Descriptor:
                // The duplicate does not inherit close-on-exec. A pipe end opened with O_CLOEXEC
                // therefore reaches the program as its output stream, while the original number
                // closes at exec.
                return ::posix_spawn_file_actions_adddup2(&actions_, output.fd, stream) == 0;
            case ChildOutput::Kind::File:
                return ::posix_spawn_file_actions_addopen(
                           &actions_, stream, output.file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)
                    == 0;
            }
            return false;
        }

        [[nodiscard]] bool prepare(const SpawnSpec& spec)
        {
            // The child would otherwise inherit the calling thread's signal mask and might start
            // with signals blocked.
            sigset_t none;
            sigemptyset(&none);
            short flags = POSIX_SPAWN_SETSIGMASK;
            if (spec.own_group)
                flags |= POSIX_SPAWN_SETPGROUP;
            // ready() must come first, since the later calls work on the initialised objects, and
            // the chain stops at the first failure. Process group 0 means a new group whose id is
            // the child's pid; it has no effect unless own_group added the flag above.
            return ready() && ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0
                && route(1, spec.out) && route(2, spec.err)
                && ::posix_spawnattr_setsigmask(&attributes_, &none) == 0
                && ::posix_spawnattr_setpgroup(&attributes_, 0) == 0
                && ::posix_spawnattr_setflags(&attributes_, flags) == 0;
        }

        [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
        [[nodiscard]] const posix_spawnattr_t* attributes() const { return &attributes_; }

    private:
        posix_spawn_file_actions_t actions_ {};
        posix_spawnattr_t attributes_ {};
        bool actions_ready_ = false;
        bool attributes_ready_ = false;
    };

} // namespace

pid_t spawn_child(const SpawnSpec& spec)
{
    if (spec.argv.empty())
        return -1;
    SpawnSetup setup;
    if (!setup.prepare(spec))
        return -1;
    // The spawn call takes pointers to mutable characters and spec is const, hence the copy. The
    // pointers are gathered once the vector is complete and stay valid because it is not changed
    // afterwards.
    std::vector<std::string> args = spec.argv;
    std::vector<char*> argp;
    for (auto& word : args)
        argp.push_back(word.data());
    argp.push_back(nullptr);
    // An absent env gives an empty list that goes unused, as environ is passed instead. A present
    // but empty one starts the child with no variables at all.
    std::vector<std::string> env_text = spec.env.value_or(std::vector<std::string> {});
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of a negative value, so any nonzero result
    // means failure.
    if (::posix_spawnp(
            &pid, argp[0], setup.actions(), setup.attributes(), argp.data(), spec.env ? envp.data() : environ)
        != 0)
        return -1;
    return pid;
}

} // namespace kestrun_test
