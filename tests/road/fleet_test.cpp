// Four cameras, each in namespaces of its own with its own programs, card and certificates, dock
// at the same moment into one controller and one WebDAV store: every folder arrives whole under
// its own camera's name, decrypted equal to that camera's card, ".complete" last, and nothing of
// one camera lands in another's place.
#include "tests/road/fleet.h"

namespace bwc::road {
namespace {

TEST_F(Fleet, FourCamerasDockAtOnceAndNothingMixes)
{
    start_cameras({.cameras = 4, .folder = {.recordings = 2}});
    ASSERT_FALSE(HasFatalFailure());
    dock_all();
    ASSERT_FALSE(HasFatalFailure());
    double road_s = offload_all(120000);
    ASSERT_FALSE(HasFatalFailure());
    everything_separate();
    print_figures(road_s, 0);
}

} // namespace
} // namespace bwc::road
