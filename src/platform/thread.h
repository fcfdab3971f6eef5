// Threads: threads started on a routine and left to run by themselves, and sleeping.
#pragma once

#if defined(_WIN32)
using thread_result = unsigned long; // the DWORD a Windows thread routine returns
#else
using thread_result = void*;
#endif
using thread_routine = thread_result (*)(void* arg);

// Starts a thread running routine(arg) that nobody waits for: 0, or -1 when none could be started.
int thread_start(thread_routine routine, void* arg);

// Suspends the calling thread for about `ms` milliseconds.
void thread_sleep_ms(int ms);
