// The start-up's vectors when their memory cannot be had: the entry routine
// must still get valid, terminated vectors. This test binary links the
// start-up's allocation calls to a wrapper that can be told to fail.

#include <gtest/gtest.h>

#include <cstddef>

#include "wide_vectors.h"

namespace {
bool fail_next_allocation = false;
} // namespace

// The names the linker's --wrap option gives the real and wrapped malloc.
extern "C" void *__real_malloc(size_t size); // NOLINT(bugprone-reserved-identifier)
extern "C" void *__wrap_malloc(size_t size); // NOLINT(bugprone-reserved-identifier)

extern "C" void *__wrap_malloc(size_t size) // NOLINT(bugprone-reserved-identifier)
{
    if (fail_next_allocation) {
        fail_next_allocation = false;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

TEST(VectorsWithoutMemory, AreEmptyButValidAndFreeable)
{
    char program[] = "lock-lifecycle";
    char variable[] = "HOME=/root";
    char *argv[] = {program, nullptr};
    char *envp[] = {variable, nullptr};

    fail_next_allocation = true;
    compat::WideVectors vectors = compat::make_wide_vectors(1, argv, envp);
    ASSERT_FALSE(fail_next_allocation) << "the start-up made no allocation to fail";

    EXPECT_EQ(vectors.argc, 0);
    ASSERT_NE(vectors.argv, nullptr);
    ASSERT_NE(vectors.envp, nullptr);
    EXPECT_EQ(vectors.argv[0], nullptr);
    EXPECT_EQ(vectors.envp[0], nullptr);
    compat::free_wide_vectors(vectors);
}

TEST(VectorsWithoutMemory, NextStartUpGetsEverything)
{
    char program[] = "lock-lifecycle";
    char *argv[] = {program, nullptr};
    char *envp[] = {nullptr};

    compat::WideVectors vectors = compat::make_wide_vectors(1, argv, envp);
    ASSERT_EQ(vectors.argc, 1);
    EXPECT_STREQ(vectors.argv[0], L"lock-lifecycle");
    EXPECT_EQ(vectors.argv[1], nullptr);
    compat::free_wide_vectors(vectors);
}

} // namespace
