// The controller's WebDAV server falls silent during an offload with MP4 conversion: connections
// are still accepted, but nothing the camera sends reaches the server and nothing comes back (the
// relay holds the client's bytes). The engine's bus interface keeps answering property reads
// within a second all along, a silent server ends in a clear failure rather than an upload that
// hangs for minutes, and a SIGTERM ends the engine within a few seconds, nothing lost.
#include "tests/faults/velmar_fixture.h"

#include "base/dbus.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace h = bwc::harness;

namespace bwc::faults {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBusAnswer = 1s;        // the longest a property read may take
constexpr auto kShutdown = 6s;         // SIGTERM to exit
constexpr auto kProbeInterval = 100ms;

// Reads every status property of the engine, one after the other, on a thread of its own, and
// keeps the slowest answer.
class BusProbe {
public:
    explicit BusProbe(GDBusConnection* bus) : bus_(bus), thread_([this] { run(); }) {}
    ~BusProbe() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Clock::duration slowest() const { return Clock::duration(slowest_.load()); }
    int reads() const { return reads_.load(); }
    int failures() const { return failures_.load(); }

private:
    void run()
    {
        static const char* const names[] = {"HasRecordings", "RecordingsStatus", "ManifestUploadStatus",
                                            "RecordingsUploadStatus"};
        for (int i = 0; !stop_; i++) {
            auto start = Clock::now();
            auto v = dbus::get_property(bus_, "com.norv.bwc.Velmar", "/com/norv/bwc/Velmar", "com.norv.bwc.Velmar",
                                        names[i % 4], 10000);
            auto took = (Clock::now() - start).count();
            if (!v) failures_++;
            reads_++;
            auto prev = slowest_.load();
            while (took > prev && !slowest_.compare_exchange_weak(prev, took)) {}
            std::this_thread::sleep_for(kProbeInterval);
        }
    }
    GDBusConnection* bus_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> slowest_{0};
    std::atomic<int> reads_{0}, failures_{0};
    std::thread thread_;
};

enum class Silence {
    DuringTheCheck,     // from before the recordings are ordered; SIGTERM while the check waits
    UntilItFails,       // the same, waited out until the offload has failed
    MidConvertedUpload  // once a converted clip passed and another streams
};

struct Case {
    const char* name;
    Silence silence;
};

class ServerStalled : public VelmarFaults, public ::testing::WithParamInterface<Case> {
protected:
    // "current" finalised with MP4 as the destination format; returns the docked folder's name.
    std::string finalize_as_mp4()
    {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "FileType", g_variant_new_string("mp4"));
        auto r = dbus::call(bus.get(), "com.norv.bwc.Velmar", "/com/norv/bwc/Velmar", "com.norv.bwc.Velmar",
                            "FinalizeRecordings", g_variant_new("(a{sv})", &b), "(b)", 30000);
        EXPECT_TRUE(r) << r.error().message();
        return docked_folder(card.root());
    }
    bool a_clip_passed(const std::string& name)
    {
        for (const char* clip : kClips)
            if (!fs::exists(card.path(name + "/REC1/video/" + clip + ".mkv"))) return true;
        return false;
    }

    static constexpr const char* kClips[] = {"clip_0001", "clip_0002", "clip_0003", "clip_0004"};
};

TEST_P(ServerStalled, BusAnswersAndShutdownIsPrompt)
{
    const Case& c = GetParam();
    std::vector<velmar::test::CardClip> clips;
    for (const char* clip : kClips) clips.push_back({"REC1", std::string(clip) + ".mkv", ""});
    card.write_folder(clips);
    // Slow enough for a converted clip to be under way when the server falls silent.
    Relay relay(server.port(), c.silence == Silence::MidConvertedUpload ? 64 << 10 : 0);
    ASSERT_NE(relay.port(), 0);
    start_velmar(relay.port());
    if (HasFatalFailure()) return;
    std::string name = finalize_as_mp4();
    ASSERT_FALSE(name.empty());
    auto n = engine->UploadManifests();
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_TRUE(h::wait_until([&] { return property("ManifestUploadStatus") == 2; }, 30s)) << daemon->tail(20);

    BusProbe probe(bus.get());
    if (c.silence != Silence::MidConvertedUpload) relay.hold();
    Status up;
    ASSERT_TRUE(h::wait_until([&] { return (up = engine->UploadRecordings()).has_value(); }, 10s))
        << up.error().message();
    switch (c.silence) {
    case Silence::DuringTheCheck:
        // The check waits for the TLS handshake, which takes up to 15 s to give up.
        std::this_thread::sleep_for(4s);
        EXPECT_FALSE(daemon->has_line("Connection check before conversion failed")) << "the check ended early";
        break;
    case Silence::UntilItFails:
        // The check gives up, the conversions are refused; the audit uploads give up at their
        // collections' creation: a clear failure, not 2, and the folder stays.
        EXPECT_TRUE(daemon->wait_for_line("Connection check before conversion failed", 40s)) << daemon->tail(20);
        EXPECT_EQ(wait_final_upload_status(90s), 3) << daemon->tail(20);
        break;
    case Silence::MidConvertedUpload:
        ASSERT_TRUE(h::wait_until([&] { return a_clip_passed(name) && upload_half_way(store(name), 16 << 10); }, 120s))
            << "no converted clip passed while another was under way\n" << daemon->tail(20);
        relay.hold();
        std::this_thread::sleep_for(4s);
        EXPECT_NE(property("RecordingsUploadStatus"), 2);
        break;
    }
    probe.stop();
    EXPECT_GT(probe.reads(), 20);
    EXPECT_EQ(probe.failures(), 0);
    EXPECT_LT(probe.slowest(), kBusAnswer) << "a property read took "
                                           << std::chrono::duration<double>(probe.slowest()).count() << " s";

    auto start = Clock::now();
    auto st = daemon->terminate(60s);
    auto took = Clock::now() - start;
    EXPECT_TRUE(st.success()) << st.describe() << "\n" << daemon->tail(30);
    EXPECT_LT(took, kShutdown) << "shutdown took " << std::chrono::duration<double>(took).count() << " s\n"
                               << daemon->tail(30);
    daemon.reset();
    std::cout << "[ figures  ] " << probe.reads() << " property reads, slowest "
              << std::chrono::duration<double, std::milli>(probe.slowest()).count() << " ms; SIGTERM to exit "
              << std::chrono::duration<double, std::milli>(took).count() << " ms" << std::endl;
    // Nothing lost: the folder and its manifest stay, no completion marker; every clip still on
    // the card or whole on the server.
    ASSERT_TRUE(fs::is_regular_file(card.path(name + "/manifest.json")));
    EXPECT_FALSE(fs::exists(store(marker(name))));
    for (const char* clip : kClips) {
        std::string rel = name + "/REC1/video/" + clip;
        EXPECT_TRUE(fs::exists(card.path(rel + ".mkv")) || fs::exists(store(rel + ".mp4"))) << rel;
    }
}

INSTANTIATE_TEST_SUITE_P(Silences, ServerStalled,
                         ::testing::Values(Case{"DuringTheCheck", Silence::DuringTheCheck},
                                           Case{"UntilItFails", Silence::UntilItFails},
                                           Case{"MidConvertedUpload", Silence::MidConvertedUpload}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace bwc::faults
