#include "platform/thread.h"

#include <windows.h>

static_assert(sizeof(thread_result) == sizeof(DWORD), "a thread routine returns a DWORD");

int thread_start(thread_routine routine, void* arg)
{
    HANDLE thread = CreateThread(nullptr, 0, routine, arg, 0, nullptr);
    if (thread == nullptr)
        return -1;
    // Nobody waits for the thread: the handle is closed at once and the thread runs on by itself.
    CloseHandle(thread);
    return 0;
}

void thread_sleep_ms(int ms)
{
    Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms));
}
