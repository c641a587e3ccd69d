// Memory and latency of the docked session program: resident memory after start, after an hour of
// keep-alive traffic (a minute idle with the program's own pings, then 1200 pings from the
// controller, as many as an hour of the 3 s keep-alive) and after 1000 status requests, and the
// time from each RequestStatus to its report at the controller. Runs inside the sandbox with the
// installed programs (see bench/trelmo/trelmo-session).
#include "docked/trelmo/tests/bed.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <thread>

namespace {

using namespace trelmo_bed;

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long env_long(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

TEST_F(Bed, SessionMemoryAndStatusLatency)
{
    const long idle_s = env_long("BENCH_IDLE_SECONDS", 60);
    const long pings = env_long("BENCH_PINGS", 1200);
    const long requests = env_long("BENCH_REQUESTS", 1000);

    start_platform();
    start_trelmo();
    std::string id = wait_session();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }));
    // Let the session's start-up reports pass.
    while (wait_report(id, [](const proto::DockedStatus&) { return true; }, 2000)) {
    }
    long start = rss_kib(trelmo->pid());

    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    auto r = scu->command("ping " + id + " " + std::to_string(pings), 120000);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(scu->command("list"));
    long after_idle = rss_kib(trelmo->pid());

    std::vector<double> ms;
    ms.reserve(size_t(requests));
    std::string request = frame_hex(proto::RequestStatus{});
    for (long i = 0; i < requests; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(scu->command("send " + id + " " + request));
        ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }, 10000)) << "request " << i;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    long after_requests = rss_kib(trelmo->pid());
    std::sort(ms.begin(), ms.end());
    double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size());

    std::printf("trelmo resident memory: %ld KiB at session start, %ld KiB after %ld s idle + %ld pings, "
                "%ld KiB after %ld status requests\n",
                start, after_idle, idle_s, pings, after_requests, requests);
    std::printf("RequestStatus -> report at the controller: median %.2f ms, mean %.2f ms, p99 %.2f ms, worst %.2f ms "
                "(%ld requests)\n",
                ms[ms.size() / 2], mean, ms[ms.size() * 99 / 100], ms.back(), requests);
    ASSERT_TRUE(trelmo->signal(SIGTERM));
    auto st = trelmo->wait(10000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit status 0");
}

} // namespace
