/*
 * Plays losses, written lines and a close into a loss book and checks the count that each call
 * reports, 0 meaning nothing to tell. Times are passed in as milliseconds, so no test has to wait.
 * A report covers the losses since the one before; a minute must pass between reports, except at
 * the close.
 */
#include "base/loss_book.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
enum step_kind { lost, written, closing };

// One step on the moved clock: a lost line, a line written, or the close; and the count reported.
struct step {
    const char* label;
    step_kind kind;
    std::int64_t at_ms;
    std::uint64_t reported;
};

// Plays all steps into one book, so each row's expected count depends on the rows before it.
// Inserting or moving a row changes what later rows must report.
void run(const std::vector<step>& steps)
{
    loss_book book = empty_loss_book;
    for (const step& s : steps) {
        SCOPED_TRACE(s.label);
        std::uint64_t got = 0;
        switch (s.kind) {
        case lost:
            got = loss_book_note(&book, s.at_ms);
            break;
        case written:
            got = loss_book_due(&book, s.at_ms);
            break;
        case closing:
            got = loss_book_take_rest(&book, s.at_ms);
            break;
        }
        EXPECT_EQ(got, s.reported);
    }
}
} // namespace

TEST(LossBook, TheFirstLossAtOnceThenAtMostOnceAMinuteWithTheCountSince)
{
    // The report at 1000 holds back the next until 61000. The losses at 1001, 30000, 60999 and
    // 61000 make the 4 told then, and the one from 62000 waits until 61000 + 60000 = 121000.
    run({
        {"the first loss is told at once", lost, 1000, 1},
        {"a second loss a moment later waits", lost, 1001, 0},
        {"and a third", lost, 30000, 0},
        {"a written line before the minute is up tells nothing", written, 60999, 0},
        {"a loss one millisecond before the minute waits", lost, 60999, 0},
        {"a loss when the minute is up tells the count since the last report", lost, 61000, 4},
        {"the next minute starts from that report", lost, 62000, 0},
        {"a written line once it has passed tells the waiting count", written, 121000, 1},
        {"nothing more is waiting", written, 200000, 0},
        {"a loss long after is told at once", lost, 500000, 1},
    });
}

TEST(LossBook, TheCloseTellsTheRestWithinTheMinuteOrNot)
{
    run({
        {"nothing lost, nothing to tell at the close", closing, 10, 0},
        {"the first loss", lost, 100, 1},
        {"more within the minute", lost, 200, 0},
        {"more still", lost, 300, 0},
        {"the close tells the two waiting", closing, 400, 2},
        {"and nothing after it", closing, 500, 0},
    });
}

TEST(LossBook, WrittenLinesAloneNeverReport)
{
    // Written lines must not start a minute of their own: the loss comes 1 ms after the last one
    // and is still reported.
    run({
        {"at the start", written, 0, 0},
        {"a minute on", written, 60000, 0},
        {"an hour on", written, 3600000, 0},
        {"a first loss after them is told at once", lost, 3600001, 1},
    });
}

TEST(LossBook, ManyLossesInAMinuteMakeTwoReports)
{
    loss_book book = empty_loss_book;
    std::uint64_t reports = 0;
    std::uint64_t told = 0;
    // 3000 lines lost over 59.97 s: the first at once, the rest wait for the minute.
    for (int i = 0; i < 3000; i++) {
        // The last loss falls at 20 * 2999 = 59980 ms, still inside the minute begun at 0.
        std::uint64_t count = loss_book_note(&book, 20 * static_cast<std::int64_t>(i));
        reports += count > 0;
        told += count;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(loss_book_due(&book, 60000), 2999u);
}
