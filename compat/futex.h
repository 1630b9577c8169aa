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
// looks; returns at once otherwise. Also returns on a spurious wake-up or a
// signal, so callers re-check the word in a loop.
inline void futex_wait(uint32_t *word, uint32_t expected) noexcept
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes at most one thread sleeping on word.
inline void futex_wake_one(uint32_t *word) noexcept
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace compat
