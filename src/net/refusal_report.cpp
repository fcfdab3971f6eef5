/*
 * Rate-limits a running count: refusal_noted adds one, then refusal_due either hands over the
 * total and restarts the gap, or keeps it.
 */
#include "net/refusal_report.h"

void refusal_report_init(refusal_report* report)
{
    report->told_ms = 0;
    report->told_once = false;
    report->untold = 0;
}

long refusal_due(refusal_report* report, std::int64_t now_ms)
{
    if (report->untold == 0)
        return 0;
    // After a line at 5000, a call at 5999 waits and 6000 tells.
    if (report->told_once && now_ms - report->told_ms < refusal_gap_ms)
        return 0;
    long count = report->untold;
    report->untold = 0;
    report->told_ms = now_ms;
    report->told_once = true;
    return count;
}

long refusal_noted(refusal_report* report, std::int64_t now_ms)
{
    report->untold++;
    return refusal_due(report, now_ms);
}
