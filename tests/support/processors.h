// What the test process may run on.
#pragma once

#include <sched.h>

#include <fstream>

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

// How long the calling thread has spent runnable but waiting for a
// processor, in nanoseconds, since it began (the kernel's schedstat); 0
// where the kernel does not say. It stays still while the machine's other
// programs leave this process the processors it asks for, and grows when
// they take them: then threads that wait for a lock wait for the scheduler
// too, whatever the lock does.
inline long long run_queue_wait_ns()
{
    std::ifstream schedstat("/proc/thread-self/schedstat");
    long long on_processor = 0;
    long long waiting = 0;
    if (!(schedstat >> on_processor >> waiting))
        return 0;
    return waiting;
}

} // namespace test_support
