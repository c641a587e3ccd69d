// The controller link dropped while the upload engine uploads media: nothing is lost, and once
// the camera reconnects and the controller orders the offload again, everything is on the server,
// whole and once, ".complete" last.
#include "tests/faults/relay.h"
#include "tests/faults/velmar_fixture.h"
#include "tests/road/road.h"

namespace bwc::road {
namespace {

using namespace std::chrono_literals;

TEST_F(Road, ControllerLinkDroppedDuringTheUpload)
{
    // Three clips of 8 MiB through a relay at 4 MiB/s: the media upload takes several seconds.
    record({.recordings = 3, .size = "24M"});
    ASSERT_FALSE(HasFatalFailure());
    faults::Relay relay(server.port(), faults::kSlowRate);
    std::string id = dock_and_connect(relay.port());
    ASSERT_FALSE(id.empty());
    request_offload(id);
    ASSERT_TRUE(harness::wait_until([&] { return faults::upload_half_way(store(folder)); }, 60s))
        << "no media upload under way" << logs();

    ASSERT_TRUE(scu->command("close " + id));
    ASSERT_TRUE(scu->wait_event("closed " + id, 10000));
    nothing_lost_so_far();

    // The camera dials again; the controller orders the offload again.
    id = wait_session(40000);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; })) << logs();
    nothing_lost_so_far();
    request_offload(id);
    auto done = wait_offload_done(id, 90000);
    ASSERT_TRUE(done) << logs();
    EXPECT_TRUE(harness::wait_until([&] { return led_on("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE"); }, 5s));
    EXPECT_FALSE(led_on("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_ERROR"));
    EXPECT_FALSE(led_on("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS"));
    everything_arrived();
}

} // namespace
} // namespace bwc::road
