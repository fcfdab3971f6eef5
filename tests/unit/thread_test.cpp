// Threads started by thread_start: each runs once, on a stack of its own that is deep enough, and a
// stack is handed to a new thread only after the thread before it has ended.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>

namespace {
constexpr int wave_size = 48;
// Deeper than the deepest request path by a wide margin.
constexpr std::size_t deep_frame = 128 * 1024;

struct wave {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> release{0};
    std::atomic<int> clashes{0};
    std::atomic<std::uintptr_t> frames[wave_size];
};

struct task {
    wave* w;
    int index;
};

task tasks[2][wave_size];

// Waits at most about 10 s for `counter` to reach `value`.
bool wait_for(const std::atomic<int>& counter, int value)
{
    for (int i = 0; i < 10000 && counter.load() < value; i++)
        thread_sleep_ms(1);
    return counter.load() >= value;
}

// Fills a deep frame with its own index, waits until the whole wave runs at once, then checks that
// no other thread has written into it.
thread_result hold_pattern(void* arg)
{
    auto* t = static_cast<task*>(arg);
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
    return thread_result{};
}

void run_wave(wave* w, task* row)
{
    for (int i = 0; i < wave_size; i++) {
        row[i] = task{w, i};
        ASSERT_EQ(thread_start(hold_pattern, &row[i]), 0) << "thread " << i;
    }
    ASSERT_TRUE(wait_for(w->started, wave_size)) << "every thread of the wave runs at once";
    w->release.store(1);
    ASSERT_TRUE(wait_for(w->finished, wave_size));
    EXPECT_EQ(w->clashes.load(), 0) << "no two running threads share a stack";
}
} // namespace

TEST(thread_start, runs_every_thread_once_on_a_deep_stack_and_reuses_ended_ones)
{
    static wave first;
    static wave second;
    run_wave(&first, tasks[0]);
    // The first wave's threads have returned; give them a moment to end before the next starts.
    thread_sleep_ms(200);
    run_wave(&second, tasks[1]);

    std::set<std::uintptr_t> first_frames;
    std::set<std::uintptr_t> second_frames;
    for (int i = 0; i < wave_size; i++) {
        first_frames.insert(first.frames[i].load());
        second_frames.insert(second.frames[i].load());
    }
    EXPECT_EQ(first_frames.size(), static_cast<std::size_t>(wave_size)) << "threads running together have stacks of their own";
    EXPECT_EQ(second_frames.size(), static_cast<std::size_t>(wave_size));
#if !defined(_WIN32)
    int reused = 0;
    for (std::uintptr_t frame : second_frames)
        reused += first_frames.count(frame) ? 1 : 0;
    EXPECT_GT(reused, 0) << "stacks of threads that have ended are used again";
#endif
}
