// The link verdict and the report rule: sequences of state updates and the reports they cause,
// with a worker that runs each report as soon as it is queued.
#include "companion/nestavo/link_state.h"

#include <gtest/gtest.h>

namespace nestavo {
namespace {

const Bssid kA = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};
const Bssid kB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

using U = LinkUpdate;

std::vector<std::string> run(LinkState& s, const std::vector<LinkUpdate>& updates)
{
    std::vector<std::string> reports;
    for (const auto& u : updates)
        if (s.apply(u)) reports.push_back(*s.take_report() ? "link" : "nolink");
    return reports;
}

// Associated with kA on both sides and the interface type known: the link is up and reported.
const std::vector<LinkUpdate> kUp = {U::supplicant(kA), U::kernel_bssid(kA), U::interface_type(2)};

TEST(LinkState, UpdateSequencesAndTheirReports)
{
    struct Case {
        const char* name;
        std::vector<LinkUpdate> before; // applied first, reports not checked
        std::vector<LinkUpdate> updates;
        std::vector<std::string> reports;
        bool link;
    };
    const Case cases[] = {
        {"supplicant and kernel agree, type known: one link", {}, kUp, {"link"}, true},
        {"type known first", {}, {U::interface_type(2), U::supplicant(kA), U::kernel_bssid(kA)}, {"link"}, true},
        {"type unknown: verdict stays undecided", {}, {U::supplicant(kA), U::kernel_bssid(kA), U::bitrate(54000000)},
         {}, false},
        {"kernel cleared, supplicant still connected: nolink", kUp, {U::kernel_bssid(std::nullopt)}, {"nolink"},
         false},
        {"supplicant disconnected: nolink", kUp, {U::supplicant(std::nullopt)}, {"nolink"}, false},
        {"BSSIDs differ: no link", {}, {U::supplicant(kA), U::kernel_bssid(kB), U::interface_type(2)}, {}, false},
        {"all-zero BSSID on both sides is no link", {},
         {U::supplicant(Bssid{}), U::kernel_bssid(Bssid{}), U::interface_type(2)}, {}, false},
        {"bitrate alone reports nothing", kUp, {U::bitrate(1000000), U::bitrate(2000000)}, {}, true},
        {"the same state again reports nothing", kUp, {U::supplicant(kA), U::kernel_bssid(kA)}, {}, true},
        {"interface type changes while up: reported", kUp, {U::interface_type(3)}, {"link"}, true},
        {"roam to another AP: nolink then link", kUp, {U::kernel_bssid(kB), U::supplicant(kB)}, {"nolink", "link"},
         true},
        // While the type is 0 the verdict is kept; the type and BSSID changes of a kept link are
        // still reported.
        {"type back to 0 keeps the verdict", kUp, {U::interface_type(0), U::kernel_bssid(std::nullopt)},
         {"link", "link"}, true},
        {"down while down reports nothing", {}, {U::interface_type(2), U::supplicant(std::nullopt)}, {}, false},
    };
    for (const auto& c : cases) {
        LinkState s;
        run(s, c.before);
        EXPECT_EQ(run(s, c.updates), c.reports) << c.name;
        EXPECT_EQ(s.link(), c.link) << c.name;
    }
}

TEST(LinkState, WpsSessionsHoldReportsAndReportAfterwards)
{
    struct Case {
        const char* name;
        std::vector<LinkUpdate> before;
        std::vector<LinkUpdate> updates;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"link up through a session: link reported at its end", kUp,
         {U::wps_session(true), U::supplicant(std::nullopt), U::supplicant(kA), U::wps_session(false)}, {"link"}},
        // The snapshot is cleared during a session; a cleared snapshot is unknown, so "nolink" is
        // reported too (with an all-zero snapshot it would equal the state and be lost).
        {"no link before and after: nolink reported at its end", {U::interface_type(2)},
         {U::wps_session(true), U::wps_session(false)}, {"nolink"}},
        {"link lost during the session: nolink at its end", kUp,
         {U::wps_session(true), U::kernel_bssid(std::nullopt), U::supplicant(std::nullopt), U::wps_session(false)},
         {"nolink"}},
        {"new AP joined during the session: link at its end", {U::interface_type(2)},
         {U::wps_session(true), U::supplicant(kB), U::kernel_bssid(kB), U::wps_session(false)}, {"link"}},
        {"after the end's report, the rule is the usual one", kUp,
         {U::wps_session(true), U::wps_session(false), U::bitrate(5), U::supplicant(kA)}, {"link"}},
        {"a refused start passes the flag cleared: reported", kUp, {U::wps_session(false)}, {}},
    };
    for (const auto& c : cases) {
        LinkState s;
        run(s, c.before);
        EXPECT_EQ(run(s, c.updates), c.reports) << c.name;
    }
}

// The worker may run a report only after several updates (one kernel message gives BSSID, bitrate
// and interface type at once): one job is queued for them, and it reports the state it finds.
TEST(LinkState, OneReportJobUntilItRuns)
{
    LinkState s;
    EXPECT_FALSE(s.apply(U::supplicant(kA)));
    EXPECT_FALSE(s.apply(U::interface_type(2)));
    EXPECT_TRUE(s.apply(U::kernel_bssid(kA)));
    EXPECT_FALSE(s.apply(U::bitrate(54000000)));
    EXPECT_FALSE(s.apply(U::interface_type(3)));
    EXPECT_EQ(s.take_report(), true);
    // The next change queues again.
    EXPECT_TRUE(s.apply(U::kernel_bssid(std::nullopt)));
    EXPECT_FALSE(s.apply(U::supplicant(std::nullopt)));
    EXPECT_EQ(s.take_report(), false);
    EXPECT_FALSE(s.apply(U::bitrate(1)));
}

// A job queued before a session and run during it reports nothing; the session's end does.
TEST(LinkState, JobRunningDuringASessionReportsNothing)
{
    LinkState s;
    run(s, kUp);
    EXPECT_TRUE(s.apply(U::supplicant(std::nullopt))); // the DISCONNECT at the session's start
    EXPECT_FALSE(s.apply(U::wps_session(true)));
    EXPECT_EQ(s.take_report(), std::nullopt);
    EXPECT_FALSE(s.apply(U::supplicant(kA)));
    EXPECT_TRUE(s.apply(U::wps_session(false)));
    EXPECT_EQ(s.take_report(), true);
}

TEST(LinkState, SnapshotIsClearedDuringASession)
{
    LinkState s;
    run(s, kUp);
    ASSERT_TRUE(s.reported().has_value());
    EXPECT_TRUE(s.reported()->link);
    EXPECT_FALSE(s.apply(U::wps_session(true)));
    EXPECT_FALSE(s.reported().has_value());
    EXPECT_TRUE(s.wps_session());
    EXPECT_TRUE(s.apply(U::wps_session(false)));
    EXPECT_EQ(s.take_report(), true);
    EXPECT_EQ(s.reported()->kernel_bssid, kA);
}

} // namespace
} // namespace nestavo
