// The low-power analysis under a manual clock: the start rules, the rules before the rings are
// full, the decisions on a full ring, the report cadence, skipped samples and the timer's life.
#include "lowpower.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using namespace bwc::prandel;
using namespace std::chrono_literals;

// A reading in which all four values count as read, so a test states only the three that the
// analysis looks at. The full capacity is the same throughout.
Reading rd(int32_t capacity, int32_t remaining, int32_t voltage)
{
    Reading r;
    r.capacity = capacity;
    r.remaining = remaining;
    r.voltage = voltage;
    r.full_capacity = 2000;
    r.capacity_ok = r.remaining_ok = r.voltage_ok = r.full_capacity_ok = true;
    r.status = kNotFull;
    return r;
}

Reading failed()
{
    Reading r = rd(5, 300, 3400); // what the last good reading left in the fields
    // Only the flag tells that the read failed; the values look healthy, so code that ignored the
    // flag would store them as a sample.
    r.remaining_ok = false;
    return r;
}

// One analysis on a manual clock with scripted readings. The analysis is declared last because its
// callbacks use the other members and its destructor cancels a timer on the clock, so it has to be
// destroyed first.
struct Bed {
    bwc::ManualClock clock;
    std::deque<Reading> readings; // one per read; the last one repeats
    std::vector<std::string> lines;
    int actions = 0;
    LowPowerAnalysis analysis{clock,
                              [this] {
                                  Reading r = readings.front();
                                  // The last reading is never removed, so front() stays valid
                                  // however many samples a test takes.
                                  if (readings.size() > 1) readings.pop_front();
                                  return r;
                              },
                              [this](int, const std::string& l) { lines.push_back(l); }};

