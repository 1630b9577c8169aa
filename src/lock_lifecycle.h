// What the program shares with code that drives its pieces on their own:
// the process-wide lock and the worker routine that uses it.
#pragma once

#include <windows.h>

// The process-wide lock: zero-filled static storage, created and deleted by
// the entry routine.
extern CRITICAL_SECTION resourceLock;

// A thread routine that announces itself, enters resourceLock, uses the
// shared resources while it holds the lock, and leaves. It reads no argument
// and returns 0. It may only run while resourceLock is created.
DWORD WINAPI resourceWorker(LPVOID parameter);

// The wide-character console entry routine. Its arguments are not read; it
// always returns 0.
int wmain(int argc, wchar_t *argv[], wchar_t *envp[]);
