// The program's worker routine run by many threads at once on the real lock.
// The routine prints its "Entering" line before it waits and its other two
// lines while it holds the lock, so with the "Entering" lines set aside the
// rest must alternate strictly: two threads inside the lock at once would
// print two "Accessing" lines in a row.

#include <gtest/gtest.h>

#include "support/row_name.h"

#include <sstream>
#include <string>

#include "support/child_process.h"

namespace {

const std::string entering = "Entering the critical  section...";
const std::string accessing = "Accessing and using the shared resources...";
const std::string leaving = "Leaving the critical  section...";

struct ContentionCase : test_support::NamedRow {
    int threads;
    int runs;               // per thread
    const char *spin_count; // as passed to the creation
};

const ContentionCase contention_cases[] = {
    {"one_thread", 1, 50, "0x80000400"},
    {"many_threads_spin_then_sleep", 16, 200, "0x80000400"},
    {"many_threads_sleep_at_once", 16, 200, "0"},
    {"more_threads_than_processors", 64, 30, "0x80000400"},
};

class WorkerContention : public testing::TestWithParam<ContentionCase> {};

TEST_P(WorkerContention, OneThreadAtATimeHoldsTheLock)
{
    const ContentionCase &c = GetParam();
    test_support::ChildOptions options;
    options.arguments = {std::to_string(c.threads), std::to_string(c.runs), c.spin_count};

    const auto result = test_support::run_child(WORKER_HARNESS_PATH, options);

    ASSERT_TRUE(result.exited) << test_support::describe_end(result);
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");

    const long expected_runs = static_cast<long>(c.threads) * c.runs;
    long entered = 0;
    long inside = 0; // "Accessing" lines printed; each must be followed by "Leaving"
    bool expect_leaving = false;
    long line_number = 0;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        ++line_number;
        if (line == entering) {
            ++entered;
        } else if (line == accessing) {
            ASSERT_FALSE(expect_leaving) << "two threads inside the lock at line " << line_number;
            expect_leaving = true;
            ++inside;
        } else if (line == leaving) {
            ASSERT_TRUE(expect_leaving) << "left without having entered at line " << line_number;
            expect_leaving = false;
        } else {
            FAIL() << "unexpected line " << line_number << ": " << line;
        }
    }
    EXPECT_FALSE(expect_leaving) << "the last thread inside never left";
    EXPECT_EQ(entered, expected_runs);
    EXPECT_EQ(inside, expected_runs);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerContention, testing::ValuesIn(contention_cases),
                         test_support::RowName());

} // namespace
