// velmar killed with SIGKILL in the middle of a folder (a file passed, another half-way) and
// started again at the next docking: nothing half-written counts as uploaded, the restarted
// engine uploads the rest of the folder, and ".complete" comes only after everything.
#include "tests/faults/velmar_fixture.h"

#include <signal.h>

using namespace std::chrono_literals;
namespace h = bwc::harness;

namespace bwc::faults {
namespace {

TEST_F(VelmarFaults, VelmarKilledMidFolderAndRestarted)
{
    auto originals = write_recordings(3, 4);
    Relay relay(server.port(), kSlowRate);
    std::string name = offload_frozen_mid_folder(relay, originals);
    if (HasFailure()) return;
    // The engine dies with that upload half-way.
    ASSERT_EQ(kill(-daemon->pid(), SIGKILL), 0);
    auto st = daemon->wait(10s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->signal, SIGKILL);
    daemon.reset();
    relay.release();
    // The server drops the cut uploads: none of them becomes a file.
    EXPECT_TRUE(h::wait_until([&] { return partial_uploads(store(name)).empty(); }, 20s));
    nothing_lost_so_far(originals, name);
    if (HasFatalFailure()) return;

    next_docking_uploads_everything(originals, name, false);
}

} // namespace
} // namespace bwc::faults
