// lock-lifecycle: creates the process-wide lock with a spin count, reports
// the result of the creation, and deletes the lock again, announcing each
// step on standard output.

#include "lock_lifecycle.h"

#include <wchar.h>

// Low part: the spin count, 1024, how long a contending thread spins before
// it blocks. High-order bit: allocate the lock's wait event at creation
// rather than on first contention.
const DWORD LOCK_SPIN_COUNT = 0x80000400;

CRITICAL_SECTION resourceLock;

DWORD WINAPI resourceWorker(LPVOID)
{
    wprintf(L"Entering the critical  section...\n");
    EnterCriticalSection(&resourceLock);
    wprintf(L"Accessing and using the shared resources...\n");
    wprintf(L"Leaving the critical  section...\n");
    LeaveCriticalSection(&resourceLock);
    return 0;
}

int wmain(int, wchar_t *[], wchar_t *[])
{
    wprintf(L"Initializing the critical  section...\n");
    const BOOL created = InitializeCriticalSectionAndSpinCount(&resourceLock, LOCK_SPIN_COUNT);
    wprintf(L"InitializeCriticalSectionAndSpinCount() return value is %d\n", created);

    wprintf(L"Deleting the critical  section...\n");
    DeleteCriticalSection(&resourceLock);
    return 0;
}
