/*
 * Starts a program with fork and execve, gives it chosen descriptors, environment and processors,
 * and gathers its output and the way it ended. The parent builds the argument and environment
 * vectors and opens the pipes or file first, so that the forked child only rearranges descriptors
 * and process state before execve. The parent then closes its writing ends, drains the pipes to
 * end of file, and only then waits for the child. Failures in the parent throw, while failures in
 * the child show up as exit status 126 or 127.
 */
#include "child_process.h"

#include "support/emulator.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

// Reads errno as the failing call left it, so call it straight after that call. A failed pipe2
// might give "pipe2: Too many open files".
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An end of -1 is not open. There is no destructor: run_child closes the ends itself.
struct Pipe {
    int read_end = -1;
    int write_end = -1;

    void open()
    {
        int fds[2];
        // With O_CLOEXEC the original descriptors vanish at execve, and the child's program keeps
        // only the copies dup2 makes, which do not inherit the flag. A leftover writing end would
        // hold back end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            fail("pipe2");
        read_end = fds[0];
        write_end = fds[1];
    }
};

// Resetting to -1 makes a second call harmless and lets later code test whether the end is still
// open.
void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The result points into the strings and ends with the null that execve expects, so the strings
// must outlive it and must not be changed or moved meanwhile.
std::vector<char *> as_vector(std::vector<std::string> &strings)
{
    std::vector<char *> vector;
    vector.reserve(strings.size() + 1);
    for (std::string &s : strings)
        vector.push_back(s.data());
    vector.push_back(nullptr);
    return vector;
}

