/*
 * Counts lost lines and gives the count out through one helper, which zeroes it and restarts the
 * interval loss_book_due checks.
 */
#include "base/loss_book.h"

namespace {
// Takes the unreported count out of the book as a report made at now_ms.
std::uint64_t report(loss_book* book, std::int64_t now_ms)
{
    std::uint64_t count = book->unreported;
    book->unreported = 0;
    book->reported = true;
    book->reported_ms = now_ms;
    return count;
}
} // namespace

std::uint64_t loss_book_note(loss_book* book, std::int64_t now_ms)
{
    book->unreported++;
    return loss_book_due(book, now_ms);
}

std::uint64_t loss_book_due(loss_book* book, std::int64_t now_ms)
{
    if (book->unreported == 0)
        return 0;
    // Without the flag, the initial reported_ms of 0 would hold back a first loss at 5000; after
    // that report, 64999 waits and 65000 reports.
    if (book->reported && now_ms - book->reported_ms < loss_report_interval_ms)
        return 0;
    return report(book, now_ms);
}

std::uint64_t loss_book_take_rest(loss_book* book, std::int64_t now_ms)
{
    if (book->unreported == 0)
        return 0;
    return report(book, now_ms);
}
