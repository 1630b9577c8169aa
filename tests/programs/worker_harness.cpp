// Drives the program's worker routine under contention: creates resourceLock,
// starts THREADS threads that each run resourceWorker RUNS times, all
// released at once, waits for them, and deletes the lock. Every run lies
// between the creation and the deletion, as the routine requires.
//
// usage: worker-harness THREADS RUNS SPIN_COUNT
//
// The routine's wide output goes to this process's standard output; the
// caller reads it from there.

#include <windows.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "lock_lifecycle.h"

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 2;
    const long threads = std::strtol(argv[1], nullptr, 10);
    const long runs = std::strtol(argv[2], nullptr, 10);
    const auto spin_count = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0));
    if (threads < 1 || runs < 1)
        return 2;

    InitializeCriticalSectionAndSpinCount(&resourceLock, spin_count);
    {
        std::latch start(threads);
        std::vector<std::jthread> workers;
        for (long t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                start.arrive_and_wait();
                for (long r = 0; r < runs; ++r)
                    resourceWorker(nullptr);
            });
    }
    DeleteCriticalSection(&resourceLock);
    return 0;
}
