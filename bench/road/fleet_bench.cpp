// The fleet on the docked road: N cameras, each in namespaces of its own with its own programs,
// card and certificates, dock at the same moment into one controller and one WebDAV store. Times
// N curl --parallel uploads of the same files (each from its camera's namespace) and then the
// road, from RequestRecordings to every camera's ".complete"; then checks that every folder
// arrived whole and separate. Run it through road-fleet.
#include "tests/road/fleet.h"

#include <cstdio>
#include <cstdlib>

namespace bwc::road {
namespace {

using namespace std::chrono_literals;

std::string env_or(const char* name, const char* fallback)
{
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

TEST_F(Fleet, FleetThroughput)
{
    FleetSpec spec{.cameras = unsigned(std::stoul(env_or("FLEET_CAMERAS", "16")))};
    spec.folder.recordings = unsigned(std::stoul(env_or("FLEET_RECORDINGS", "2")));
    spec.folder.size = env_or("FLEET_SIZE", "64M");
    spec.folder.extra_args = {"--clips", env_or("FLEET_CLIPS", "2")};
    spec.folder.timeout = 900s;
    auto made = std::chrono::steady_clock::now();
    start_cameras(spec);
    ASSERT_FALSE(HasFatalFailure());
    std::printf("%u cameras recorded in %.1f s\n", spec.cameras,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
    dock_all();
    ASSERT_FALSE(HasFatalFailure());
    double curl_s = curl_all();
    ASSERT_FALSE(HasFatalFailure());
    double road_s = offload_all(300000);
    ASSERT_FALSE(HasFatalFailure());
    everything_separate();
    print_figures(road_s, curl_s);
}

} // namespace
} // namespace bwc::road
