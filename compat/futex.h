// The two futex operations the lock needs: sleep while a word holds a value,
// and wake one sleeper on that word. Both are process-private, which lets the
// kernel skip the shared-mapping lookup on every call.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace compat {

// Why a futex_wait returned. Only `timed_out` says for certain that no wake
// was meant for this thread; a signal or a spurious return says nothing.
enum class WaitResult {
    woken,     // a futex_wake_one picked this thread (or a spurious return)
    changed,   // the word no longer held the value when the kernel looked
    timed_out, // the timeout ran out first
    other,     // a signal cut the sleep short
};

// Sleeps until woken, but only if *word still equals expected when the kernel
// looks, and for at most timeout_us microseconds (0: no limit).
inline WaitResult futex_wait(uint32_t *word, uint32_t expected, uint32_t timeout_us = 0) noexcept
{
    timespec timeout{static_cast<time_t>(timeout_us / 1000000u),
                     static_cast<long>(timeout_us % 1000000u) * 1000L};
    const long result = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected,
                                timeout_us != 0 ? &timeout : nullptr, nullptr, 0);
    if (result == 0)
        return WaitResult::woken;
    switch (errno) {
    case EAGAIN:
        return WaitResult::changed;
    case ETIMEDOUT:
        return WaitResult::timed_out;
    default:
        return WaitResult::other;
    }
}

// Wakes at most one thread sleeping on word; returns whether it woke one. It
// touches nothing at that address itself, so it may be called on memory that
// has been freed since: the kernel finds no sleeper there, or wakes one that
// must re-check anyway.
inline bool futex_wake_one(uint32_t *word) noexcept
{
    return syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) > 0;
}

} // namespace compat
