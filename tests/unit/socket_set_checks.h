// What a socket set must do on every platform, checked over two connected pairs of sockets that
// each platform's tests open their own way: readiness by tag, the peer's close, the wake from
// another thread, and a socket taken out.
#pragma once
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

// A socket given to the set and the end its peer speaks through.
struct set_pair {
    socket_handle in_set;
    socket_handle peer;
};

// Runs every check; close_b_peer closes b's peer end cleanly.
inline void check_socket_set(set_pair a, set_pair b, const std::function<void()>& close_b_peer)
{
    // The closer's tags are slot numbers, so the first is the null pointer.
    void* const a_tag = nullptr;
    void* const b_tag = reinterpret_cast<void*>(static_cast<std::uintptr_t>(1));
    socket_set* set = sock_set_open();
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(sock_set_add(set, a.in_set, a_tag));
    ASSERT_TRUE(sock_set_add(set, b.in_set, b_tag));
    void* tags[4];
    char buf[16];

    std::int64_t start = clock_monotonic_ms();
    EXPECT_EQ(sock_set_wait(set, 100, tags, 4), 0) << "nothing is ready";
    EXPECT_GE(clock_monotonic_ms() - start, 80) << "the wait lasted its time";

    ASSERT_EQ(sock_send(a.peer, "x", 1), 1);
    ASSERT_EQ(sock_set_wait(set, 10000, tags, 4), 1) << "input on a";
    EXPECT_EQ(tags[0], a_tag);
    EXPECT_EQ(sock_recv_now(a.in_set, buf, sizeof buf), 1);
    EXPECT_EQ(sock_set_wait(set, 50, tags, 4), 0) << "what was read is no longer ready";

    // A wake from another thread ends a wait at once.
    std::atomic<bool> woken{false};
    std::thread waker([&] {
        thread_sleep_ms(200);
        woken.store(true);
        sock_set_wake(set);
    });
    start = clock_monotonic_ms();
    EXPECT_EQ(sock_set_wait(set, 20000, tags, 4), 0) << "a wake reports no socket";
    std::int64_t took = clock_monotonic_ms() - start;
    waker.join();
    EXPECT_TRUE(woken.load()) << "the wait ended before the wake";
    EXPECT_LT(took, 10000) << "the wake ended the wait";

    // Wakes given before a wait end that one wait; the next waits its time.
    for (int i = 0; i < 100; i++)
        sock_set_wake(set);
    start = clock_monotonic_ms();
    EXPECT_EQ(sock_set_wait(set, 20000, tags, 4), 0);
    EXPECT_LT(clock_monotonic_ms() - start, 10000) << "a wake given earlier ends the next wait";
    start = clock_monotonic_ms();
    EXPECT_EQ(sock_set_wait(set, 100, tags, 4), 0);
    EXPECT_GE(clock_monotonic_ms() - start, 80) << "the wakes were taken by one wait";

    close_b_peer();
    ASSERT_EQ(sock_set_wait(set, 10000, tags, 4), 1) << "b's peer closed";
    EXPECT_EQ(tags[0], b_tag);
    EXPECT_EQ(sock_recv_now(b.in_set, buf, sizeof buf), 0) << "the end of the stream";

    // Taken out, b is no longer reported, though its end of stream still waits; a still is.
    sock_set_remove(set, b.in_set);
    ASSERT_EQ(sock_send(a.peer, "y", 1), 1);
    ASSERT_EQ(sock_set_wait(set, 10000, tags, 4), 1);
    EXPECT_EQ(tags[0], a_tag);
    EXPECT_EQ(sock_recv_now(a.in_set, buf, sizeof buf), 1);
    EXPECT_EQ(sock_set_wait(set, 50, tags, 4), 0) << "nothing is reported for b";
    sock_set_close(set);
}
