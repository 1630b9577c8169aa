// The two futex operations the lock needs: sleep while a word holds a value,
// and wake one sleeper on that word. Both are process-private, which lets the
// kernel skip the shared-mapping lookup on every call.
#pragma once

#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace compat {

// Sleeps until woken, but only if *word still equals expected when the kernel
// looks. Returns true when a futex_wake_one woke this thread; false when the
// word had changed already, or a signal cut the sleep short.
inline bool futex_wait(uint32_t *word, uint32_t expected) noexcept
{
    return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0) == 0;
}

// Wakes at most one thread sleeping on word; returns whether it woke one.
inline bool futex_wake_one(uint32_t *word) noexcept
{
    return syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) > 0;
}

} // namespace compat
