// What the test process may run on.
#pragma once

#include <sched.h>

#include <fstream>
#include <string>

#include <unistd.h>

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

// How much time the machine's processors, all together, have lost to other
// machines on the same host since boot, in nanoseconds (the "steal" of
// /proc/stat); 0 where the kernel does not say. Under a hypervisor whose
// host is busy, threads lose their processors for moments without waiting
// on any run queue of this machine's.
inline long long stolen_ns()
{
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long long fields[8] = {};
    stat >> cpu;
    for (long long &field : fields)
        stat >> field;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (!stat || cpu != "cpu" || ticks_per_second <= 0)
        return 0;
    return fields[7] * (1000000000LL / ticks_per_second);
}

} // namespace test_support
