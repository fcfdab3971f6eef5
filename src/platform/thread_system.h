// The system's own start of a thread, beneath the parking of platform/thread.cpp.
#pragma once
#include "platform/thread.h"

// Starts a new thread running routine(arg) that nobody waits for, on a stack deep enough for any
// request and with no stop signal delivered to it: 0, or -1 when none could be started.
int thread_start_system(thread_routine routine, void* arg);

// Gives back to the system the pages of the calling thread's stack below the caller's frame; for a
// thread about to end, whose stack the system may keep for the next thread.
void system_release_stack_below();

// Gives the memory that the C library's heaps hold free back to the system, as far as it can.
void system_release_free_memory();
