// Threads started by thread_start: each runs at once, on a stack of its own that is deep enough; a
// thread whose routine has returned is parked and takes the next routine, ends once it has stayed
// parked for thread_park_ms, and ends at once when the parked threads are told to, which waits
// until they have.
#include "live_threads.h"
#include "platform/thread.h"
#include "platform/thread_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {
constexpr int wave_size = 48;
// Deeper than the deepest request path by a wide margin.
constexpr std::size_t deep_frame = 128 * 1024;

// How many routines have run on the calling thread; a new thread starts at 0.
thread_local int runs_on_this_thread = 0;

// Waits at most about `ms` for `done` to hold; whether it did.
template <typename Done>
bool wait_until(Done done, int ms)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return done();
        thread_sleep_ms(5);
    }
    return true;
}

// Waits (up to 30 s) until `count` threads are parked; whether they were.
bool wait_parked(int count)
{
    return wait_until([&] { return thread_parked_count() == count; }, 30000);
}

// Milliseconds since `since`.
long long ms_since(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

struct wave {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> release{0};
    std::atomic<int> clashes{0};
    std::atomic<std::uintptr_t> frames[2 * wave_size];
    std::atomic<int> runs[2 * wave_size];
};

// Sets every count and sighting of a wave back to nothing, so that a run repeated in the same
// process (--gtest_repeat) starts as the first did.
void clear(wave* w)
{
    w->started.store(0);
    w->finished.store(0);
    w->release.store(0);
    w->clashes.store(0);
    for (int i = 0; i < 2 * wave_size; i++) {
        w->frames[i].store(0);
        w->runs[i].store(0);
    }
}

struct task {
    wave* w;
    int index;
};

task tasks[2][2 * wave_size];

// Fills a deep frame with its own index, waits until the whole wave runs at once, then checks that
// no other thread has written into it.
void hold_pattern(void* arg)
{
    auto* t = static_cast<task*>(arg);
    t->w->runs[t->index].store(++runs_on_this_thread);
    volatile unsigned char frame[deep_frame];
    unsigned char mark = static_cast<unsigned char>(t->index + 1);
    for (std::size_t i = 0; i < deep_frame; i += 64)
        frame[i] = mark;
    t->w->frames[t->index].store(reinterpret_cast<std::uintptr_t>(&frame[0]));
    t->w->started.fetch_add(1);
    for (int i = 0; i < 10000 && t->w->release.load() == 0; i++)
        thread_sleep_ms(1);
    for (std::size_t i = 0; i < deep_frame; i += 64)
        if (frame[i] != mark) {
            t->w->clashes.fetch_add(1);
            break;
        }
    t->w->finished.fetch_add(1);
}

// Starts `size` routines that each wait until all of them run: a routine that waited for another
// to end would keep the wave from ever being whole.
void run_wave(wave* w, task* row, int size)
{
    for (int i = 0; i < size; i++) {
        row[i] = task{w, i};
        ASSERT_EQ(thread_start(hold_pattern, &row[i]), 0) << "thread " << i;
    }
    ASSERT_TRUE(wait_until([&] { return w->started.load() == size; }, 10000)) << "every routine of the wave runs at once";
    w->release.store(1);
    ASSERT_TRUE(wait_until([&] { return w->finished.load() == size; }, 10000));
    EXPECT_EQ(w->clashes.load(), 0) << "no two running threads share a stack";
}

// What one routine saw of the thread it ran on.
struct sighting {
    std::atomic<int> runs{0};  // runs_on_this_thread after this routine's run
    std::atomic<int> hold{0};  // the routine returns once this is cleared
};

void note_thread(void* arg)
{
    auto* s = static_cast<sighting*>(arg);
    int runs = ++runs_on_this_thread;
    for (int i = 0; i < 10000 && s->hold.load() != 0; i++)
        thread_sleep_ms(1);
    s->runs.store(runs);
}

// Runs one routine and waits until it has returned: the runs it counted on its thread.
int run_one()
{
    static sighting slots[64];
    static int next = 0;
    sighting* s = &slots[next++ % 64];
    s->runs.store(0);
    s->hold.store(0);
    if (thread_start(note_thread, s) != 0)
        return -1;
    if (!wait_until([&] { return s->runs.load() != 0; }, 10000))
        return -1;
    return s->runs.load();
}

// Starts `count` routines that hold their threads until `release` is cleared, so that each has a
// thread of its own, then lets them all return; whether every one ran.
bool park_threads(sighting* slots, int count)
{
    for (int i = 0; i < count; i++) {
        slots[i].runs.store(0);
        slots[i].hold.store(1);
        if (thread_start(note_thread, &slots[i]) != 0)
            return false;
    }
    for (int i = 0; i < count; i++)
        slots[i].hold.store(0);
    return wait_until([&] {
        for (int i = 0; i < count; i++)
            if (slots[i].runs.load() == 0)
                return false;
        return true;
    }, 10000);
}

// The threads of the process once no thread is parked and the count holds still. One routine runs
// first, so that what a runtime starts beside the first thread of its own is counted too; the
// parked threads are told to end again at every look, as a routine's thread parks a moment after
// the routine has returned.
int threads_at_rest()
{
    run_one();
    int last = -2;
    for (int i = 0; i < 100; i++) {
        thread_end_parked();
        thread_sleep_ms(50);
        int now = live_threads();
        if (now == last)
            return now;
        last = now;
    }
    return last;
}
} // namespace

