#include "net/closer.h"

#include "net/drain_book.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {
// A connection handed to the closer and not yet in its book.
struct handed {
    connection* conn;
    handed* next;
};

// The hand-over from the connections' threads: the lock guards these two alone, and no system call
// is made while it is held.
program_lock handover_lock;
handed* handed_first = nullptr;
handed* handed_last = nullptr;

// Set once the closer runs; never taken back.
std::atomic<socket_set*> closing_set{nullptr};

// The closer thread's own: its book, whose slot numbers are the tags of the set.
drain_book book;

void* tag_of(int slot) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot)); }
int slot_of(void* tag) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(tag)); }

void close_and_free(connection* conn)
{
    sock_close(conn->sock);
    std::free(conn);
}

// Takes a slot's connection out of the book and the set, closes it and frees it.
void finish(socket_set* set, int slot)
{
    auto* conn = static_cast<connection*>(drain_book_item(&book, slot));
    drain_book_remove(&book, slot);
    sock_set_remove(set, conn->sock);
    close_and_free(conn);
}

// Moves what was handed over into the book and the set.
void take_handed(socket_set* set, std::int64_t now)
{
    system_lock_take(&handover_lock.lock);
    handed* h = handed_first;
    handed_first = handed_last = nullptr;
    system_lock_give(&handover_lock.lock);
    while (h != nullptr) {
        handed* next = h->next;
        connection* conn = h->conn;
        std::free(h);
        int slot = drain_book_add(&book, conn, now);
        // Without room in the book the connection is closed at once, the one thing left to do. A
        // socket the set cannot take stays in the book unread and is let go by its quiet bound.
        if (slot < 0)
            close_and_free(conn);
        else
            sock_set_add(set, conn->sock, tag_of(slot));
        h = next;
    }
}

// Reads what has come on a ready connection; finishes it at the peer's close or on a failure.
void drain_ready(socket_set* set, int slot, std::int64_t now)
{
    auto* conn = static_cast<connection*>(drain_book_item(&book, slot));
    if (conn == nullptr)
        return;
    int n = sock_recv_now(conn->sock, conn->recv_buf, static_cast<int>(sizeof conn->recv_buf));
    if (n == sock_recv_nothing_yet)
        return;
    if (n <= 0) {
        finish(set, slot);
        return;
    }
    drain_book_heard(&book, slot, now);
}

void closer_thread(void* arg)
{
    auto* set = static_cast<socket_set*>(arg);
    constexpr int batch = 64;
    void* ready[batch];
    int wait_ms = -1;
    for (;;) {
        // The wait takes the wake of a hand-over before the hand-over list is read, so that one
        // made after the read wakes the next wait.
        int n = sock_set_wait(set, wait_ms, ready, batch);
        std::int64_t now = clock_monotonic_ms();
        take_handed(set, now);
        for (int i = 0; i < n; i++)
            drain_ready(set, slot_of(ready[i]), now);
        int slot;
        while ((slot = drain_book_due(&book, now, &wait_ms)) >= 0)
            finish(set, slot);
        if (n < 0)
            thread_sleep_ms(10); // a wait that keeps failing must not spin
    }
}

// Reads and drops what the peer still sends, on the calling thread, until the close's bounds.
void drain_here(connection* conn)
{
    std::int64_t since = clock_monotonic_ms();
    std::int64_t heard = since;
    for (;;) {
        int left = drain_time_left(since, heard, clock_monotonic_ms());
        if (left == 0 || sock_wait_readable(conn->sock, left) != sock_wait_ready)
            break;
        if (sock_recv(conn->sock, conn->recv_buf, static_cast<int>(sizeof conn->recv_buf)) <= 0)
            break;
        heard = clock_monotonic_ms();
    }
}
} // namespace

int closer_start()
{
    if (closing_set.load(std::memory_order_acquire) != nullptr)
        return 0;
    socket_set* set = sock_set_open();
    if (set == nullptr)
        return -1;
    drain_book_init(&book);
    if (thread_start(closer_thread, set) != 0) {
        sock_set_close(set);
        return -1;
    }
    closing_set.store(set, std::memory_order_release);
    return 0;
}

void closer_close(connection* conn)
{
    socket_set* set = closing_set.load(std::memory_order_acquire);
    auto* h = set != nullptr ? static_cast<handed*>(std::malloc(sizeof(handed))) : nullptr;
    if (h == nullptr) {
        drain_here(conn);
        close_and_free(conn);
        return;
    }
    h->conn = conn;
    h->next = nullptr;
    system_lock_take(&handover_lock.lock);
    bool was_empty = handed_first == nullptr;
    if (handed_last != nullptr)
        handed_last->next = h;
    else
        handed_first = h;
    handed_last = h;
    system_lock_give(&handover_lock.lock);
    // A list that was not empty has its wake on the way already.
    if (was_empty)
        sock_set_wake(set);
}
