// The monitor on a ManualClock, reading streams through the video library's stand-in from a
// streams file the test rewrites.
#include "monitor.h"

#include "base/error.h"
#include "krasna.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using namespace bwc::fendril;

TEST(Levels, FromTheEnvironment)
{
    struct Case {
        const char* value;
        uint32_t level;
    };
    // 18446744073709551617 is 2^64 + 1 and would wrap round to 1 if the range were checked only
    // after the last digit.
    const Case cases[] = {
        {nullptr, 0},       {"", 0},           {"12", 12},        {"0", 0},
        {"12abc", 0},       {" 12", 0},        {"+12", 0},        {"-1", 0},
        {"4294967295", 4294967295u},           {"4294967296", 0}, {"18446744073709551617", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(level_from_env(c.value), c.level) << (c.value ? c.value : "(none)");
}

namespace {

// One section of the streams file. A null format leaves the key out, which the monitor must treat
// differently from format 0.
std::string stream(const char* id, uint32_t w, uint32_t h, uint32_t bitrate, bool running = true,
                   const char* format = "0")
{
    std::string s = bwc::strprintf("[%s]\nsettings.width=%u\nsettings.height=%u\n", id, w, h);
    if (format) s += bwc::strprintf("settings.format=%s\n", format);
    s += bwc::strprintf("info.running=%s\ninfo.statistics.bitrate=%u\n", running ? "true" : "false", bitrate);
    return s;
}

// Each test gets an empty state directory, a clock that moves only when told to, and the logged
// lines in a vector. A test writes the streams file first and then calls start(), because the
// first scan runs inside start().
class Fendril : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("fendril-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        krasna_set_state_dir(dir_.c_str());
    }
    void TearDown() override
    {
        // The monitor goes first: its destructor cancels a timer on the clock and releases the
        // stream, so both the clock and the state directory should still be there.
        monitor_.reset();
        krasna_set_state_dir(nullptr);
        std::filesystem::remove_all(dir_);
    }
    void streams(const std::string& text)
    {
        // The temporary stream object closes the file at the end of its statement, so the text is
        // complete before the rename puts it in place in one step.
        auto tmp = dir_ / "streams.tmp";
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, dir_ / "streams");
    }
    void start(Levels env = {})
    {
        monitor_ = std::make_unique<Monitor>(clock_, env, [this](const std::string& l) { lines_.push_back(l); });
        monitor_->start();
    }
    // Runs `passes` one-second passes with the main stream at `bitrate`.
    void passes(int n, uint32_t bitrate, const char* res = "1080")
    {
        bool hd = std::string(res) == "1080";
        streams(stream("main", hd ? 1920 : 1280, hd ? 1080 : 720, bitrate));
        // Advances in steps of one second, so each step runs one pass on the bitrate just written.
        for (int i = 0; i < n; ++i) clock_.advance(1s);
    }
    static std::string warning(uint64_t mean, int count, uint32_t max)
    {
        // Spelled out here apart from the monitor's own text, so a changed wording there makes
        // these tests fail.
        return bwc::strprintf("<4>Bitrate of main video stream is about %llu for %d times, while max "
                              "bitrate is %u, so the ratecontroller is probably increasing "
                              "compression currently",
                              static_cast<unsigned long long>(mean), count, max);
    }

    std::filesystem::path dir_;
    bwc::ManualClock clock_;
    std::unique_ptr<Monitor> monitor_;
    std::vector<std::string> lines_;
};

} // namespace

TEST_F(Fendril, WarnsOnceAtTheEndOfTheWindow)
{
    // The small stream comes first in the file, so the scan has to go past it to find the main
    // one.
    streams(stream("sub", 640, 480, 0) + stream("main", 1920, 1080, 10000000));
    start();
    EXPECT_EQ(monitor_->levels().warning, 15500000u);
    EXPECT_EQ(monitor_->levels().max, 18000000u);
    // 50 + 30 + 40 makes 120 passes, one short of a window. Only the 30 samples of 16000000 exceed
    // 15500000, so they alone make up the count and the mean.
    passes(50, 10000000);
    passes(30, 16000000);
    passes(40, 10000000);
    EXPECT_TRUE(lines_.empty()) << "warned before the window was over";
    passes(1, 10000000); // the 121st pass
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], warning(16000000, 30, 18000000));
    // The next window starts empty.
    passes(121, 10000000);
    EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(Fendril, TheMeanHoldsAboveThirtyTwoBits)
{
    streams(stream("main", 1920, 1080, 40000000));
    // The low warning level makes every sample count. By the last pass the sum inside the mean is
    // 121 * 40000000 = 4840000000, above the 32-bit limit of 4294967295.
    start({.warning = 1000, .max = 50000000});
    passes(121, 40000000);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], warning(40000000, 121, 50000000));
}

