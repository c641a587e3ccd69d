// The intensity evaluation, the light sample of a record, the sample queue and the overlay text.
#include "mellrane.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace bwc::mellrane;
using State = Evaluator::State;

std::vector<int32_t> times(int n, int32_t s) { return std::vector<int32_t>(size_t(n), s); }

// States are compared as text so that a failing row prints all of its fields, not just that they
// differ.
std::string show(const State& s)
{
    return bwc::strprintf("{level %u, darker %u, brighter %u, tick %u, trend %d}",
                          unsigned(s.level), unsigned(s.darker), unsigned(s.brighter),
                          unsigned(s.tick), s.trend);
}

// Runs each row on a fresh evaluator and checks the final state and how many passes reported a
// change. The end state matters beyond the level, since leftover counts, tick and trend steer the
// next pass.
TEST(MellraneEvaluator, PassesMoveTheLevelAsTheEvidenceSays)
{
    // An empty inner vector is a pass without samples. States list level, darker, brighter, tick
    // and trend in that order, and empty braces for start mean the default state at 255.
    struct Row {
        const char* what;
        State start;
        std::vector<std::vector<int32_t>> passes;
        State end;
        int changes;
    };
    // In the first row each pass counts darker afresh to 20 while trend goes -1, -2, -3, -4; the
    // fourth pass decides, giving 80 with the counts and trend cleared and tick left at 3. With
    // 50,000,000 the count is only 10, one step. Five samples of 100 at level 80 also give 10,
    // hence 180 and not 255. In the edge rows a single pass cannot decide, so they show the bare
    // counts.
    const Row rows[] = {
        {"bright to dark in four passes of very dark samples", {},
         {times(10, 150000000), times(10, 150000000), times(10, 150000000), times(10, 150000000)},
         {80, 0, 0, 3, 0}, 1},
        {"bright to normal on moderately dark samples", {},
         {times(10, 50000000), times(10, 50000000), times(10, 50000000), times(10, 50000000)},
         {180, 0, 0, 3, 0}, 1},
        {"a bright last sample clears the pass and keeps the trend", {255, 0, 0, 0, -1},
         {{150000000, 150000000, 1000000}}, {255, 0, 0, 0, -1}, 0},
        {"normal band only: nothing moves", {180, 0, 0, 0, 0},
         {{800000, 100000000, 5000000}, {800000}, {100000000}, {5000000}, {800000}, {800000}},
         {180, 0, 0, 0, 0}, 0},
        {"normal to bright", {180, 0, 0, 0, 0},
         {times(10, 500000), times(10, 500000), times(10, 500000), times(10, 500000)},
         {255, 0, 0, 3, 0}, 1},
        {"normal to dark", {180, 0, 0, 0, 0},
         {times(10, 200000000), times(10, 200000000), times(10, 200000000), times(10, 200000000)},
         {80, 0, 0, 3, 0}, 1},
        {"dark straight to bright", {80, 0, 0, 0, 0},
         {times(10, 100), times(10, 100), times(10, 100), times(10, 100)}, {255, 0, 0, 3, 0}, 1},
        {"dark to normal", {80, 0, 0, 0, 0},
         {times(5, 100), times(5, 100), times(5, 100), times(5, 100)}, {180, 0, 0, 3, 0}, 1},
        // The darker count of a pass stays for the passes without samples after it, so one
        // pass of very dark samples is enough: the next, empty pass decides on it.
        {"bright to dark on the empty pass after one very dark pass", {},
         {times(10, 150000000), {}}, {80, 0, 0, 1, -1}, 1},
        {"three empty passes after a little darker evidence", {},
         {{3000000}, {}, {}, {}}, {180, 0, 0, 3, -1}, 1},
        {"two empty passes are not enough", {}, {{3000000}, {}, {}}, {255, 1, 0, 2, -1}, 0},
        {"an empty pass after a strong trend decides at once", {255, 1, 0, 0, -4}, {{}},
         {180, 0, 0, 3, 0}, 1},
        {"brighter evidence against a darker trend resets it", {180, 0, 0, 0, -2}, {{500000}},
         {180, 0, 1, 0, 0}, 0},
        {"the tick count stops at its top", {80, 0, 0, 250, 0},
         {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}}, {80, 0, 0, 255, 0}, 0},
        // Band edges.
        {"255: 100,000,000 adds one", {}, {{100000000}}, {255, 1, 0, 0, -1}, 0},
        {"255: 100,000,001 adds two", {}, {{100000001}}, {255, 2, 0, 0, -1}, 0},
        {"255: 2,000,000 clears", {255, 5, 0, 0, 0}, {{2000000}}, {255, 0, 0, 0, 0}, 0},
        {"255: 2,000,001 adds one", {}, {{2000001}}, {255, 1, 0, 0, -1}, 0},
        {"180: 799,999 is brighter", {180, 0, 0, 0, 0}, {{799999}}, {180, 0, 1, 0, 1}, 0},
        {"180: 800,000 is normal", {180, 0, 0, 0, 0}, {{799999, 800000}}, {180, 0, 0, 0, 0}, 0},
        {"180: 100,000,000 is normal", {180, 0, 0, 0, 0}, {{100000000}}, {180, 0, 0, 0, 0}, 0},
        {"180: 100,000,001 is darker", {180, 0, 0, 0, 0}, {{100000001}}, {180, 1, 0, 0, -1}, 0},
        {"80: 799,999 adds two", {80, 0, 0, 0, 0}, {{799999}}, {80, 0, 2, 0, 1}, 0},
        {"80: 79,999,999 adds one", {80, 0, 0, 0, 0}, {{79999999}}, {80, 0, 1, 0, 1}, 0},
        {"80: 80,000,000 clears", {80, 0, 0, 0, 0}, {{79999999, 80000000}}, {80, 0, 0, 0, 0}, 0},
        {"80: the darkest sample clears", {80, 0, 0, 0, 0}, {{INT32_MAX}}, {80, 0, 0, 0, 0}, 0},
    };
    for (const auto& row : rows) {
        Evaluator e(row.start);
        int changes = 0;
        // pass() is called without a hook here, which it has to accept.
        for (const auto& p : row.passes) changes += e.pass(p) ? 1 : 0;
        EXPECT_EQ(show(e.state()), show(row.end)) << row.what;
        EXPECT_EQ(changes, row.changes) << row.what;
    }
}

