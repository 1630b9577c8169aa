// The program linked against a recording stand-in: which lock calls it makes,
// with which arguments, and what it prints for a given creation result,
// failure included.

#include <gtest/gtest.h>

#include "support/row_name.h"

#include <string>

#include "expected_output.h"
#include "support/child_process.h"

namespace {

struct CreationCase : test_support::NamedRow {
    const char *result; // what the recorded creation returns, in decimal
};

const CreationCase creation_cases[] = {
    {"fails", "0"},
    {"succeeds", "1"},
    {"returns_other_nonzero", "-1"},
};

class RecordedRun : public testing::TestWithParam<CreationCase> {};

TEST_P(RecordedRun, PrintsTheCreationResultAndStillDeletesTheLock)
{
    test_support::ChildOptions options;
    options.environment =
        std::vector<std::string>{std::string("RECORDED_CREATE_RESULT=") + GetParam().result};
    options.side_channel = true;

    const auto result = test_support::run_child(RECORDED_PROGRAM_PATH, options);

    ASSERT_TRUE(result.exited) << test_support::describe_end(result);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, test_support::expected_narration(GetParam().result));
    EXPECT_EQ(result.side, "InitializeCriticalSectionAndSpinCount(&resourceLock, 0x80000400)\n"
                           "DeleteCriticalSection(&resourceLock)\n");
}

INSTANTIATE_TEST_SUITE_P(CreationResults, RecordedRun, testing::ValuesIn(creation_cases),
                         test_support::RowName());

} // namespace
