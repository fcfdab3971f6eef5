#include "platform/thread.h"

#include "platform/thread_system.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

// A thread whose routine has returned parks: it puts its record at the head of the parked list and
// waits on the record's condition. thread_start takes the head (the thread parked last, whose stack
// is the warmest), gives it the routine and wakes it; a thread that nobody takes within
// thread_park_ms takes itself out of the list and ends, and the system gives its stack back. The
// list holds idle threads only, never connections: a routine that comes when none is parked gets a
// new thread at once, as it always did.
//
// Two kinds of lock: list_lock guards the list alone and is held for a few instructions, so that
// threads parking by the hundred do not queue on the one lock that every new connection needs; each
// record's own lock guards what is handed to its thread. A thread holds its own lock before it takes
// list_lock; the others never hold both.

namespace {
// How long thread_end_parked waits for one woken thread to have ended.
constexpr int end_wait_ms = 1000;

// A thread's own record, from its start to its end.
struct parked_thread {
    // Under list_lock:
    parked_thread* newer;         // neighbours in the parked list while listed
    parked_thread* older;
    bool listed;                  // in the parked list
    // Under `lock`, once the thread has parked:
    std::mutex lock;
    std::condition_variable wake; // notified, under `lock`, when routine or ending is set
    thread_routine routine;       // the routine to run, set by thread_start; none while parked
    void* arg;
    bool ending;                  // set by thread_end_parked, which then owns the record
    std::uintptr_t self;          // thread_system_self() of the thread, set when it parks
};

std::mutex list_lock;
parked_thread* newest_parked = nullptr;
// Threads that have left for good, and that count at the last two calls of thread_release_ended.
long threads_ended = 0;
long ended_at_last_look = 0;
long ended_at_last_release = 0;

// Takes a parked thread out of the list. Called with list_lock held.
void unlink(parked_thread* t)
{
    if (t->newer != nullptr)
        t->newer->older = t->older;
    else
        newest_parked = t->older;
    if (t->older != nullptr)
        t->older->newer = t->newer;
    t->newer = t->older = nullptr;
    t->listed = false;
}

// Puts a thread at the head of the list. Called with list_lock held.
void push(parked_thread* t)
{
    t->newer = nullptr;
    t->older = newest_parked;
    if (newest_parked != nullptr)
        newest_parked->newer = t;
    newest_parked = t;
    t->listed = true;
}

// Waits in the list for a routine: true when one came (or the thread is to end: self->ending), false
// when the park time ran out and the thread has left the list. Called with the thread's own lock held.
bool park(parked_thread* self, std::unique_lock<std::mutex>& own)
{
    {
        std::lock_guard<std::mutex> guard(list_lock);
        push(self);
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(thread_park_ms);
    while (self->routine == nullptr && !self->ending) {
        if (self->wake.wait_until(own, give_up) != std::cv_status::timeout)
            continue;
        bool taken;
        {
            std::lock_guard<std::mutex> guard(list_lock);
            taken = !self->listed;
            if (!taken) {
                unlink(self);
                threads_ended++;
            }
        }
        if (!taken)
            return false;
        // Taken from the list as the time ran out: the routine (or the end) is on its way.
        self->wake.wait(own, [self] { return self->routine != nullptr || self->ending; });
    }
    return true;
}

// Runs the routine it was started with, then each routine handed over while parked, and ends once
// none came in time or it is told to end. The record comes from thread_start and is freed here at
// the end (a free at the start would tie every new thread to a heap of the C library's own, idle or
// not), or by thread_end_parked once this thread has ended.
thread_result run_parking(void* arg)
{
    auto* self = static_cast<parked_thread*>(arg);
    for (;;) {
        self->routine(self->arg);
        std::unique_lock<std::mutex> own(self->lock);
        self->routine = nullptr;
        self->arg = nullptr;
        self->ending = false;
        self->self = thread_system_self();
        if (!park(self, own))
            break;
        // The record is thread_end_parked's now, and it waits for this thread to end.
        if (self->ending)
            return thread_result{};
    }
    delete self;
    thread_system_let_go();
    system_release_stack_below();
    return thread_result{};
}
} // namespace

int thread_start(thread_routine routine, void* arg)
{
    parked_thread* t = nullptr;
    {
        std::lock_guard<std::mutex> guard(list_lock);
        t = newest_parked;
        if (t != nullptr)
            unlink(t);
    }
    if (t != nullptr) {
        std::lock_guard<std::mutex> guard(t->lock);
        t->routine = routine;
        t->arg = arg;
        // Notified under the thread's lock: it frees its record when it ends, and it cannot leave
        // its wait, run the routine and end before the lock is let go.
        t->wake.notify_one();
        return 0;
    }
    auto* fresh = new (std::nothrow) parked_thread;
    if (fresh == nullptr)
        return -1;
    fresh->listed = false;
    fresh->routine = routine;
    fresh->arg = arg;
    if (thread_start_system(run_parking, fresh) != 0) {
        delete fresh;
        return -1;
    }
    return 0;
}

void thread_end_parked()
{
    // The whole list is taken at once and kept through the records' own links, which nobody
    // changes once the records are out of the list.
    parked_thread* woken = nullptr;
    {
        std::lock_guard<std::mutex> guard(list_lock);
        woken = newest_parked;
        newest_parked = nullptr;
        for (parked_thread* t = woken; t != nullptr; t = t->older)
            t->listed = false;
    }
    for (parked_thread* t = woken; t != nullptr; t = t->older) {
        std::lock_guard<std::mutex> guard(t->lock);
        // Taken while the thread still waits, so that it cannot have ended and been replaced.
        t->self = thread_system_hold(t->self);
        t->ending = true;
        t->wake.notify_one();
    }
    // Each is waited for, so that no thread is still ending while the process itself ends. A thread
    // that could not be waited for may still be in its wait: its record is left to it.
    while (woken != nullptr) {
        parked_thread* next = woken->older;
        if (thread_system_wait_end(woken->self, end_wait_ms))
            delete woken;
        woken = next;
    }
}

void thread_release_ended()
{
    long ended;
    bool release;
    {
        std::lock_guard<std::mutex> guard(list_lock);
        ended = threads_ended;
        // Only once none has ended since the last look: a thread that has just left may still be in
        // the C library's end of a thread, holding blocks that would keep their pages in place.
        release = ended == ended_at_last_look && ended != ended_at_last_release;
        ended_at_last_look = ended;
        if (release)
            ended_at_last_release = ended;
    }
    if (release)
        system_release_free_memory();
}
