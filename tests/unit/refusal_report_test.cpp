// The listener's report of connections answered 503 for want of a thread, by a clock the test moves.
#include "net/refusal_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
// One step: a refusal at `at` (noted), or a look at the clock with none (due); `told` is the count
// the report gives for a line then (0: no line).
struct report_step {
    bool refusal;
    std::int64_t at;
    long told;
};

struct report_script {
    const char* label;
    std::vector<report_step> steps;
};

TEST(RefusalReport, OneLineAtMostEverySecondWithTheCountSinceTheLast)
{
    const report_script scripts[] = {
        {"the first refusal is told at once", {{true, 5000, 1}}},
        {"nothing refused, nothing told", {{false, 0, 0}, {false, 99000, 0}}},
        {"refusals within the second wait for it",
         {{true, 1000, 1}, {true, 1200, 0}, {true, 1999, 0}, {true, 2000, 3}}},
        {"a count that waited is told on a look once the second is over",
         {{true, 1000, 1}, {true, 1500, 0}, {true, 1600, 0}, {false, 1999, 0}, {false, 2000, 2}, {false, 2500, 0}}},
        {"after a quiet time the next refusal is told at once",
         {{true, 1000, 1}, {false, 2000, 0}, {true, 60000, 1}, {true, 60001, 0}, {false, 61001, 1}}},
        {"a flood gives one line a second", {{true, 0, 1}, {true, 400, 0}, {true, 800, 0}, {true, 1000, 3},
                                              {true, 1400, 0}, {true, 2000, 2}, {false, 3000, 0}}},
        {"a clock far from its zero", {{true, 1LL << 40, 1}, {true, (1LL << 40) + 999, 0},
                                       {false, (1LL << 40) + 1000, 1}}},
    };
    for (const report_script& s : scripts) {
        SCOPED_TRACE(s.label);
        refusal_report report;
        refusal_report_init(&report);
        long refused = 0;
        long told = 0;
        for (std::size_t i = 0; i < s.steps.size(); i++) {
            const report_step& st = s.steps[i];
            SCOPED_TRACE(i);
            long got = st.refusal ? refusal_noted(&report, st.at) : refusal_due(&report, st.at);
            EXPECT_EQ(got, st.told);
            refused += st.refusal ? 1 : 0;
            told += got;
        }
        // Every refusal is told once the script has looked after its last second.
        EXPECT_LE(told, refused);
    }
}

TEST(RefusalReport, EveryRefusalIsCountedInSomeLine)
{
    refusal_report report;
    refusal_report_init(&report);
    long told = 0;
    // 5000 refusals over 10 s, one every 2 ms, then a look a second after the last.
    for (int i = 0; i < 5000; i++)
        told += refusal_noted(&report, 2LL * i);
    told += refusal_due(&report, 2LL * 4999 + refusal_gap_ms);
    EXPECT_EQ(told, 5000);
}
} // namespace
