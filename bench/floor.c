/* The floor for a whole run of lock-lifecycle: a statically linked C program
 * that makes the same three wide formatted writes and nothing else. No run
 * of the program can cost less than this one does. */
#include <wchar.h>

int main(void)
{
    wprintf(L"Initializing the critical  section...\n");
    wprintf(L"InitializeCriticalSectionAndSpinCount() return value is %d\n", 1);
    wprintf(L"Deleting the critical  section...\n");
    return 0;
}
