// The server refuses the completion marker once (403 on that path only): the offload is reported
// failed and the folder stays on the card; the next recordings upload retries the marker alone and
// is then completed. At every reading of the status, "completed" comes only with the marker on
// the server.
#include "tests/faults/velmar_fixture.h"

#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace h = bwc::harness;

namespace bwc::faults {
namespace {

class MarkerRefused : public VelmarFaults {
protected:
    // Reads RecordingsUploadStatus and the store together until the status is final; a reading
    // of 2 must find the marker already stored.
    int poll_final(const std::string& name)
    {
        int st = -1;
        bool done = h::wait_until([&] {
            st = property("RecordingsUploadStatus");
            if (st == 2) {
                EXPECT_TRUE(fs::exists(store(marker(name)))) << "completed before the marker was stored";
            }
            return st == 2 || st == 3;
        }, 120s, 1ms);
        return done ? st : -1;
    }
    void restart_server(std::vector<std::string> deny)
    {
        ASSERT_TRUE(server.stop());
        server.set_deny(std::move(deny));
        ASSERT_TRUE(server.start());
    }
};

TEST_F(MarkerRefused, CompletionMarkerRefusedOnceThenRetried)
{
    auto originals = write_recordings(3, 1);
    restart_server({R"(\.json\.complete$)"});
    if (HasFatalFailure()) return;
    start_velmar(server.port());
    if (HasFatalFailure()) return;
    std::string name = finalize();
    order_uploads();
    if (HasFatalFailure()) return;

    EXPECT_EQ(poll_final(name), 3) << daemon->tail(30);
    // Every file arrived; only the marker is missing, and the folder waits for it on the card.
    EXPECT_TRUE(upload_check::compare(store(name), originals, card.key_pem(), work()).empty());
    EXPECT_FALSE(fs::exists(store(marker(name))));
    EXPECT_TRUE(fs::is_regular_file(card.path(name + "/manifest.json"))) << "the folder must stay on the card";
    EXPECT_EQ(has_recordings(), 1) << "a folder without its marker must still be offered for upload";
    auto refused = puts(server.access_log());
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back(), std::make_pair("/webdav/" + marker(name), 403));

    restart_server({});
    if (HasFatalFailure()) return;
    size_t before = puts(server.access_log()).size();
    Status up = engine->UploadRecordings();
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(poll_final(name), 2) << daemon->tail(30);
    everything_arrived(originals, name, before);
    EXPECT_EQ(puts(server.access_log()).size(), before + 1) << "the retry uploaded more than the marker";
    stop_velmar();
}

} // namespace
} // namespace bwc::faults
