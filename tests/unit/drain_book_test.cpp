// The closer's book: which closing connection's wait is over, by a clock the test moves.
#include "net/drain_book.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {
// A row holds the three clock readings drain_time_left takes, in milliseconds: when the close
// began, when input was last heard, and now. The expected result is the smaller of the two times
// that remain.
struct time_left_row {
    const char* label;
    std::int64_t since;
    std::int64_t heard;
    std::int64_t now;
    int left;
};

TEST(DrainTimeLeft, IsTheSoonerOfTheQuietAndTheWholeBound)
{
    // The quiet bound counts from heard and the whole bound from since. With since 0, heard 9000
    // and now 9500, the quiet side has 1500 left and the whole side 500, so 500 is expected. Past
    // a bound the result stays at 0 rather than going negative, while a now that lies before since
    // makes the wait longer: 995 against 1000 adds 5.
    const time_left_row rows[] = {
        {"at the start", 0, 0, 0, drain_quiet_ms},
        {"a moment before the quiet bound", 0, 0, drain_quiet_ms - 1, 1},
        {"at the quiet bound", 0, 0, drain_quiet_ms, 0},
        {"long after", 0, 0, 50000, 0},
        {"input restarts the quiet bound", 0, 1500, 2000, 1500},
        {"the whole bound comes before a fresh quiet one", 0, 9000, 9500, 500},
        {"input a moment before the whole bound", 0, 9999, 9999, 1},
        {"at the whole bound, input just heard", 0, 10000, 10000, 0},
        {"a clock read before the close began", 1000, 1000, 995, drain_quiet_ms + 5},
        {"far from the clock's zero", 1LL << 40, (1LL << 40) + 100, (1LL << 40) + 200, drain_quiet_ms - 100},
    };
    for (const time_left_row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(drain_time_left(r.since, r.heard, r.now), r.left);
    }
}

// One step of a script: a connection comes, is heard from, is taken out, or the closer looks at
// the clock and lets go of every connection that is due, in the order the book gives them.
enum step_kind { add, heard, take_out, look };
struct step {
    step_kind kind;
    // The clock reading handed to the book. Taking a connection out needs no time, so for take_out
    // it shows up in the trace alone.
    std::int64_t at;
    std::string names;            // add, heard, take_out: one name; look: those let go, in order
    // The default lets steps other than look leave the wait out of their braces.
    int wait = -2;                // look: the wait the book asks for afterwards (-1 without a bound)
};

struct script {
    const char* label;
    std::vector<step> steps;
};

// Runs a script on a fresh book, checking every look.
void run(const script& s)
{
    SCOPED_TRACE(s.label);
    drain_book book;
    drain_book_init(&book);
    std::map<std::string, int> slot_of;
    // Elements of a std::map do not move when others are added, so the pointers given to the book
    // stay good for the whole script.
    std::map<std::string, std::string> items; // the name's own storage stands for the connection
    for (std::size_t i = 0; i < s.steps.size(); i++) {
        const step& st = s.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(st.at));
        switch (st.kind) {
        case add:
            items[st.names] = st.names;
            slot_of[st.names] = drain_book_add(&book, &items[st.names], st.at);
            ASSERT_GE(slot_of[st.names], 0);
            break;
        case heard:
            drain_book_heard(&book, slot_of.at(st.names), st.at);
            break;
        case take_out:
            drain_book_remove(&book, slot_of.at(st.names));
            break;
        case look: {
            std::string let_go;
            // No look expects -2, so a wait the book never wrote would show as a mismatch.
            int wait = -2;
            // The book hands out one due slot per call. The slot is read first and then removed,
            // so that the next call moves on to another; the call that finds nothing due ends the
            // loop, and its wait is the one compared below.
            for (int slot; (slot = drain_book_due(&book, st.at, &wait)) >= 0;) {
                auto* name = static_cast<std::string*>(drain_book_item(&book, slot));
                ASSERT_NE(name, nullptr);
                let_go += *name;
                drain_book_remove(&book, slot);
            }
            EXPECT_EQ(let_go, st.names) << "let go";
            EXPECT_EQ(wait, st.wait) << "wait asked for";
            break;
        }
        }
    }
    drain_book_release(&book);
}