TEST_F(Fendril, KeepsTheLevelsOfTheFirstMainStreamFound)
{
    streams(stream("main", 1280, 720, 9500000));
    start({.warning = 0, .max = 0});
    // 9500000 is above the 720p warning level of 9000000 but below the 1080p one of 15500000, so
    // the second warning further down can only come from the kept levels.
    passes(121, 9500000, "720");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], warning(9500000, 121, 10000000));

    // The stream stops; 30 s later a 1080p stream is the main one, still under the 720p levels.
    streams(stream("main", 1280, 720, 0, false));
    // This pass sees the stopped stream and arms the rescan.
    clock_.advance(1s);
    streams(stream("main", 1920, 1080, 9500000));
    // The rescan finds the new stream and starts the pass timer; the first sample follows one
    // second later.
    clock_.advance(30s);
    passes(121, 9500000);
    EXPECT_EQ(monitor_->levels().warning, 9000000u);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1], warning(9500000, 121, 10000000));
}

TEST_F(Fendril, ALevelFromTheEnvironmentWins)
{
    streams(stream("main", 1920, 1080, 12000000));
    // 12000000 lies between this level and the 1080p default of 15500000, so a warning shows that
    // the given level was used. The 0 is filled from the resolution.
    start({.warning = 11000000, .max = 0});
    EXPECT_EQ(monitor_->levels().max, 18000000u);
    passes(121, 12000000);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], warning(12000000, 121, 18000000));
}

TEST_F(Fendril, WithoutAMainStreamAsksAgainEvery30Seconds)
{
    struct Case {
        const char* what;
        std::string file;
    };
    const Case cases[] = {
        {"only 640 x 480", stream("sub", 640, 480, 16000000)},
        {"a format other than 0", stream("main", 1920, 1080, 16000000, true, "1")},
        {"no format", stream("main", 1920, 1080, 16000000, true, nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lines_.clear();
        streams(c.file);
        start();
        // The right stream appears after 10 s but goes unnoticed until the rescan at 30 s. Passes
        // then run from 31 s on, the 120th at 150 s and the 121st at 151 s.
        clock_.advance(10s);
        streams(stream("main", 1920, 1080, 16000000));
        // Found at the next look, 30 s after the first: its window ends 121 s later.
        clock_.advance(20s + 120s);
        EXPECT_TRUE(lines_.empty());
        clock_.advance(1s);
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0], warning(16000000, 121, 18000000));
        // Cancels the pending timer, so that nothing from this case fires on the shared clock
        // during the next.
        monitor_.reset();
    }
}

TEST_F(Fendril, AListFailureIsLoggedAndRetriedEvery30Seconds)
{
    start(); // no streams file yet
    // The first failure is logged from within start(), before the clock has moved.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("<3>Failed to get all streams: ", 0), 0u) << lines_[0];
    clock_.advance(29s);
    EXPECT_EQ(lines_.size(), 1u);
    clock_.advance(1s);
    EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(Fendril, AStreamThatStopsOrGoesIsLookedForAgain)
{
    // Both ways make pass() give the stream up: one by the running flag, the other by taking the
    // stream out of the file.
    for (const char* how : {"stopped", "gone"}) {
        SCOPED_TRACE(how);
        lines_.clear();
        streams(stream("main", 1920, 1080, 16000000));
        start();
        passes(60, 16000000);
        streams(std::string(how) == "gone" ? stream("other", 640, 480, 0)
                                           : stream("main", 1920, 1080, 16000000, false));
        // The 61st second finds no running stream, so it arms the rescan and adds nothing to the
        // window.
        clock_.advance(1s);
        streams(stream("main", 1920, 1080, 16000000));
        clock_.advance(29s);
        // Not before the 30 s: the window goes on where it stopped, 60 passes done.
        EXPECT_TRUE(lines_.empty());
        // The first second reaches the rescan; the 61 after it bring the window from 60 passes to
        // 121.
        clock_.advance(1s + 61s);
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0], warning(16000000, 121, 18000000));
        monitor_.reset();
    }
}
