// From the key press to the first 200 on status.cgi: the installed lumbrin in the sandbox with
// the simulated platform, the real plimsor and the Apache of the companion web bed, a paired phone.
// Each run starts the daemon with the access point off, presses top then side through the mocked
// key device, and polls "getStatus" with the phone's certificate every 10 ms until it answers 200;
// the daemon is stopped (access point and DHCP server off) and the web server it leaves running is
// stopped before the next run.
// Prints each run and the median in milliseconds.
#include "companion/lumbrin/tests/daemon_bed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace lumbrin::daemonbed;

int g_runs = 10;

TEST(LumbrinKeypress, KeyPressToFirstStatus200)
{
    Bed bed;
    // One paired phone (its certificate in the configuration), no requests.
    ASSERT_EQ(prepare(LUMBRIN_WEB_CONF, 1, 1), "");
    bed.start_prepared();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<double> ms;
    for (int i = 0; i < g_runs; ++i) {
        auto d = bed.lumbrin();
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->wait_for_line("Starting main loop", 30s)) << d->tail(20);
        bed.key(kTop, 1);
        g_usleep(20 * 1000);
        const gint64 t0 = g_get_monotonic_time();
        bed.key(kSide, 1);
        bool ok = false;
        while (g_get_monotonic_time() - t0 < 30 * G_USEC_PER_SEC) {
            if (request("/norv-cgi/bwc/status.cgi", api("getStatus"), 0).status == 200) {
                ok = true;
                break;
            }
            g_usleep(10 * 1000);
        }
        const double took = double(g_get_monotonic_time() - t0) / 1000.0;
        ASSERT_TRUE(ok) << d->tail(30);
        bed.key(kSide, 0);
        bed.key(kTop, 0);
        ms.push_back(took);
        std::printf("run %d: %.0f ms\n", i + 1, took);
        auto st = d->terminate(30s);
        ASSERT_TRUE(st.success()) << st.describe();
        stop_leftover_web_server();
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("key press to first getStatus 200: median %.0f ms of %zu runs (min %.0f, max %.0f)\n", median,
                ms.size(), ms.front(), ms.back());
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_runs = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}
