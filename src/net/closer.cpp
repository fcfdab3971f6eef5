#include "net/closer.h"

#include "platform/clock.h"
#include "platform/thread.h"

#include <cstdlib>
#include <mutex>

namespace {
// The closing connections are kept in two lists through their records: by the time they came (for
// the bound on the whole wait) and by the time the peer last sent (for the bound on quiet). Each
// list's first record is the next to run out of time.
struct drain_list {
    connection* first;
    connection* last;
};

std::mutex closer_lock;
socket_set* closing_set = nullptr;
int closer_state = 0; // 0 not yet started, 1 running, -1 not to be had
drain_list incoming{nullptr, nullptr}; // handed over, not yet seen by the closer (arrival links)
// The closer thread's own lists: only it touches them.
drain_list by_arrival{nullptr, nullptr};
drain_list by_quiet{nullptr, nullptr};

void append(drain_list* list, connection* conn, drain_link drain_place::*link)
{
    drain_link& own = conn->drain.*link;
    own.prev = list->last;
    own.next = nullptr;
    if (list->last != nullptr)
        (list->last->drain.*link).next = conn;
    else
        list->first = conn;
    list->last = conn;
}

void unlink(drain_list* list, connection* conn, drain_link drain_place::*link)
{
    drain_link& own = conn->drain.*link;
    if (own.prev != nullptr)
        (own.prev->drain.*link).next = own.next;
    else
        list->first = own.next;
    if (own.next != nullptr)
        (own.next->drain.*link).prev = own.prev;
    else
        list->last = own.prev;
    own.prev = own.next = nullptr;
}

// Closes the socket and frees the record.
void finish(connection* conn)
{
    unlink(&by_arrival, conn, &drain_place::arrival);
    unlink(&by_quiet, conn, &drain_place::quiet);
    sock_close(conn->sock);
    std::free(conn);
}

// Reads what has come on a ready connection; finishes it at the peer's close, on a failure or when
// its whole time is up.
void drain_ready(connection* conn, std::int64_t now)
{
    int n = sock_recv_now(conn->sock, conn->recv_buf, static_cast<int>(sizeof conn->recv_buf));
    if (n == -2)
        return;
    if (n <= 0 || now - conn->drain.since_ms >= drain_total_ms) {
        finish(conn);
        return;
    }
    conn->drain.heard_ms = now;
    unlink(&by_quiet, conn, &drain_place::quiet);
    append(&by_quiet, conn, &drain_place::quiet);
}

// Finishes every connection whose time is up; returns the milliseconds until the next one's is.
int expire(std::int64_t now)
{
    while (by_arrival.first != nullptr && now - by_arrival.first->drain.since_ms >= drain_total_ms)
        finish(by_arrival.first);
    while (by_quiet.first != nullptr && now - by_quiet.first->drain.heard_ms >= drain_quiet_ms)
        finish(by_quiet.first);
    // With nothing to wait for, a new connection's quiet bound is the soonest that can come.
    std::int64_t wait = drain_quiet_ms;
    if (by_quiet.first != nullptr)
        wait = by_quiet.first->drain.heard_ms + drain_quiet_ms - now;
    if (by_arrival.first != nullptr && by_arrival.first->drain.since_ms + drain_total_ms - now < wait)
        wait = by_arrival.first->drain.since_ms + drain_total_ms - now;
    return wait < 0 ? 0 : static_cast<int>(wait);
}

thread_result closer_thread(void*)
{
    constexpr int batch = 64;
    void* ready[batch];
    int wait_ms = drain_quiet_ms;
    for (;;) {
        int n = sock_set_wait(closing_set, wait_ms, ready, batch);
        // Every connection that can be among the ready ones was handed over before this point.
        closer_lock.lock();
        connection* taken = incoming.first;
        incoming.first = incoming.last = nullptr;
        closer_lock.unlock();
        while (taken != nullptr) {
            connection* next = taken->drain.arrival.next;
            append(&by_arrival, taken, &drain_place::arrival);
            append(&by_quiet, taken, &drain_place::quiet);
            taken = next;
        }
        std::int64_t now = clock_monotonic_ms();
        for (int i = 0; i < n; i++)
            drain_ready(static_cast<connection*>(ready[i]), now);
        wait_ms = expire(now);
        if (n < 0)
            thread_sleep_ms(10); // a wait that keeps failing must not spin
    }
    return thread_result{};
}

// Starts the closer once; 0 when it runs. Called with closer_lock held.
int ensure_closer()
{
    if (closer_state == 0) {
        closing_set = sock_set_open();
        closer_state = closing_set != nullptr && thread_start(closer_thread, nullptr) == 0 ? 1 : -1;
    }
    return closer_state == 1 ? 0 : -1;
}
} // namespace

int closer_start()
{
    std::lock_guard<std::mutex> guard(closer_lock);
    return ensure_closer();
}

int closer_take(connection* conn)
{
    std::lock_guard<std::mutex> guard(closer_lock);
    if (ensure_closer() != 0)
        return -1;
    std::int64_t now = clock_monotonic_ms();
    conn->drain.since_ms = now;
    conn->drain.heard_ms = now;
    append(&incoming, conn, &drain_place::arrival);
    if (sock_set_add(closing_set, conn->sock, conn) != 0) {
        unlink(&incoming, conn, &drain_place::arrival);
        return -1;
    }
    return 0;
}