    void start() { analysis.start([this] { ++actions; }); }
    // Advances by exactly one interval, which gives one sample while the analysis runs and none
    // after it has stopped.
    void sample() { clock.advance(LowPowerAnalysis::kSampleInterval); }
    // Counts the log lines that contain the text, each line once.
    int count(const std::string& part) const
    {
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

TEST(LowPowerStart, OnePercentActsAtOnceAFailedReadStartsSampling)
{
    struct Case {
        const char* what;
        Reading reading;
        int actions;
        bool running;
    };
    Reading unreadable = rd(-1, 300, 3400);
    // The value -1 would pass the test for 1 % or less, so this case shows that the flag is looked
    // at first.
    unreadable.capacity_ok = false;
    const Case cases[] = {
        {"1 %", rd(1, 300, 3400), 1, false},
        {"0 %", rd(0, 0, 3000), 1, false},
        {"2 %", rd(2, 300, 3400), 0, true},
        {"7 %", rd(7, 300, 3400), 0, true},
        {"capacity unreadable", unreadable, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bed bed;
        bed.readings = {c.reading};
        bed.start();
        EXPECT_EQ(bed.actions, c.actions);
        EXPECT_EQ(bed.analysis.running(), c.running);
        EXPECT_EQ(bed.clock.pending(), c.running ? 1u : 0u);
        EXPECT_EQ(bed.count("System booting with low battery: "), 1);
    }

    Bed bed;
    bed.readings = {rd(1, 40, 3300)};
    bed.start();
    // The first call started no timer, so running() is false and the second call is not turned
    // away.
    bed.start();
    EXPECT_EQ(bed.actions, 2) << "a later notification at 1 % acts again";
    EXPECT_EQ(bed.lines[0].rfind("[INFO]<start:", 0), 0u) << bed.lines[0];
    EXPECT_NE(bed.lines[0].find("> System booting with low battery: 1%(40) at 3300 mV"),
              std::string::npos)
        << bed.lines[0];
}

TEST(LowPowerEarly, LevelsBeforeTheRingsAreFull)
{
    struct Case {
        int32_t remaining, voltage;
        bool acts;
    };
    // Both limits are strict: 3100 mV and 50 mAh do not act, one less does. In the last row the
    // voltage alone is enough despite 1000 mAh.
    const Case cases[] = {
        {60, 3099, true},
        {60, 3100, false},
        {49, 3100, true},
        {50, 3100, false},
        {1000, 2000, true},
    };
    for (const auto& c : cases) {
        Bed bed;
        // The first reading is used up by start(), which stores nothing in the rings; the second
        // is the first sample.
        bed.readings = {rd(5, 300, 3400), rd(5, c.remaining, c.voltage)};
        bed.start();
        bed.sample();
        EXPECT_EQ(bed.actions, c.acts ? 1 : 0) << c.remaining << " mAh " << c.voltage << " mV";
        if (c.acts) {
            EXPECT_EQ(bed.count(bwc::strprintf("Critical low battery: %d/%d! Shutting down ...",
                                               c.remaining, c.voltage)),
                      1);
        }
    }
}

TEST(LowPowerRing, FillBoundaryAndAFailedReadMidRing)
{
    // 40 mAh is critical before the rings are full (below 50) and not after (threshold 30).
    struct Case {
        const char* what;
        std::vector<Reading> samples;
        int actions_before_last, actions_after_last;
    };
    // The first nine samples act because 40 is below 50. The tenth fills the last slot, the
    // threshold becomes 30 and the average is 3300 mV, so the count stays at 9.
    std::vector<Reading> ten(10, rd(5, 40, 3300));
    std::vector<Reading> eleven = ten;
    // If the failed read were stored, the rings would be full one good sample earlier and the
    // count would stop at 8.
    eleven.insert(eleven.begin() + 4, failed());
    const Case cases[] = {
        {"ten samples", ten, 9, 9},
        {"a failed read among them is skipped", eleven, 9, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bed bed;
        bed.readings = {rd(5, 300, 3400)};
        bed.readings.insert(bed.readings.end(), c.samples.begin(), c.samples.end());
        bed.start();
        // Stops one short of the end, so the sample that fills the rings can be checked by itself.
        for (size_t i = 0; i + 1 < c.samples.size(); ++i) bed.sample();
        EXPECT_EQ(bed.actions, c.actions_before_last);
        bed.sample();
        EXPECT_EQ(bed.actions, c.actions_after_last) << "the rings are full: threshold 30 mAh";
    }
    Bed bed;
    bed.readings = {rd(5, 300, 3400), failed()};
    bed.start();
    bed.sample();
    EXPECT_EQ(bed.actions, 0) << "a failed read is never taken as a critical level";
    EXPECT_EQ(bed.count("Skipping low battery sample"), 1);
}

// Ten samples oldest first; the decision of the tenth.
struct FullRing {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> samples; // (mAh, mV)
    bool acts;
};

// Builds ten samples around the two slots that the rates compare with the last one: for i = 9
// these are (9 + 8) % 10 = 7 and (9 + 1) % 10 = 0. The remaining slots affect only the voltage
// sum.
std::vector<std::pair<int32_t, int32_t>> ring(int32_t oldest_r, int32_t m_r, int32_t last_r,
                                              int32_t oldest_v, int32_t m_v, int32_t last_v,
                                              int32_t other_v = 3300)
{
    // Slot 0 is the oldest, slot 7 lies two samples (60 s) before the last one in slot 9.
    std::vector<std::pair<int32_t, int32_t>> s(10, {oldest_r, other_v});
    s[0] = {oldest_r, oldest_v};
    s[7] = {m_r, m_v};
    s[8] = {m_r, other_v};
    s[9] = {last_r, last_v};
    return s;
}

TEST(LowPowerRing, DecisionsOnAFullRing)
{
    std::vector<std::pair<int32_t, int32_t>> sum_low(10, {500, 3050});
    // One millivolt less in one slot gives a sum of 30499, just under the limit of 30500; the ring
    // without this change hits the limit exactly and does not act.
    sum_low[3].second = 3049;
    std::vector<std::pair<int32_t, int32_t>> sum_edge(10, {500, 3050});
    // The cases come in pairs on either side of a limit. For c = 4 the fall is 85 - 49 = 36 mAh
    // over nine intervals, for c = 3 it is 27. The h = 18 case has a difference of 37 mV, which
    // the division by 2 truncates to 18, no longer above the limit.
    const FullRing cases[] = {
        // 8 mAh in 60 s and 63 mAh in 270 s (c = 7): threshold 100.
        {"fast drop, 99 mAh", ring(162, 107, 99, 3300, 3300, 3300), true},
        {"fast drop, 100 mAh", ring(163, 108, 100, 3300, 3300, 3300), false},
        {"7 mAh in 60 s is not fast: threshold 50", ring(162, 106, 99, 3300, 3300, 3300), false},
        {"c = 6 is not fast", ring(153, 107, 99, 3300, 3300, 3300), false},
        {"c = 4: threshold 50, 49 mAh", ring(85, 49, 49, 3300, 3300, 3300), true},
        {"c = 3: threshold 30, 49 mAh", ring(76, 49, 49, 3300, 3300, 3300), false},
        {"average below 3050 mV with 500 mAh", sum_low, true},
        {"average of exactly 3050 mV", sum_edge, false},
        // voltage[m] - v = 38 (h = 19), voltage[o] - v = 126 (f = 14)
        {"sag at 3139 mV", ring(500, 500, 500, 3265, 3177, 3139), true},
        {"sag at 3140 mV", ring(500, 500, 500, 3266, 3178, 3140), false},
        {"h = 18", ring(500, 500, 500, 3265, 3176, 3139), false},
        {"f = 13", ring(500, 500, 500, 3256, 3177, 3139), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bed bed;
        bed.readings = {rd(5, 300, 3400)};
        for (auto [r, v] : c.samples) bed.readings.push_back(rd(5, r, v));
        bed.start();
        for (int i = 0; i < 9; ++i) bed.sample();
        // Some cases already act during the first nine samples under the early limits, for example
        // at 49 mAh or 3050 mV. Taking the difference leaves only the decision of the tenth.
        int before = bed.actions;
        bed.sample();
        EXPECT_EQ(bed.actions - before, c.acts ? 1 : 0);
    }
}

TEST(LowPowerRing, ReportCadenceAndTruncatingDivision)
{
    struct Case {
        int32_t capacity;
        int reports; // samples 10 to 20 (next slot 0, 1, ..., 9, 0)
    };
    // After sample n the next slot is n % 10. From sample 10 to 20 it is even six times (0, 2, 4,
    // 6, 8, 0) and equal to 0 or 7 three times, so 8 % gives six reports and 9 % three.
    for (const Case& c : {Case{8, 6}, Case{9, 3}, Case{3, 6}}) {
        Bed bed;
        bed.readings = {rd(5, 300, 3400), rd(c.capacity, 501, 3300)};
        bed.start();
        // The first nine samples return before the report, so only the last eleven can add a line.
        for (int i = 0; i < 20; ++i) bed.sample();
        EXPECT_EQ(bed.count("cap: "), c.reports) << c.capacity;
        EXPECT_EQ(bed.count("estimated: "), c.reports) << c.capacity;
        EXPECT_EQ(bed.actions, 0);
        EXPECT_EQ(bed.count(bwc::strprintf("cap: %d; rcc: 501, vol: 3300\n", c.capacity)),
                  c.reports);
        // 501 mAh / 1 * 30 / 60 = 250 (c = 0 counts as 1), average 3300 mV.
        EXPECT_EQ(bed.count("estimated: 250 min left with threshold: 30, avrage vol: 3300 at "
                            "speed: 0 - 0 (0 - 0)\n"),
                  c.reports);
    }
}

TEST(LowPowerLife, KeepsSamplingAfterADecisionStopsAndRestartsClean)
{
    Bed bed;
    bed.readings = {rd(5, 300, 3400), rd(5, 40, 3000)};
    bed.start();
    // Nine samples leave the last slot empty, so each of them is judged by the early limits, and
    // both 40 mAh and 3000 mV are below those.
    for (int i = 0; i < 9; ++i) bed.sample();
    EXPECT_EQ(bed.actions, 9) << "the timer keeps running after a decision";
    // Returns before it takes a reading, which is why no second boot line appears.
    bed.start();
    EXPECT_EQ(bed.count("System booting"), 1) << "a start while running does nothing";
    bed.analysis.stop();
    EXPECT_FALSE(bed.analysis.running());
    EXPECT_EQ(bed.clock.pending(), 0u);
    // With the timer cancelled, moving the clock on takes no sample and the count stays the same.
    bed.sample();
    EXPECT_EQ(bed.actions, 9);

    // Restarted: the rings begin empty, so the nine earlier samples do not make them full with
    // the next one (on a full ring 40 mAh would be above the threshold of 30 mAh).
    bed.readings = {rd(5, 300, 3400), rd(5, 40, 3300)};
    bed.start();
    bed.sample();
    EXPECT_EQ(bed.actions, 10);
}

} // namespace