TEST(thread_start, runs_every_thread_once_on_a_deep_stack_and_hands_new_routines_to_parked_threads)
{
    static wave first;
    static wave second;
    clear(&first);
    clear(&second);
    threads_at_rest();
    run_wave(&first, tasks[0], wave_size);
    // The first wave's routines have returned; their threads park a moment later.
    ASSERT_TRUE(wait_parked(wave_size)) << "parked: " << thread_parked_count();
    // Twice as many as are parked: the parked threads take half, new threads the other half, and
    // all run at once.
    run_wave(&second, tasks[1], 2 * wave_size);

    std::set<std::uintptr_t> first_frames;
    std::set<std::uintptr_t> second_frames;
    int on_parked = 0;
    for (int i = 0; i < wave_size; i++)
        first_frames.insert(first.frames[i].load());
    for (int i = 0; i < 2 * wave_size; i++) {
        second_frames.insert(second.frames[i].load());
        on_parked += second.runs[i].load() == 2 ? 1 : 0;
    }
    EXPECT_EQ(first_frames.size(), static_cast<std::size_t>(wave_size)) << "threads running together have stacks of their own";
    EXPECT_EQ(second_frames.size(), static_cast<std::size_t>(2 * wave_size));
    EXPECT_EQ(on_parked, wave_size) << "each parked thread took one routine of the second wave";
    int reused = 0;
    for (std::uintptr_t frame : second_frames)
        reused += first_frames.count(frame) ? 1 : 0;
    EXPECT_EQ(reused, wave_size) << "the parked threads ran on the stacks they had";
    threads_at_rest();
}

TEST(thread_start, a_parked_thread_takes_the_next_routine)
{
    threads_at_rest();
    EXPECT_EQ(thread_parked_count(), 0);
    EXPECT_EQ(run_one(), 1) << "with no thread parked, a routine runs on a new thread";
    // The thread that ran it parks once the routine has returned.
    ASSERT_TRUE(wait_parked(1)) << "parked: " << thread_parked_count();
    EXPECT_EQ(run_one(), 2) << "the next routine runs on the parked thread";
    ASSERT_TRUE(wait_parked(1)) << "parked: " << thread_parked_count();
    EXPECT_EQ(run_one(), 3);
    threads_at_rest();
}