// Starting at a trend of -3, one darker pass reaches -4 and decides. Two samples adding two each
// give a darker count of 4, enough for one step to 180 but not for the jump to 80.
TEST(MellraneEvaluator, TheHookSeesEachSampleThenZeroAfterAChange)
{
    Evaluator e({255, 0, 0, 0, -3});
    std::vector<std::string> seen;
    auto hook = [&](int32_t s, const State& st) { seen.push_back(overlay_text(s, st)); };
    EXPECT_TRUE(e.pass(times(2, 150000000), hook));
    // Trend is updated only after the last sample, so both sample lines still show -3. The line
    // with sample 0 comes after the counts and the trend were cleared and the level was set.
    EXPECT_EQ(seen, (std::vector<std::string>{"BRIGHT  150000000 (0 - 0 -> -3)",
                                              "BRIGHT  150000000 (2 - 0 -> -3)",
                                              "NORNAL          0 (0 - 0 -> 0)"}));
    // The sample is padded to ten characters, so the columns stay in place for small and negative
    // values.
    EXPECT_EQ(overlay_text(-1, {80, 1, 2, 3, 4}), "DARK         -1 (1 - 2 -> 4)");
}

// The product is held at INT32_MAX when it is larger, and a negative product gives no sample. Two
// negative words give a positive product and do count: -5 and -3 make 15.
TEST(MellraneSample, ProductOfWordsZeroAndThreeWithoutOverflow)
{
    // An empty sample stands for a record that Service::sample() logs and leaves out of the queue.
    struct Row {
        int32_t w0, w3;
        std::optional<int32_t> sample;
    };
    const Row rows[] = {
        {10000, 10000, 100000000},
        {0, 123456, 0},
        {46341, 46341, INT32_MAX}, // 2,147,488,281: just above the range
        {46340, 46340, 2147395600},
        {INT32_MAX, INT32_MAX, INT32_MAX},
        {INT32_MIN, INT32_MIN, INT32_MAX},
        {-5, -3, 15},
        {-5, 3, std::nullopt},
        {INT32_MIN, 1, std::nullopt},
    };
    for (const auto& row : rows) {
        dc::SensorRecord r{};
        r.words[0] = row.w0;
        r.words[3] = row.w3;
        r.words[1] = r.words[2] = 999; // other words do not count
        EXPECT_EQ(dc::light_sample(r), row.sample) << row.w0 << " x " << row.w3;
    }
}

TEST(MellraneSample, TheQueueKeepsTheNewestTen)
{
    SampleQueue q;
    // The eleventh push finds ten samples waiting and drops the oldest, so 1 is gone and 2 comes
    // first.
    for (int i = 1; i <= 11; ++i) q.push(i);
    EXPECT_EQ(q.take_all(), (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Taking the samples also clears the queue, so no sample is evaluated twice.
    EXPECT_TRUE(q.take_all().empty());
}

} // namespace
