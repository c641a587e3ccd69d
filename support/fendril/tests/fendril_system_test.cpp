// The installed fendril for one whole window (121 one-second passes) on the video library's
// stand-in, with a warning level from the environment that is not a number.
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
namespace h = bwc::harness;

TEST(FendrilProcess, WarnsAtTheEndOfAWholeWindow)
{
    std::filesystem::create_directories("/run/krasna");
    std::ofstream("/run/krasna/streams") << "[preview]\nsettings.format=0\nsettings.width=640\n"
                                            "settings.height=480\ninfo.running=true\n"
                                            "[main]\nsettings.format=0\nsettings.width=1920\n"
                                            "settings.height=1080\ninfo.running=true\n"
                                            "info.statistics.bitrate=16000000\n";
    auto started = std::chrono::steady_clock::now();
    auto p = h::Process::start({.argv = {"/usr/bin/fendril"},
                                .env = {{"BWC_BITRATE_WARNING", "12abc"},
                                        {"BWC_BITRATE_MAX", "20000000"}}});
    ASSERT_TRUE(p) << p.error().message();
    auto line = (*p)->wait_for_line("^<4>Bitrate of main video stream", 150s, h::Stream::Err);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(line) << line.error().message();
    // The warning level is the 1080p default (the variable is not a number); the maximum is the
    // environment's.
    EXPECT_EQ(*line, "<4>Bitrate of main video stream is about 16000000 for 121 times, while max "
                     "bitrate is 20000000, so the ratecontroller is probably increasing "
                     "compression currently");
    EXPECT_GE(took, 120s);
    EXPECT_LT(took, 135s);
    EXPECT_EQ((*p)->lines().size(), 1u) << (*p)->tail();
}
