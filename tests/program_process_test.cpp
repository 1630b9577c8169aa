// lock-lifecycle as a user runs it: a separate process, under a table of
// conditions that must not change what it writes or how it ends.

#include <gtest/gtest.h>

#include "support/row_name.h"

#include <functional>
#include <string>
#include <vector>

#include "expected_output.h"
#include "support/child_process.h"
#include "support/emulator.h"

namespace {

using test_support::ChildOptions;
using test_support::Stdout;

struct Condition : test_support::NamedRow {
    // Receives freshly defaulted options and changes only what its row is about. A row with
    // nothing to change still needs an empty lambda, since calling an empty std::function throws.
    std::function<void(ChildOptions &)> set_up;
};

// Builds prefix, index, "=" and then padding copies of 'x': numbered("VARIABLE_", 3000, 200) runs
// from "VARIABLE_0=xxx..." to "VARIABLE_2999=xxx...", about 640 KB in all. With no padding the
// strings end at the "=".
std::vector<std::string> numbered(const std::string &prefix, int count, size_t padding = 0)
{
    std::vector<std::string> strings;
    // count must not be negative: the cast would turn it into a huge size and reserve would throw.
    strings.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        strings.push_back(prefix + std::to_string(i) + "=" + std::string(padding, 'x'));
    return strings;
}

const Condition conditions[] = {
    {"no_arguments", [](ChildOptions &) {}},
    {"many_arguments", [](ChildOptions &o) { o.arguments = numbered("argument", 5000); }},
    {"arguments_not_utf8",
     [](ChildOptions &o) {
         // stray continuation, overlong, encoded surrogate, truncated,
         // past U+10FFFF, bytes that never occur in UTF-8, and valid text
         o.arguments = {"\x80",
                        "\xc0\xaf",
                        "\xed\xa0\x80",
                        "\xe2\x82",
                        "\xf4\x90\x80\x80",
                        "\xfe\xff",
                        "caf\xc3\xa9 \xe2\x82\xac"};
     }},
    {"empty_argument_vector", [](ChildOptions &o) { o.omit_argv0 = true; }},
    {"empty_environment", [](ChildOptions &o) { o.environment = std::vector<std::string>{}; }},
    {"large_environment",
     [](ChildOptions &o) { o.environment = numbered("VARIABLE_", 3000, 200); }},
    {"environment_not_utf8",
     [](ChildOptions &o) {
         // After the invalid bytes come an entry whose name is empty and one without any '=',
         // neither of the usual NAME=value form.
         o.environment = std::vector<std::string>{"BYTES=\xff\xfe\x80", "=no name", "no equals"};
     }},
    {"locale_in_environment",
     [](ChildOptions &o) {
         o.environment = std::vector<std::string>{"LC_ALL=C.UTF-8", "LANG=tr_TR.UTF-8"};
     }},
    {"one_processor", [](ChildOptions &o) { o.one_processor = true; }},
    {"stdout_regular_file", [](ChildOptions &o) { o.stdout_to = Stdout::regular_file; }},
    {"stdout_pipe", [](ChildOptions &o) { o.stdout_to = Stdout::pipe; }},
    {"stdout_closed", [](ChildOptions &o) { o.stdout_to = Stdout::closed; }},
    {"stdout_dev_full", [](ChildOptions &o) { o.stdout_to = Stdout::dev_full; }},
    {"stdout_pipe_reader_gone", [](ChildOptions &o) { o.stdout_to = Stdout::broken_pipe; }},
};

class ProgramRun : public testing::TestWithParam<Condition> {};

TEST_P(ProgramRun, WritesTheNarrationAndExitsZero)
{
    ChildOptions options;
    // Has to precede the skip below, which reads omit_argv0 as the row set it.
    GetParam().set_up(options);
    if (options.omit_argv0 && test_support::emulated)
        GTEST_SKIP() << "an emulator always passes the program its own path as argv[0]";

    const auto result = test_support::run_child(LOCK_LIFECYCLE_PATH, options);

    // Stops the row here, because an exit status means something only for a process that exited.
    ASSERT_TRUE(result.exited) << test_support::describe_end(result);
    // Holds for the closed, full and reader-less outputs too: a failed write must not show in the
    // status or on standard error.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // The other destinations leave no text to compare, so those rows check only the ending and
    // standard error.
    const bool readable =
        options.stdout_to == Stdout::pipe || options.stdout_to == Stdout::regular_file;
    if (readable) {
        // "1" is TRUE in decimal: creation has to succeed under every condition compared here, one
        // processor included.
        EXPECT_EQ(result.out, test_support::expected_narration("1"));
    }
}

INSTANTIATE_TEST_SUITE_P(Conditions, ProgramRun, testing::ValuesIn(conditions),
                         test_support::RowName());

} // namespace
