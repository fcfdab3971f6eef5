// The log's book of lines it could not write (a full disk, a closed output), so that they are
// reported, at most once a minute, with their count. Pure: no system call, no lock, no clock of its own.
#pragma once
#include <cstdint>

// The least time between two reports.
constexpr std::int64_t loss_report_interval_ms = 60000;

struct loss_book {
    std::int64_t reported_ms; // when the last report was made; none before the first
    bool reported;            // whether a report was made at all
    std::uint64_t unreported; // lines lost since the last report
};

constexpr loss_book empty_loss_book{0, false, 0};

// Notes one line lost at now_ms. The result is the count to report now, this line included: the
// first loss is reported at once, later ones once a minute has passed since the last report; 0 when
// the report must wait.
std::uint64_t loss_book_note(loss_book* book, std::int64_t now_ms);

// The count to report at now_ms without a new loss: the lines not yet reported once a minute has
// passed since the last report, else 0.
std::uint64_t loss_book_due(loss_book* book, std::int64_t now_ms);

// The lines not yet reported, whatever the time (the last report, as the log closes); 0 for none.
std::uint64_t loss_book_take_rest(loss_book* book, std::int64_t now_ms);
