// What the test process may run on.
#pragma once

#include <sched.h>

namespace test_support {

// Whether this process may run on one processor only (as under `taskset -c
// 0`), where the lock spins 0 times and a waiter cannot spin while the owner
// runs.
inline bool confined_to_one_processor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

} // namespace test_support
