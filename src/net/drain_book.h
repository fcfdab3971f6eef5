// The bounds of a clean close, and the closer's book of closing connections: which connection's wait
// is over at a time the caller gives. Pure: no system call, no lock, no clock of its own.
#pragma once
#include <cstdint>

// A closing connection is let go once its peer has sent nothing for drain_quiet_ms,
constexpr int drain_quiet_ms = 2000;
// or drain_total_ms after its close began, whatever the peer still sends.
constexpr int drain_total_ms = 10000;

// Milliseconds still to wait at now_ms for a close that began at since_ms and last heard from the
// peer at heard_ms; 0 once the wait is over.
int drain_time_left(std::int64_t since_ms, std::int64_t heard_ms, std::int64_t now_ms);

// Ends a list of slots, and marks a slot in no list.
constexpr std::uint32_t drain_no_slot = 0xFFFFFFFFu;
// The two orders the book keeps: by when the close began, and by when the peer last sent.
enum drain_order { by_arrival = 0, by_quiet = 1, drain_orders = 2 };

// One closing connection, linked into both orders by slot number.
struct drain_entry {
    void* item;                          // the caller's, never nullptr; nullptr while the slot is free
    std::int64_t since_ms;               // when the close began
    std::int64_t heard_ms;               // when the peer last sent, or since_ms
    std::uint32_t prev[drain_orders];
    std::uint32_t next[drain_orders];    // next[by_arrival] also chains the free slots
};

// The closing connections in both orders, so that each order's first is the next to run out of time.
struct drain_book {
    drain_entry* slots;
    std::uint32_t capacity;
    std::uint32_t free_first;            // first free slot, or drain_no_slot
    std::uint32_t first[drain_orders];
    std::uint32_t last[drain_orders];
};

// An empty book that holds no memory yet.
void drain_book_init(drain_book* book);

// Frees the book's memory; the book is then empty. The closer's book lives as long as the process and
// is never released; this stays for books that end before it (the tests', which the sanitizer build's
// leak check would otherwise report).
void drain_book_release(drain_book* book);

// Adds `item` (not nullptr), its close beginning at now_ms (taken as no earlier than the last one
// added): its slot, or -1 when no room can be had.
int drain_book_add(drain_book* book, void* item, std::int64_t now_ms);

// Notes that the peer of an occupied slot sent at now_ms, which restarts its quiet bound.
void drain_book_heard(drain_book* book, int slot, std::int64_t now_ms);

// The item of an occupied slot; nullptr for a free slot or a number outside the book.
void* drain_book_item(const drain_book* book, int slot);

// Frees an occupied slot.
void drain_book_remove(drain_book* book, int slot);

// An occupied slot whose wait is over at now_ms, or -1 when none is; *wait_ms is then set to the
// milliseconds until the next one's is, -1 for an empty book.
int drain_book_due(const drain_book* book, std::int64_t now_ms, int* wait_ms);
