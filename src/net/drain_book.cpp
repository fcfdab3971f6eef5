#include "net/drain_book.h"

#include <cstdlib>

int drain_time_left(std::int64_t since_ms, std::int64_t heard_ms, std::int64_t now_ms)
{
    std::int64_t end = since_ms + drain_total_ms;
    if (heard_ms + drain_quiet_ms < end)
        end = heard_ms + drain_quiet_ms;
    std::int64_t left = end - now_ms;
    if (left <= 0)
        return 0;
    return left > drain_total_ms ? drain_total_ms : static_cast<int>(left);
}

namespace {
// The first slots a book makes room for; it doubles from there.
constexpr std::uint32_t first_capacity = 64;
// Slot numbers stay below this, so that every one is a non-negative int and none is drain_no_slot.
constexpr std::uint32_t most_slots = 0x40000000u;

void append(drain_book* book, std::uint32_t slot, int order)
{
    drain_entry& e = book->slots[slot];
    e.prev[order] = book->last[order];
    e.next[order] = drain_no_slot;
    if (book->last[order] != drain_no_slot)
        book->slots[book->last[order]].next[order] = slot;
    else
        book->first[order] = slot;
    book->last[order] = slot;
}

void unlink(drain_book* book, std::uint32_t slot, int order)
{
    drain_entry& e = book->slots[slot];
    if (e.prev[order] != drain_no_slot)
        book->slots[e.prev[order]].next[order] = e.next[order];
    else
        book->first[order] = e.next[order];
    if (e.next[order] != drain_no_slot)
        book->slots[e.next[order]].prev[order] = e.prev[order];
    else
        book->last[order] = e.prev[order];
}

bool occupied(const drain_book* book, int slot)
{
    return slot >= 0 && static_cast<std::uint32_t>(slot) < book->capacity
           && book->slots[slot].item != nullptr;
}

// Doubles the book's room, the new slots free: 0, or -1 when it cannot grow.
int grow(drain_book* book)
{
    std::uint32_t capacity = book->capacity == 0 ? first_capacity : book->capacity * 2;
    if (capacity > most_slots)
        return -1;
    auto* slots = static_cast<drain_entry*>(std::realloc(book->slots, capacity * sizeof(drain_entry)));
    if (slots == nullptr)
        return -1;
    // The new slots join the free chain in order, ahead of nothing: the chain was empty.
    for (std::uint32_t i = book->capacity; i < capacity; i++) {
        slots[i].item = nullptr;
        slots[i].next[by_arrival] = i + 1 < capacity ? i + 1 : drain_no_slot;
    }
    book->free_first = book->capacity;
    book->slots = slots;
    book->capacity = capacity;
    return 0;
}
} // namespace

void drain_book_init(drain_book* book)
{
    book->slots = nullptr;
    book->capacity = 0;
    book->free_first = drain_no_slot;
    for (int order = 0; order < drain_orders; order++)
        book->first[order] = book->last[order] = drain_no_slot;
}

void drain_book_release(drain_book* book)
{
    std::free(book->slots);
    drain_book_init(book);
}

int drain_book_add(drain_book* book, void* item, std::int64_t now_ms)
{
    if (book->free_first == drain_no_slot && grow(book) != 0)
        return -1;
    std::uint32_t slot = book->free_first;
    drain_entry& e = book->slots[slot];
    book->free_first = e.next[by_arrival];
    // Both orders stay sorted only if no close begins before one already in the book.
    if (book->last[by_arrival] != drain_no_slot && now_ms < book->slots[book->last[by_arrival]].since_ms)
        now_ms = book->slots[book->last[by_arrival]].since_ms;
    e.item = item;
    e.since_ms = now_ms;
    e.heard_ms = now_ms;
    append(book, slot, by_arrival);
    append(book, slot, by_quiet);
    return static_cast<int>(slot);
}

void drain_book_heard(drain_book* book, int slot, std::int64_t now_ms)
{
    if (!occupied(book, slot))
        return;
    auto s = static_cast<std::uint32_t>(slot);
    std::uint32_t last = book->last[by_quiet];
    if (now_ms < book->slots[last].heard_ms)
        now_ms = book->slots[last].heard_ms;
    book->slots[s].heard_ms = now_ms;
    unlink(book, s, by_quiet);
    append(book, s, by_quiet);
}

void* drain_book_item(const drain_book* book, int slot)
{
    return occupied(book, slot) ? book->slots[slot].item : nullptr;
}

void drain_book_remove(drain_book* book, int slot)
{
    if (!occupied(book, slot))
        return;
    auto s = static_cast<std::uint32_t>(slot);
    unlink(book, s, by_arrival);
    unlink(book, s, by_quiet);
    book->slots[s].item = nullptr;
    book->slots[s].next[by_arrival] = book->free_first;
    book->free_first = s;
}

int drain_book_due(const drain_book* book, std::int64_t now_ms, int* wait_ms)
{
    // The first by arrival began soonest and the first by quiet was heard from soonest, so one of
    // the two runs out of time before any other entry does.
    int wait = -1;
    for (int order = 0; order < drain_orders; order++) {
        std::uint32_t slot = book->first[order];
        if (slot == drain_no_slot)
            continue;
        const drain_entry& e = book->slots[slot];
        int left = drain_time_left(e.since_ms, e.heard_ms, now_ms);
        if (left == 0)
            return static_cast<int>(slot);
        if (wait < 0 || left < wait)
            wait = left;
    }
    *wait_ms = wait;
    return -1;
}
