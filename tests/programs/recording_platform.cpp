// A stand-in for the platform's lock operations that does no locking at all:
// it writes one line per call to descriptor 3 (when it is open), naming the
// lock as "&resourceLock" when it is the program's lock, and its creation
// returns the value in RECORDED_CREATE_RESULT (0 when unset), so that the
// program's handling of any creation result can be watched from outside.

#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "lock_lifecycle.h"

namespace {

void record(const char *line)
{
    size_t length = 0;
    while (line[length] != '\0')
        ++length;
    if (::write(3, line, length) < 0) {
        // descriptor 3 is not open: the caller does not want the record
    }
}

const char *lock_name(LPCRITICAL_SECTION cs)
{
    return cs == &resourceLock ? "&resourceLock" : "another lock";
}

void record_call(const char *operation, LPCRITICAL_SECTION cs)
{
    char line[128];
    (void)std::snprintf(line, sizeof line, "%s(%s)\n", operation, lock_name(cs));
    record(line);
}

BOOL configured_create_result()
{
    const char *text = std::getenv("RECORDED_CREATE_RESULT");
    return text == nullptr ? FALSE : static_cast<BOOL>(std::strtol(text, nullptr, 10));
}

} // namespace

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount)
{
    char line[128];
    (void)std::snprintf(line, sizeof line,
                        "InitializeCriticalSectionAndSpinCount(%s, 0x%08" PRIX32 ")\n",
                        lock_name(cs), dwSpinCount);
    record(line);
    return configured_create_result();
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    record_call("EnterCriticalSection", cs);
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    record_call("LeaveCriticalSection", cs);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    record_call("DeleteCriticalSection", cs);
}
