// When the listener tells of connections it answered 503 because no thread could be started for them:
// one error line at most every refusal_gap_ms, with the count since the line before. Pure: no system
// call, no lock, no clock of its own.
#pragma once
#include <cstdint>

// The least time between two lines.
constexpr int refusal_gap_ms = 1000;

struct refusal_report {
    std::int64_t told_ms; // when the last line was written
    bool told_once;       // whether a line has been written at all
    long untold;          // refusals since that line
};

// A report with nothing to tell, that may tell at once.
void refusal_report_init(refusal_report* report);

// Notes one refusal at now_ms: the count to write in a line now (this one and those not told yet),
// or 0 when the last line is too recent and the count waits.
long refusal_noted(refusal_report* report, std::int64_t now_ms);

// At now_ms, with no new refusal: the count that waited and may be written now, or 0.
long refusal_due(refusal_report* report, std::int64_t now_ms);
