// The controller's WebDAV server killed in the middle of a media upload: the upload fails
// clearly, the folder stays on the card with whatever did not arrive, and the next docking
// uploads the folder whole.
#include "tests/faults/velmar_fixture.h"

#include <signal.h>

using namespace std::chrono_literals;
namespace h = bwc::harness;

namespace bwc::faults {
namespace {

TEST_F(VelmarFaults, WebdavServerKilledDuringAMediaUpload)
{
    auto originals = write_recordings(2, 5);
    Relay relay(server.port(), kSlowRate);
    std::string name = offload_frozen_mid_folder(relay, originals);
    if (HasFailure()) return;
    // The server dies with that upload half-way.
    auto httpd = processes("apache2");
    ASSERT_FALSE(httpd.empty());
    for (pid_t p : httpd) kill(p, SIGKILL);
    ASSERT_TRUE(h::wait_until([] { return processes("apache2").empty(); }, 10s));
    relay.release();

    // A clear failure; the folder kept with what did not arrive.
    EXPECT_EQ(wait_final_upload_status(120s), 3) << daemon->tail(30);
    EXPECT_TRUE(h::wait_until([&] { return has_recordings() == 1; }, 10s));
    nothing_lost_so_far(originals, name);
    stop_velmar();
    if (HasFatalFailure()) return;

    next_docking_uploads_everything(originals, name, true);
}

} // namespace
} // namespace bwc::faults