TEST(thread_start, the_counts_of_busy_and_parked_threads_follow_the_routines)
{
    constexpr int count = 4;
    static sighting slots[count];
    threads_at_rest();
    const int busy = thread_busy_count();
    EXPECT_EQ(thread_parked_count(), 0);
    for (int i = 0; i < count; i++) {
        slots[i].runs.store(0);
        slots[i].hold.store(1);
        ASSERT_EQ(thread_start(note_thread, &slots[i]), 0);
    }
    EXPECT_EQ(thread_busy_count(), busy + count) << "a routine counts as busy from its start";
    EXPECT_EQ(thread_parked_count(), 0);
    for (int i = 0; i < count; i++)
        slots[i].hold.store(0);
    ASSERT_TRUE(wait_parked(count)) << "parked: " << thread_parked_count();
    EXPECT_EQ(thread_busy_count(), busy) << "a thread that has parked is no longer busy";
    slots[0].runs.store(0);
    slots[0].hold.store(1);
    ASSERT_EQ(thread_start(note_thread, &slots[0]), 0);
    EXPECT_EQ(thread_parked_count(), count - 1) << "a parked thread took the routine";
    EXPECT_EQ(thread_busy_count(), busy + 1);
    slots[0].hold.store(0);
    ASSERT_TRUE(wait_parked(count)) << "parked: " << thread_parked_count();
    thread_end_parked();
    EXPECT_EQ(thread_parked_count(), 0) << "the parked threads have ended";
    EXPECT_EQ(thread_busy_count(), busy);
    threads_at_rest();
}

TEST(thread_start, a_thread_parked_for_the_park_time_ends)
{
    constexpr int count = 8;
    static sighting slots[count];
    int rest = threads_at_rest();
    ASSERT_GT(rest, 0) << "the threads of the process can be counted";
    auto parked_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(park_threads(slots, count));
    EXPECT_EQ(live_threads(), rest + count) << "threads whose routine has returned are parked, not ended";
    ASSERT_TRUE(wait_parked(count)) << "parked: " << thread_parked_count();
    thread_sleep_ms(thread_park_ms / 2);
    int halfway = live_threads();
    // None can end before its park time, which began after parked_since: a look that a loaded
    // machine delayed beyond it tells nothing.
    if (ms_since(parked_since) < thread_park_ms) {
        EXPECT_EQ(halfway, rest + count) << "within the park time the parked threads stay";
    }
    EXPECT_TRUE(wait_until([&] { return live_threads() <= rest; }, thread_park_ms + 3000))
        << "after the park time every parked thread has ended; threads: " << live_threads();
    EXPECT_GE(ms_since(parked_since), thread_park_ms - 200) << "none ended before its park time";
    EXPECT_EQ(run_one(), 1) << "no thread is parked any more: a new one runs the next routine";
    threads_at_rest();
}

TEST(thread_start, ending_the_parked_threads_wakes_them_at_once)
{
    constexpr int count = 16;
    static sighting slots[count];
    int rest = threads_at_rest();
    ASSERT_GT(rest, 0) << "the threads of the process can be counted";
    auto parked_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(park_threads(slots, count));
    ASSERT_TRUE(wait_parked(count)) << "parked: " << thread_parked_count();
    EXPECT_EQ(live_threads(), rest + count);
    thread_end_parked();
    long long ended_after = ms_since(parked_since);
    // A thread that was waited for has left the system's list of the process's threads a moment
    // later: the wait ends when the system clears the thread's id, before it takes the thread out.
    EXPECT_TRUE(wait_until([&] { return live_threads() <= rest; }, 10000))
        << "every parked thread has ended: " << live_threads() << " threads, " << rest << " at rest";
    EXPECT_EQ(thread_parked_count(), 0);
    // Left alone, none could have ended before its park time, which began after parked_since.
    EXPECT_LT(ended_after, thread_park_ms) << "they end at once, not when their park time is up";
    EXPECT_EQ(run_one(), 1) << "no thread is parked any more: a new one runs the next routine";
    ASSERT_TRUE(wait_parked(1)) << "parked: " << thread_parked_count();
    EXPECT_EQ(run_one(), 2) << "threads whose routine returns later park as before";
    threads_at_rest();
}

