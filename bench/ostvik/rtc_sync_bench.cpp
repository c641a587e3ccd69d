// The clock error at the set: ostvik against `hwclock --hctosys --rtc /dev/rtc0`, both reading
// the same simulated RTC through the device shim and setting the clock through the clock shim.
// The error of one run is the time the program set minus the RTC's time (with its fraction) at
// the monotonic instant of the set. Each run starts at a random phase of the RTC's second.
//
// Run inside the sandbox with the stage of a built tree:
//   tests/harness/sandbox --stage BUILD/stage -- BUILD/bench/ostvik/rtc_sync_bench [RUNS=20]
#include "sim_rtc.h"

#include "tests/harness/harness.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace h = bwc::harness;
using bwc::ostvik::testing::SimulatedRtc;

namespace {

// The error of one run in microseconds, or NaN when the program set nothing.
double one_run(SimulatedRtc& rtc, const std::vector<std::string>& argv, const std::string& log,
               std::mt19937& rng)
{
    std::remove(log.c_str());
    rtc.next_edge_in(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 999999)(rng)));
    auto r = h::run({.argv = argv, .env = rtc.child_env(log), .echo = false}, 20s);
    if (!r || !r->status.success()) {
        fprintf(stderr, "%s failed: %s\n%s", argv[0].c_str(),
                r ? r->status.describe().c_str() : r.error().message().c_str(), r ? r->err().c_str() : "");
        return NAN;
    }
    double error = NAN;
    for (const auto& c : bwc::clockshim::read_calls(log)) {
        if (c.function != "settimeofday" || c.args.size() != 2 || c.args[0] == "-") continue;
        double set = double(std::stoll(c.args[0])) + double(std::stoll(c.args[1])) / 1e6;
        error = (set - rtc.time_at(c.monotonic_ns)) * 1e6;
    }
    return error;
}

struct Summary {
    double median, p90, worst;
};

Summary summarise(std::vector<double> v)
{
    for (auto& x : v) x = std::fabs(x);
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2 - (v.size() % 2 == 0 ? 1 : 0)], v[size_t(double(v.size() - 1) * 0.9)], v.back()};
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 20;
    if (runs < 1 || runs > 200) {
        fprintf(stderr, "usage: %s [RUNS=20] (1..200)\n", argv[0]);
        return 2;
    }
    // The RTC's answering thread must not wait behind the machine's other work any more than a
    // hardware RTC would: it runs (as every thread started from here) at a real-time priority,
    // below the one both tools take for their poll.
    sched_param rt{};
    rt.sched_priority = 50;
    if (sched_setscheduler(0, SCHED_FIFO, &rt) != 0) perror("sched_setscheduler (figures will be noisier)");
    h::TempDir tmp;
    SimulatedRtc rtc(tmp.file("rtc.sock"), 1706745597);
    std::mt19937 rng(12345);
    const std::vector<std::pair<const char*, std::vector<std::string>>> tools = {
        {"ostvik", {"/usr/bin/ostvik"}},
        {"hwclock", {"hwclock", "--hctosys", "--rtc", "/dev/rtc0"}},
    };
    std::vector<Summary> results;
    for (const auto& [name, cmd] : tools) {
        std::vector<double> errors;
        for (int i = 0; i < runs; ++i) {
            double e = one_run(rtc, cmd, tmp.file("clock.log"), rng);
            if (std::isnan(e)) return 1;
            errors.push_back(e);
        }
        results.push_back(summarise(errors));
        printf("%-8s |error| at the set over %d runs: median %.1f us, p90 %.1f us, worst %.1f us\n",
               name, runs, results.back().median, results.back().p90, results.back().worst);
    }
    printf("ratio of medians ostvik / hwclock: %.2f\n", results[0].median / results[1].median);
    return 0;
}
