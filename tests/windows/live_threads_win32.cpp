#include "../unit/live_threads.h"

#include <windows.h>
#include <tlhelp32.h>

int live_threads()
{
    // A snapshot of the system's threads (which Wine keeps as well), this process's counted.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == self)
            count++;
    CloseHandle(snap);
    return count;
}
