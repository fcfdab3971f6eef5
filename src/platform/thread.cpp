#include "platform/thread.h"

#include "platform/thread_system.h"

#include <chrono>
#include <cstdint>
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
    system_lock lock;
    system_condition wake;        // woken, under `lock`, when routine or ending is set
    thread_routine routine;       // the routine to run, set by thread_start; none while parked
    void* arg;
    bool ending;                  // set by thread_end_parked, which then owns the record
    std::uintptr_t self;          // thread_system_self() of the thread, set when it parks
};

// The parked list's lock, made ready at its first use.
system_lock* list_lock()
{
    static system_lock* ready = [] {
        static system_lock lock;
        system_lock_init(&lock);
        return &lock;
    }();
    return ready;
}
parked_thread* newest_parked = nullptr;
int parked_count = 0; // records in the list
int busy_count = 0;   // threads handed a routine that have not parked since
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
    parked_count--;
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
    parked_count++;
    busy_count--;
}

// A new record with its lock and wake ready, or nullptr.
parked_thread* new_record()
{
    auto* t = new (std::nothrow) parked_thread;
    if (t == nullptr)
        return nullptr;
    system_lock_init(&t->lock);
    system_condition_init(&t->wake);
    return t;
}

void free_record(parked_thread* t)
{
    system_condition_end(&t->wake);
    system_lock_end(&t->lock);
    delete t;
}

// Waits in the list for a routine: true when one came (or the thread is to end: self->ending), false
// when the park time ran out and the thread has left the list. Called with the thread's own lock held.
bool park(parked_thread* self)
{
    system_lock_take(list_lock());
    push(self);
    system_lock_give(list_lock());
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(thread_park_ms);
    while (self->routine == nullptr && !self->ending) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() > 0 && system_condition_wait(&self->wake, &self->lock, static_cast<int>(left.count())))
            continue;
        if (std::chrono::steady_clock::now() < give_up)
            continue;
        system_lock_take(list_lock());
        bool taken = !self->listed;
        if (!taken) {
            unlink(self);
            threads_ended++;
        }
        system_lock_give(list_lock());
        if (!taken)
            return false;
        // Taken from the list as the time ran out: the routine (or the end) is on its way.
        while (self->routine == nullptr && !self->ending)
            system_condition_wait(&self->wake, &self->lock, -1);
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
        system_lock_take(&self->lock);
        self->routine = nullptr;
        self->arg = nullptr;
        self->ending = false;
        self->self = thread_system_self();
        bool parked = park(self);
        bool ending = self->ending;
        system_lock_give(&self->lock);
        if (!parked)
            break;
        // The record is thread_end_parked's now, and it waits for this thread to end.
        if (ending)
            return thread_result{};
    }
    free_record(self);
    thread_system_let_go();
    system_release_stack_below();
    return thread_result{};
}
} // namespace

int thread_start(thread_routine routine, void* arg)
{
    system_lock_take(list_lock());
    parked_thread* t = newest_parked;
    if (t != nullptr)
        unlink(t);
    busy_count++;
    system_lock_give(list_lock());
    if (t != nullptr) {
        system_lock_take(&t->lock);
        t->routine = routine;
        t->arg = arg;
        // Woken under the thread's lock: it frees its record when it ends, and it cannot leave
        // its wait, run the routine and end before the lock is let go.
        system_condition_wake(&t->wake);
        system_lock_give(&t->lock);
        return 0;
    }
    parked_thread* fresh = new_record();
    if (fresh != nullptr) {
        fresh->listed = false;
        fresh->routine = routine;
        fresh->arg = arg;
        if (thread_start_system(run_parking, fresh) == 0)
            return 0;
        free_record(fresh);
    }
    system_lock_take(list_lock());
    busy_count--;
    system_lock_give(list_lock());
    return -1;
}

void thread_end_parked()
{
    // The whole list is taken at once and kept through the records' own links, which nobody
    // changes once the records are out of the list.
    system_lock_take(list_lock());
    parked_thread* woken = newest_parked;
    newest_parked = nullptr;
    parked_count = 0;
    for (parked_thread* t = woken; t != nullptr; t = t->older)
        t->listed = false;
    system_lock_give(list_lock());
    for (parked_thread* t = woken; t != nullptr; t = t->older) {
        system_lock_take(&t->lock);
        // Taken while the thread still waits, so that it cannot have ended and been replaced.
        t->self = thread_system_hold(t->self);
        t->ending = true;
        system_condition_wake(&t->wake);
        system_lock_give(&t->lock);
    }
    // Each is waited for, so that no thread is still ending while the process itself ends. A thread
    // that could not be waited for may still be in its wait: its record is left to it.
    while (woken != nullptr) {
        parked_thread* next = woken->older;
        if (thread_system_wait_end(woken->self, end_wait_ms))
            free_record(woken);
        woken = next;
    }
}

int thread_parked_count()
{
    system_lock_take(list_lock());
    int count = parked_count;
    system_lock_give(list_lock());
    return count;
}

int thread_busy_count()
{
    system_lock_take(list_lock());
    int count = busy_count;
    system_lock_give(list_lock());
    return count;
}

void thread_release_ended()
{
    system_lock_take(list_lock());
    long ended = threads_ended;
    // Only once none has ended since the last look: a thread that has just left may still be in the
    // C library's end of a thread, holding blocks that would keep their pages in place.
    bool release = ended == ended_at_last_look && ended != ended_at_last_release;
    ended_at_last_look = ended;
    if (release)
        ended_at_last_release = ended;
    system_lock_give(list_lock());
    if (release)
        system_release_free_memory();
}
