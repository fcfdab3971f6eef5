// The system's own threads, beneath the parking of platform/thread.cpp.
#pragma once
#include "platform/lock.h"
#include "platform/thread.h"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
using thread_result = unsigned long; // the DWORD a Windows thread routine returns
#else
using thread_result = void*;
#endif
// What the system's thread calls run.
using system_routine = thread_result (*)(void* arg);

// Starts a new thread running routine(arg), on a stack deep enough for any request and with no stop
// signal delivered to it: 0, or -1 when none could be started. It ends either by letting itself go
// (thread_system_let_go) or while another thread waits for it (thread_system_wait_end).
int thread_start_system(system_routine routine, void* arg);

// The calling thread, as thread_system_hold takes it.
std::uintptr_t thread_system_self();

// What thread_system_wait_end needs to wait for the thread `self`, which must still be running.
std::uintptr_t thread_system_hold(std::uintptr_t self);

// Waits at most wait_ms for the held thread to have ended: true once it has; either way the hold
// is let go.
bool thread_system_wait_end(std::uintptr_t held, int wait_ms);

// Lets the calling thread end without anybody waiting for it.
void thread_system_let_go();

// Gives back to the system the pages of the calling thread's stack below the caller's frame; for a
// thread about to end, whose stack the system may keep for the next thread.
void system_release_stack_below();

// Gives the memory that the C library's heaps hold free back to the system, as far as it can.
void system_release_free_memory();