TEST(thread_start, a_routine_never_waits_for_a_busy_thread)
{
    // Routines that hold their threads: each next one must get a thread of its own at once, parked
    // or new, never a place behind a busy one.
    constexpr int count = 32;
    static sighting slots[count];
    threads_at_rest();
    ASSERT_TRUE(park_threads(slots, count / 2));
    ASSERT_TRUE(wait_parked(count / 2)) << "parked: " << thread_parked_count();
    static std::atomic<int> running{0};
    struct holder {
        static void run(void* arg)
        {
            auto* s = static_cast<sighting*>(arg);
            running.fetch_add(1);
            for (int i = 0; i < 10000 && s->hold.load() != 0; i++)
                thread_sleep_ms(1);
            s->runs.store(1);
            running.fetch_sub(1);
        }
    };
    for (int i = 0; i < count; i++) {
        slots[i].runs.store(0);
        slots[i].hold.store(1);
        ASSERT_EQ(thread_start(holder::run, &slots[i]), 0);
        EXPECT_TRUE(wait_until([&] { return running.load() == i + 1; }, 5000))
            << "routine " << i << " runs while the " << i << " before it still hold their threads";
    }
    for (int i = 0; i < count; i++)
        slots[i].hold.store(0);
    EXPECT_TRUE(wait_until([&] { return running.load() == 0; }, 10000));
    threads_at_rest();
}

TEST(thread_start, routines_handed_over_as_the_park_time_runs_out_all_run)
{
    // Parked threads reach the end of their park time while routines come faster than they end:
    // each routine runs, whether a parked thread took it as it was about to leave or a new thread
    // did. The waves start a little before, at and a little after the end of the park time.
    constexpr int parked = 128;
    static sighting slots[parked];
    static sighting late[parked];
    for (int offset_ms : {-2, -1, 0, 1}) {
        SCOPED_TRACE(offset_ms);
        threads_at_rest();
        ASSERT_TRUE(park_threads(slots, parked));
        thread_sleep_ms(thread_park_ms + offset_ms);
        for (int i = 0; i < parked; i++) {
            late[i].runs.store(0);
            late[i].hold.store(0);
            ASSERT_EQ(thread_start(note_thread, &late[i]), 0) << "routine " << i;
        }
        EXPECT_TRUE(wait_until([&] {
            for (int i = 0; i < parked; i++)
                if (late[i].runs.load() == 0)
                    return false;
            return true;
        }, 10000)) << "every routine ran";
    }
    threads_at_rest();
}

// The system's lock and condition beneath the parking: a wait without a wake runs out its time, and
// a wake from another thread ends it.
TEST(system_condition, a_wait_ends_at_its_time_or_at_a_wake)
{
    static system_lock lock;
    static system_condition cond;
    system_lock_init(&lock);
    system_condition_init(&cond);

    system_lock_take(&lock);
    auto start = std::chrono::steady_clock::now();
    bool woken = true;
    // A wake that comes for nothing may end a wait early; one that runs out its time says so.
    for (int i = 0; i < 100 && woken; i++)
        woken = system_condition_wait(&cond, &lock, 100);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(woken) << "nobody woke it";
    EXPECT_GE(took.count(), 90);
    system_lock_give(&lock);

    static std::atomic<int> stage{0};
    struct waker {
        static void run(void*)
        {
            system_lock_take(&lock);
            stage.store(1);
            system_condition_wake(&cond);
            system_lock_give(&lock);
        }
    };
    system_lock_take(&lock);
    ASSERT_EQ(thread_start(waker::run, nullptr), 0);
    start = std::chrono::steady_clock::now();
    // The waker cannot set the stage before this thread waits: it needs the lock first.
    for (int i = 0; i < 100 && stage.load() == 0; i++)
        system_condition_wait(&cond, &lock, 10000);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(stage.load(), 1);
    EXPECT_LT(took.count(), 5000) << "the wake ended the wait";
    system_lock_give(&lock);
    system_condition_end(&cond);
    system_lock_end(&lock);
}