// Reads every listed descriptor until it reports end of file.
void drain(std::vector<std::pair<int, std::string *>> sources)
{
    // All sources are polled together, because a child blocked on one full pipe would never close
    // the others.
    while (!sources.empty()) {
        std::vector<pollfd> polled;
        polled.reserve(sources.size());
        for (auto &[fd, sink] : sources)
            polled.push_back(pollfd{fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        // Going from the last index down keeps polled[i] and sources[i] in step: erasing entry 2
        // moves only entries already handled.
        for (size_t i = polled.size(); i-- > 0;) {
            if (polled[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::read(polled[i].fd, buffer, sizeof buffer);
            // A hang-up also sets revents, and the read then returns 0. End of file or an error
            // other than EINTR retires the source and keeps what it has gathered; EINTR leaves it
            // for the next round.
            if (got > 0) {
                sources[i].second->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

// Only async-signal-safe calls from here on: the parent may have threads.
[[noreturn]] void become_child(const char *path, char *const *argv, char *const *envp,
                               int stdout_fd, bool close_stdout, int stderr_fd, int side_fd,
                               bool one_processor)
{
    if (close_stdout) {
        ::close(STDOUT_FILENO);
    } else if (::dup2(stdout_fd, STDOUT_FILENO) < 0) {
        ::_exit(126);
    }
    if (::dup2(stderr_fd, STDERR_FILENO) < 0)
        ::_exit(126);
    // This copy comes last. If err took descriptors 3 and 4 and side took 5 and 6, it replaces the
    // child's unused copy of err's reading end.
    if (side_fd >= 0 && ::dup2(side_fd, 3) < 0)
        ::_exit(126);

    // An ignored signal and the signal mask both survive execve, so the parent's settings would
    // otherwise reach the program.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (one_processor) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            ::_exit(126);
        // Keeps the lowest processor already allowed: from {2, 3} only 2 remains. Processor 0
        // might be outside the allowed set. The restriction carries over execve.
        for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_ZERO(&allowed);
                CPU_SET(cpu, &allowed);
                break;
            }
        }
        if (::sched_setaffinity(0, sizeof allowed, &allowed) != 0)
            ::_exit(126);
    }

    ::execve(path, argv, envp);
    ::_exit(127);
}

} // namespace

ChildResult run_child(const std::string &path, const ChildOptions &options)
{
    // Under an emulator the child is the emulator, given the program's path
    // and then the program's own arguments.
    std::vector<std::string> argument_strings;
    for (const char *const *word = emulator_command; *word != nullptr; ++word)
        argument_strings.emplace_back(*word);
    // Without an emulator, omit_argv0 leaves the path out of the vector while execve still
    // receives it. Any options.arguments would then start at argv[0].
    const std::string executable = emulated ? argument_strings.front() : path;
    if (emulated || !options.omit_argv0)
        argument_strings.push_back(path);
    argument_strings.insert(argument_strings.end(), options.arguments.begin(),
                            options.arguments.end());
    std::vector<char *> argv = as_vector(argument_strings);

    std::vector<std::string> environment_strings;
    std::vector<char *> envp;
    if (options.environment) {
        environment_strings = *options.environment;
        envp = as_vector(environment_strings);
    }
    // An environment that is set but empty yields a vector holding only the null, so the child
    // gets no variables; an unset one passes on environ.
    char *const *child_envp = options.environment ? envp.data() : environ;

    ChildResult result;
    Pipe out, err, side;
    err.open();
    if (options.side_channel)
        side.open();

    int stdout_fd = -1;
    // A writable array, since mkostemp replaces the X's with the name that unlink needs later.
    char file_name[] = "/tmp/lock-lifecycle-stdout-XXXXXX";
    switch (options.stdout_to) {
    case Stdout::pipe:
        out.open();
        stdout_fd = out.write_end;
        break;
    case Stdout::broken_pipe:
        out.open();
        close_fd(out.read_end); // nobody will ever read: writes get EPIPE
        stdout_fd = out.write_end;
        break;
    case Stdout::regular_file:
        stdout_fd = ::mkostemp(file_name, O_CLOEXEC);
        if (stdout_fd < 0)
            fail("mkostemp");
        break;
    case Stdout::dev_full:
        stdout_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (stdout_fd < 0)
            fail("open /dev/full");
        break;
    case Stdout::closed:
        break;
    }

    const pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        become_child(executable.c_str(), argv.data(), child_envp, stdout_fd,
                     options.stdout_to == Stdout::closed, err.write_end, side.write_end,
                     options.one_processor);

    // The parent keeps only the reading ends, so that end of file arrives
    // when the child (and anything it started) has closed its copies.
    close_fd(err.write_end);
    close_fd(side.write_end);
    if (options.stdout_to == Stdout::pipe || options.stdout_to == Stdout::broken_pipe)
        close_fd(out.write_end);
    else if (stdout_fd >= 0 && options.stdout_to != Stdout::regular_file)
        ::close(stdout_fd);

    // Ends that are -1 are left out, so out stays empty for a broken pipe, whose reading end is
    // already closed.
    std::vector<std::pair<int, std::string *>> sources{{err.read_end, &result.err}};
    if (out.read_end >= 0)
        sources.emplace_back(out.read_end, &result.out);
    if (side.read_end >= 0)
        sources.emplace_back(side.read_end, &result.side);
    // Must come before waitpid: a child with more output than a pipe holds would block in write
    // and never end.
    drain(sources);
    close_fd(out.read_end);
    close_fd(err.read_end);
    close_fd(side.read_end);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }

    // The child's descriptor shares its file offset with this one, so the offset stands where the
    // child stopped writing and must be rewound before reading.
    if (options.stdout_to == Stdout::regular_file) {
        ::lseek(stdout_fd, 0, SEEK_SET);
        drain({{stdout_fd, &result.out}});
        ::close(stdout_fd);
        ::unlink(file_name);
    }
    return result;
}

std::string describe_end(const ChildResult &result)
{
    if (result.exited)
        return "exited with status " + std::to_string(result.exit_status);
    return "killed by signal " + std::to_string(result.signal) + " (" + ::strsignal(result.signal) +
           ")";
}

} // namespace test_support