TEST(DrainBook, LetsGoOfEachConnectionAtItsBound)
{
    // In the script with three connections, a is added at 0 but heard at 1000, so it is due at
    // 3000; b, added at 500, is due at 2500, and c, added at 1000, at 3000. The look at 2500
    // therefore lets go of b and asks for 500 more, and the look at 3000 lets go of a and c, the
    // tie going to the one that came first.
    const script scripts[] = {
        {"an empty book waits without a bound", {{look, 0, "", -1}}},
        {"a quiet peer is let go at its quiet bound",
         {{add, 0, "a"}, {look, 1999, "", 1}, {look, 2000, "a", -1}}},
        {"input restarts the quiet bound",
         {{add, 0, "a"}, {heard, 1500, "a"}, {look, 2000, "", 1500}, {look, 3499, "", 1}, {look, 3500, "a", -1}}},
        {"a peer that keeps sending is let go at the whole bound",
         {{add, 0, "a"}, {heard, 1900, "a"}, {heard, 3800, "a"}, {heard, 5700, "a"}, {heard, 7600, "a"},
          {heard, 9500, "a"}, {look, 9999, "", 1}, {look, 10000, "a", -1}}},
        {"each by its own bound, the soonest first",
         {{add, 0, "a"}, {add, 500, "b"}, {add, 1000, "c"}, {heard, 1000, "a"},
          {look, 2500, "b", 500}, {look, 3000, "ac", -1}}},
        {"a trickler that came first does not hold up the quiet ones behind it",
         {{add, 0, "t"}, {add, 100, "q"}, {heard, 1500, "t"}, {look, 2100, "q", 1400}, {heard, 3000, "t"},
          {look, 3000, "", 2000}}},
        {"a late look lets go of all that are due at once",
         {{add, 0, "a"}, {add, 10, "b"}, {add, 20, "c"}, {look, 5000, "abc", -1}}},
        {"a connection taken out is never due",
         {{add, 0, "a"}, {add, 0, "b"}, {take_out, 100, "a"}, {look, 2000, "b", -1}}},
        {"a slot freed and taken again starts afresh",
         {{add, 0, "a"}, {take_out, 10, "a"}, {add, 1000, "b"}, {look, 2999, "", 1}, {look, 3000, "b", -1}}},
        {"a clock that steps back is taken as standing still",
         {{add, 1000, "a"}, {add, 900, "b"}, {look, 2999, "", 1}, {look, 3000, "ab", -1}}},
    };
    for (const script& s : scripts)
        run(s);
}

TEST(DrainBook, GrowsAndKeepsEveryConnectionInOrder)
{
    constexpr int count = 1000;
    drain_book book;
    drain_book_init(&book);
    static int items[count];
    std::vector<int> slots;
    for (int i = 0; i < count; i++)
        slots.push_back(drain_book_add(&book, &items[i], i));
    // Taking out every second connection leaves gaps throughout the book, so the checks below show
    // that the slots of the others still lead to their own items.
    for (int i = 0; i < count; i += 2)
        drain_book_remove(&book, slots[i]);
    for (int i = 1; i < count; i += 2)
        EXPECT_EQ(drain_book_item(&book, slots[i]), &items[i]) << "connection " << i;
    // A slot below the range, a freed one and one far beyond the end must each give null.
    EXPECT_EQ(drain_book_item(&book, -1), nullptr);
    EXPECT_EQ(drain_book_item(&book, slots[0]), nullptr) << "a freed slot";
    EXPECT_EQ(drain_book_item(&book, 1 << 30), nullptr);
    std::vector<int*> let_go;
    int wait = -2;
    // At 11000 even the last connection, added at 999, is past its bounds, so this one round of
    // calls has to empty the book.
    for (int slot; (slot = drain_book_due(&book, count + drain_total_ms, &wait)) >= 0;) {
        let_go.push_back(static_cast<int*>(drain_book_item(&book, slot)));
        drain_book_remove(&book, slot);
    }
    ASSERT_EQ(let_go.size(), static_cast<std::size_t>(count / 2));
    for (int i = 0; i < count / 2; i++)
        EXPECT_EQ(let_go[i], &items[2 * i + 1]) << "in the order they came";
    EXPECT_EQ(wait, -1);
    drain_book_release(&book);
}
} // namespace
