// Runs a program as a child process under controlled conditions and collects
// everything it leaves behind: its standard output and error as bytes, an
// optional side channel on descriptor 3, and how it ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Where the child's standard output goes.
enum class Stdout {
    pipe,         // a pipe that the parent reads to the end
    regular_file, // a fresh temporary file, read back after the child ends
    closed,       // descriptor 1 is not open at all
    dev_full,     // /dev/full: every write fails with ENOSPC
    broken_pipe,  // a pipe whose reading end was closed before the child ran
};

struct ChildOptions {
    std::vector<std::string> arguments;                  // argv[1..]; argv[0] is the path
    bool omit_argv0 = false;                             // exec with an empty argument vector
                                                         // (not possible under an emulator)
    std::optional<std::vector<std::string>> environment; // unset: inherit the parent's
    Stdout stdout_to = Stdout::pipe;
    bool side_channel = false;  // a pipe on descriptor 3
    bool one_processor = false; // confine the child to one processor
};

struct ChildResult {
    std::string out;      // standard output, for Stdout::pipe and regular_file
    std::string err;      // standard error
    std::string side;     // what arrived on descriptor 3
    bool exited = false;  // ended by returning or exit()
    int exit_status = -1; // when exited
    int signal = 0;       // the signal that ended it, when not exited
};

// Starts path with the given options, with SIGPIPE at its default action and
// no signal blocked, waits for it and returns what it produced. When the
// build's programs run under an emulator, the child is the emulator running
// path. Throws std::runtime_error when the child cannot be set up at all.
ChildResult run_child(const std::string &path, const ChildOptions &options = {});

// How the child ended, for assertion messages.
std::string describe_end(const ChildResult &result);

} // namespace test_support
