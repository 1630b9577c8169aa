// Calls that the platform leaves undefined, against the lock built with its
// diagnostics: each ends the process with one line that names the operation
// and the problem.

#include <windows.h>

#include <gtest/gtest.h>

#include "support/emulator.h"
#include "support/row_name.h"

#include <functional>
#include <latch>
#include <thread>

namespace {

// Runs body on a new thread and waits for it; the lock operations it makes
// are then made by a thread other than the test's.
void on_other_thread(const std::function<void()> &body)
{
    std::thread(body).join();
}

// A thread that takes the lock and keeps it until the process ends, so that
// the test's own thread meets a lock that another thread owns.
void held_by_other_thread(CRITICAL_SECTION &lock)
{
    std::latch taken(1);
    std::thread([&] {
        EnterCriticalSection(&lock);
        taken.count_down();
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    taken.wait();
}

struct MisuseCase : test_support::NamedRow {
    std::function<void(CRITICAL_SECTION &)> misuse; // starts from a zero-filled lock
    const char *message;
};

void create(CRITICAL_SECTION &lock)
{
    InitializeCriticalSectionAndSpinCount(&lock, 0x80000400);
}

void create_and_delete(CRITICAL_SECTION &lock)
{
    create(lock);
    DeleteCriticalSection(&lock);
}

const char *const not_owner = "LeaveCriticalSection: the calling thread does not own the lock";
const char *const delete_owned = "DeleteCriticalSection: the lock is owned by a thread";

const MisuseCase misuse_cases[] = {
    {"leave_free_lock",
     [](CRITICAL_SECTION &l) {
         create(l);
         LeaveCriticalSection(&l);
     },
     not_owner},
    {"leave_lock_owned_by_other_thread",
     [](CRITICAL_SECTION &l) {
         create(l);
         held_by_other_thread(l);
         LeaveCriticalSection(&l);
     },
     not_owner},
    {"leave_more_often_than_entered",
     [](CRITICAL_SECTION &l) {
         create(l);
         EnterCriticalSection(&l);
         EnterCriticalSection(&l);
         LeaveCriticalSection(&l);
         LeaveCriticalSection(&l);
         LeaveCriticalSection(&l);
     },
     not_owner},
    {"leave_on_thread_that_did_not_enter",
     [](CRITICAL_SECTION &l) {
         create(l);
         EnterCriticalSection(&l);
         on_other_thread([&] { LeaveCriticalSection(&l); });
     },
     not_owner},
    {"leave_on_new_thread_after_owner_ended",
     [](CRITICAL_SECTION &l) {
         create(l);
         // The owner ends without leaving; a thread started after it may be
         // given the same stack and thread-local storage, but not its
         // identity.
         on_other_thread([&] { EnterCriticalSection(&l); });
         on_other_thread([&] { LeaveCriticalSection(&l); });
     },
     not_owner},
    {"delete_owned_by_caller",
     [](CRITICAL_SECTION &l) {
         create(l);
         EnterCriticalSection(&l);
         DeleteCriticalSection(&l);
     },
     delete_owned},
    {"delete_owned_by_other_thread",
     [](CRITICAL_SECTION &l) {
         create(l);
         held_by_other_thread(l);
         DeleteCriticalSection(&l);
     },
     delete_owned},
    {"recursion_count_would_wrap",
     [](CRITICAL_SECTION &l) {
         create(l);
         EnterCriticalSection(&l);
         l.RecursionCount = UINT32_MAX; // as if entered that often, without the wait
         EnterCriticalSection(&l);
     },
     "EnterCriticalSection: the owner entered 4294967295 times without leaving"},
    {"enter_never_created", [](CRITICAL_SECTION &l) { EnterCriticalSection(&l); },
     "EnterCriticalSection: the lock was never created"},
    {"leave_never_created", [](CRITICAL_SECTION &l) { LeaveCriticalSection(&l); },
     "LeaveCriticalSection: the lock was never created"},
    {"delete_never_created", [](CRITICAL_SECTION &l) { DeleteCriticalSection(&l); },
     "DeleteCriticalSection: the lock was never created"},
    {"enter_deleted",
     [](CRITICAL_SECTION &l) {
         create_and_delete(l);
         EnterCriticalSection(&l);
     },
     "EnterCriticalSection: the lock was already deleted"},
    {"leave_deleted",
     [](CRITICAL_SECTION &l) {
         create_and_delete(l);
         LeaveCriticalSection(&l);
     },
     "LeaveCriticalSection: the lock was already deleted"},
    {"delete_deleted",
     [](CRITICAL_SECTION &l) {
         create_and_delete(l);
         DeleteCriticalSection(&l);
     },
     "DeleteCriticalSection: the lock was already deleted"},
};

class Misuse : public testing::TestWithParam<MisuseCase> {};

// Under qemu-user a program that aborts gets one more line on standard
// error, written by qemu itself after ours; nothing else is let through.
std::string emulator_epilogue()
{
    return test_support::emulated
               ? "(qemu: uncaught target signal 6 \\(Aborted\\) - core dumped\n)?"
               : "";
}

TEST_P(Misuse, EndsTheProcessWithOneClearLine)
{
    // The thread-safe style re-executes the test binary, which an emulated
    // process cannot do (the kernel would be asked to run a foreign binary);
    // the fast style only forks, and the statement starts its threads in the
    // child.
    GTEST_FLAG_SET(death_test_style, test_support::emulated ? "fast" : "threadsafe");
    const MisuseCase &c = GetParam();
    EXPECT_DEATH(
        {
            CRITICAL_SECTION lock{};
            c.misuse(lock);
        },
        std::string("^critical section misuse: ") + c.message + "\n" + emulator_epilogue() + "$");
}

INSTANTIATE_TEST_SUITE_P(Cases, Misuse, testing::ValuesIn(misuse_cases), test_support::RowName());

// The same checks must stay silent for every valid sequence of calls.
TEST(CorrectUse, PassesTheChecks)
{
    CRITICAL_SECTION lock{};
    for (int round = 0; round < 2; ++round) {
        create(lock);
        EnterCriticalSection(&lock);
        EnterCriticalSection(&lock);
        on_other_thread([&] {}); // another thread existing changes nothing
        LeaveCriticalSection(&lock);
        LeaveCriticalSection(&lock);
        on_other_thread([&] {
            EnterCriticalSection(&lock);
            LeaveCriticalSection(&lock);
        });
        DeleteCriticalSection(&lock);
    }
}

} // namespace
