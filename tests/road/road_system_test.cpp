// The whole docked road with the installed programs: a camera that recorded is docked, reboots into
// the docked target, finalises its folder, takes its settings from the controller and offloads
// every recording to the controller's WebDAV store.
#include "tests/road/road.h"

namespace bwc::road {
namespace {

TEST_F(Road, DockingOffloadsEveryRecordingOnce)
{
    record({.recordings = 3});
    ASSERT_FALSE(HasFatalFailure());
    std::string id = dock_and_connect(server.port());
    ASSERT_FALSE(id.empty());
    // Before the offload the camera reports what it holds.
    EXPECT_EQ(pushed.HasRecordings, 1);
    EXPECT_EQ(pushed.HasManifests, 1);

    request_offload(id);
    auto busy = wait_report(id, [](const proto::DockedStatus& r) { return r.OffloadSCU == kScu; });
    EXPECT_TRUE(busy) << "the report names the controller that offloads" << logs();
    auto done = wait_offload_done(id, 60000);
    ASSERT_TRUE(done) << logs();
    EXPECT_TRUE(harness::wait_until([&] { return led_on("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE"); },
                                    std::chrono::seconds(5)));
    EXPECT_FALSE(led_on("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS"));
    EXPECT_FALSE(led_on("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_ERROR"));
    everything_arrived();
}

} // namespace
} // namespace bwc::road
