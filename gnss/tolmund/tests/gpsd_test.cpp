// The three modules with Debian's real gpsd in the sandbox: gpsd reads "/dev/ttyS0", which is a
// pty laid over the path by pty-over, with sim-gnss on its other end; sim-platform plays the LED
// controller.
#include "bus_peer.h"
#include "gpsf.h"
#include "gpslog.h"
#include "gpx_check.h"
#include "receiver_rig.h"
#include "sim/gnss/client.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <mutex>

using namespace std::chrono_literals;
namespace h = bwc::harness;
using namespace tolmund;
namespace gnss = bwc::sim::gnss;

namespace {

// The three LED states a fix can lead to. only() walks through all of them, so a further state
// would have to be added there too.
constexpr const char* kFinding = "LED_STATE_GPS_FINDING_FIX";
constexpr const char* kPoor = "LED_STATE_GPS_FIX_WITH_POOR_ACCURACY";
constexpr const char* kGood = "LED_STATE_GPS_FIX_WITH_GOOD_ACCURACY";
// The receiver's start time in Unix seconds; reported timestamps must not be earlier.
constexpr double kT0 = 1700000000.0;

// Collects the text of delivered lines. The lock lets the client's callbacks append while the test
// body searches or copies.
struct Lines {
    std::mutex m;
    std::vector<std::string> v;
    void add(const std::string& l)
    {
        std::lock_guard g(m);
        v.push_back(l);
    }
    // True if at least one line starts with the prefix; rfind with position 0 compares at the
    // start only.
    bool any(const std::string& prefix)
    {
        std::lock_guard g(m);
        for (const auto& l : v)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    size_t size()
    {
        std::lock_guard g(m);
        return v.size();
    }
    std::vector<std::string> get()
    {
        std::lock_guard g(m);
        return v;
    }
};

// Runs the whole chain: the simulated receiver feeds gpsd, gpsd serves lines to gpsc_ over TCP and
// sends fix signals on the bus, and the store, once a test starts it, turns those into properties,
// LED states and track points. signals_ keeps the same fix signals, so that a test can compare
// what was sent with what was stored.
class WithGpsd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first: it provides the device that gpsd opens and the simulator whose bus is used
        // below. The receiver is also set up before gpsd starts, so gpsd's first reading already
        // says that there is no fix.
        ASSERT_NO_FATAL_FAILURE(rig_.start());
        // No fix until the test says so.
        ASSERT_TRUE(gnss_.mode(1));
        ASSERT_TRUE(gnss_.time(kT0));
        ASSERT_TRUE(gnss_.hdop(20));
        start_gpsd();
        auto c = GpsClient::create();
        ASSERT_TRUE(c) << c.error().message();
        gpsc_ = std::move(*c);
        fixes_ = bwc::dbus::SignalSubscription(
            sim_->bus.get(), nullptr, "org.gpsd", "fix", "/org/gpsd",
            [this](const char*, const char*, const char*, GVariant* p) { signals_.emplace_back(bwc::Variant::borrow(p)); });
    }
    // The store was given references to the client and the LED object, so it has to go before both
    // of them.
    void TearDown() override
    {
        store_.reset();
        mmi_.release();
        gpsc_.reset();
    }

    void start_gpsd()
    {
        // -N keeps gpsd in the foreground, so gpsd_ is the very process that a test can kill and
        // wait for. -n makes it read the receiver without waiting for a client, so fix signals
        // come even while no TCP session is open.
        auto g = h::Process::start({.argv = {"gpsd", "-N", "-n", "-p", "-F", "/run/gpsd.sock", "/dev/ttyS0"}});
        ASSERT_TRUE(g) << g.error().message();
        gpsd_ = std::move(*g);
        ASSERT_TRUE(h::wait_for_file("/run/gpsd.sock", 5s));
        // Up once it takes a TCP session and its control socket writes to the device (the first
        // exchange after its start can take over a second); the probe is a harmless version poll.
        ASSERT_TRUE(h::wait_until([] { return static_cast<bool>(GpsClient::create()); }, 5s, 50ms));
        // A client of its own, because in SetUp this function runs before gpsc_ is created.
        auto probe = GpsClient::create();
        ASSERT_TRUE(probe);
        ASSERT_TRUE(h::wait_until(
            [&] { return static_cast<bool>((*probe)->unix_command(kGpsdControlSocket, "&/dev/ttyS0=b5620a0400000e34")); },
            10s, 50ms));
    }

    // Left to the tests, since some need only the client. It returns once the bus name is owned
    // and the properties are exported; a test that read them earlier could find no service.
    void start_store(uint32_t time_filter = 1)
    {
        ASSERT_TRUE(mmi_.setup());
        // The store keeps working with the client, LED object, clock and timers passed here, so
        // these members must outlive it.
        auto s = FixStore::init(dir_.file("gps"), 0, time_filter, *gpsc_, mmi_, clock_, timers_,
                                GpxPaths{dir_.path(), dir_.file("default")});
        ASSERT_TRUE(s) << s.error().message();
        store_ = std::move(*s);
        ASSERT_TRUE(h::wait_for_bus_name(service::kBusName, 5s));
        ASSERT_TRUE(h::wait_until([] { return service::exported(); }, 5s));
    }

    bool in_force(const char* s) { return bwc::sim::led_in_force(sim_->control, s); }
    // True when the given state is in force and the other two are not: for each state, being in
    // force must equal being the one asked for. Asking for the poor state therefore fails if the
    // finding state was left on as well.
    bool only(const char* s)
    {
        for (const char* o : {kFinding, kPoor, kGood})
            if (in_force(o) != (std::string(o) == s)) return false;
        return true;
    }

    tolmund::testing::ReceiverRig rig_;
    // A reference into rig_, which therefore has to be declared before it.
    std::optional<bwc::sim::RunningSim>& sim_ = rig_.sim;
    std::unique_ptr<h::Process> gpsd_;
    gnss::Client gnss_;
    std::unique_ptr<GpsClient> gpsc_;
    Mmi mmi_;
    bwc::SystemClock clock_;
    bwc::GLibTimers timers_;
    h::TempDir dir_;
    std::unique_ptr<FixStore> store_;
    bwc::dbus::SignalSubscription fixes_;
    // The fix signals in order of arrival, also those the store refuses.
    std::vector<bwc::Variant> signals_;
};

TEST_F(WithGpsd, NmeaFixesBecomePropertiesAndLedStates)
{
    start_store();
    EXPECT_TRUE(only(kFinding));
    // The condition never holds, so this waits the full 500 ms while signals are still handled. A
    // wrongly accepted fix would have time to show.
    h::wait_until([] { return false; }, 500ms);
    EXPECT_EQ(tolmund::testing::get_all()["recording"], "b false");  // no fix in mode 1

    // A poor fix (HDOP 20), then a good one (HDOP 1): gpsd's eph follows the accuracy.
    ASSERT_TRUE(gnss_.mode(3));
    EXPECT_TRUE(h::wait_until([&] { return only(kPoor); }, 3s, 50ms));
    double eph = 0;
    // The call returns the time of the last accepted fix and writes its eph through the pointer.
    // Without any accepted fix the time is -1.
    EXPECT_GT(store_->get_last_time(&eph), 0);
    EXPECT_GT(eph, 100.0);

    ASSERT_TRUE(gnss_.hdop(1));
    ASSERT_TRUE(gnss_.position(-33.856784, 151.215297, 20));
    // Taken after the position command has returned, so the time measured runs from the moved
    // receiver to the changed property, plus up to one 20 ms poll.
    auto moved = std::chrono::steady_clock::now();
    std::map<std::string, std::string> props;
    bool seen = h::wait_until([&] {
        props = tolmund::testing::get_all();
        // Property values are printed with a type letter and a space, such as "d 12.5", so
        // substr(2) leaves the number. The test for an empty text must come before std::stod,
        // which throws on one.
        return props["latitude"].rfind("d -33.8567", 0) == 0 && props["eph"] != "" &&
               std::stod(props["eph"].substr(2)) <= 100.0;
    }, 3s, 20ms);
    auto took = std::chrono::steady_clock::now() - moved;
    ASSERT_TRUE(seen) << props["latitude"] << " " << props["eph"];
    EXPECT_LT(took, 1000ms);
    EXPECT_TRUE(only(kGood));
    EXPECT_EQ(props["recording"], "b true");
    // Compares a prefix: 151.215297 was set, and leaving the last digits free tolerates rounding
    // on the way through the receiver's sentences and gpsd.
    EXPECT_EQ(props["longitude"].rfind("d 151.2152", 0), 0u) << props["longitude"];
    EXPECT_GE(std::stoll(props["timestamp"].substr(2)), static_cast<long long>(kT0));
}

TEST_F(WithGpsd, LinesOfEachCategoryReachTheirSubscribers)
{
    ASSERT_TRUE(gnss_.mode(3));
    Lines nmea, ubx, json;
    auto a = gpsc_->tcp_read_subscribe([&](const std::string& l, uint32_t) { nmea.add(l); }, kCategoryNmea);
    auto b = gpsc_->tcp_read_subscribe([&](const std::string& l, uint32_t) { ubx.add(l); }, kCategoryUbx);
    auto c = gpsc_->tcp_read_subscribe([&](const std::string& l, uint32_t) { json.add(l); }, kCategoryJson);
    ASSERT_TRUE(a && b && c);
    // With 40 payload bytes the frame is 48 bytes long, so 96 hex digits. The subscriber must get
    // exactly this text as its line.
    std::string ver = gnss::to_hex(gnss::ubx_frame(0x0a, 0x04, std::string(40, 'v')));
    // Receiving NMEA and JSON first proves that the session is running. The frame below is sent
    // just once, so it would be lost if it went out before gpsd served this client.
    ASSERT_TRUE(h::wait_until([&] { return nmea.any("$GPGGA,") && json.any("{\"class\":\"VERSION\""); }, 5s));
    ASSERT_TRUE(gnss_.send_ubx(ver));
    ASSERT_TRUE(h::wait_until([&] { return ubx.any(ver); }, 5s)) << ubx.size();
    // Each subscriber must have got lines of its own category alone, recognisable by their first
    // characters, and without any line end.
    for (const auto& l : nmea.get()) EXPECT_EQ(l[0], '$') << l;
    for (const auto& l : ubx.get()) EXPECT_EQ(l.rfind("b562", 0), 0u) << l;
    for (const auto& l : json.get()) EXPECT_EQ(l[0], '{') << l;
    for (auto* lines : {&nmea, &ubx, &json})
        for (const auto& l : lines->get()) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;

    // The last unsubscribe closes the session; the next subscribe opens one.
    GpsClient::Handle ha = *a, hb = *b, hc = *c;
    gpsc_->tcp_read_unsubscribe(ha);
    gpsc_->tcp_read_unsubscribe(hb);
    EXPECT_TRUE(gpsc_->session_open());
    gpsc_->tcp_read_unsubscribe(hc);
    EXPECT_FALSE(gpsc_->session_open());
    Lines again;
    auto d = gpsc_->tcp_read_subscribe([&](const std::string& l, uint32_t) { again.add(l); }, kCategoryNmea);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(gpsc_->session_open());
    EXPECT_TRUE(h::wait_until([&] { return again.any("$GPRMC,"); }, 5s));
    GpsClient::Handle hd = *d;
    gpsc_->tcp_read_unsubscribe(hd);
}

TEST_F(WithGpsd, ControlCommandsReachTheReceiverWhole)
{
    // The largest write: 1017 bytes, a frame with a payload of 1009.
    std::string payload;
    // The low byte of i * 7 runs through all 256 values before it repeats, so the payload holds
    // zeros, line ends and bytes above 127. A command path that treated any of them specially
    // would damage the frame.
    for (int i = 0; i < 1009; ++i) payload += static_cast<char>(i * 7);
    std::string big = gnss::ubx_frame(0x13, 0x40, payload);
    // Eight bytes go around the payload: six before it and two checksum bytes after it, so 1009 +
    // 8 = 1017. As a command this is 12 characters of prefix, 2034 hex digits and the terminator,
    // 2047 bytes in all.
    ASSERT_EQ(big.size(), 1017u);
    const std::string poll = "b5620a0400000e34";
    for (const std::string& hexbytes : {poll, gnss::to_hex(big)}) {
        std::string cmd = "&/dev/ttyS0=" + hexbytes;
        cmd += '\0';  // sent with its terminator, as the assistance writer does
        auto r = gpsc_->unix_command(kGpsdControlSocket, cmd);
        ASSERT_TRUE(r) << r.error().message();
    }
    // Gives an empty list when the query fails, so the wait below simply tries again.
    auto frames = [&] { auto f = gnss_.frames(); return f ? *f : std::vector<std::string>{}; };
    EXPECT_TRUE(h::wait_until([&] {
        auto f = frames();
        // The big frame must arrive exactly once. The poll may be there more often, because
        // start_gpsd() sends the same bytes while it waits for the control socket.
        return std::count(f.begin(), f.end(), gnss::to_hex(big)) == 1 && std::count(f.begin(), f.end(), poll) >= 1;
    }, 3s));
    // gpsd was not started with this device, so it answers ERROR. The terminator is appended
    // separately since a C string ends at its first zero byte.
    auto bad = gpsc_->unix_command(kGpsdControlSocket, std::string("&/dev/ttyS9=00") + '\0');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unexpected response form control socket: 'ERROR\n'");
}

TEST_F(WithGpsd, AfterAGpsdRestartANewSubscribeGetsLines)
{
    ASSERT_TRUE(gnss_.mode(3));
    Lines first;
    auto a = gpsc_->tcp_read_subscribe([&](const std::string& l, uint32_t) { first.add(l); }, kCategoryNmea);
    ASSERT_TRUE(a);
    ASSERT_TRUE(h::wait_until([&] { return first.any("$GPGGA,"); }, 5s));
    // SIGKILL leaves gpsd no chance to close its sessions or remove its socket file.
    ASSERT_TRUE(gpsd_->signal(SIGKILL));
    ASSERT_TRUE(gpsd_->wait(5s));
    EXPECT_TRUE(h::wait_until([&] { return !gpsc_->reader_running(); }, 5s));
    // The file left behind would satisfy the wait in start_gpsd() before the new gpsd had made its
    // own.
    unlink("/run/gpsd.sock");
    start_gpsd();
    Lines second;
    // The first subscription is still held at this point, so this subscribe has to replace the
    // dead session although the client has not lost its last subscriber.
    auto b = gpsc_->tcp_read_subscribe([&](const std::string& l, uint32_t) { second.add(l); }, kCategoryNmea);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_TRUE(gpsc_->reader_running());
    EXPECT_TRUE(h::wait_until([&] { return second.any("$GPGGA,"); }, 5s));
    GpsClient::Handle ha = *a, hb = *b;
    gpsc_->tcp_read_unsubscribe(ha);
    gpsc_->tcp_read_unsubscribe(hb);
}

TEST_F(WithGpsd, AForgedFixChangesNothing)
{
    start_store();
    auto forger = tolmund::testing::forge_fix_as_www();
    ASSERT_TRUE(forger) << forger.error().message();
    ASSERT_TRUE((*forger)->wait_for_line("sent", 5s));
    // The test's own subscription has no sender filter, so an entry here shows that a signal
    // reached this connection; the pause after it gives the store time to react.
    ASSERT_TRUE(h::wait_until([&] { return !signals_.empty(); }, 3s));
    h::wait_until([] { return false; }, 200ms);
    // The receiver stays in mode 1, so gpsd has no fix of its own to offer, and any accepted time
    // would have come from the forged signal.
    EXPECT_EQ(store_->get_last_time(), -1);
    EXPECT_TRUE(only(kFinding));
    EXPECT_EQ(tolmund::testing::get_all()["recording"], "b false");
}

// Fixes from gpsd end up in the GPX file as they came: times, positions, altitude and fix kind,
// as gpsbabel and gpxpy read them.
TEST_F(WithGpsd, FixesBecomeTrackPoints)
{
    start_store();
    ASSERT_TRUE(gps_fix_start_recording(*store_));
    // The accuracy and the step are set before mode 3, so the first fix already has them.
    ASSERT_TRUE(gnss_.hdop(1));
    ASSERT_TRUE(gnss_.step(0.0001, -0.0002));
    ASSERT_TRUE(gnss_.mode(3));
    ASSERT_TRUE(h::wait_until([&] {
        // The queue is guarded by the store's mutex, so even reading its size needs the lock.
        std::lock_guard l(store_->mutex);
        // The queue begins with an entry that holds no fix, so more than 20 entries mean at least
        // 20 fixes.
        return store_->queue.size() > 20;
    }, 10s));
    // The receiver stops first, then the pause lets signals still on their way be handled.
    // Otherwise signals_ could end up with a fix that came too late for the recording.
    ASSERT_TRUE(gnss_.pause());
    h::wait_until([] { return false; }, 400ms);
    std::string where;
    auto r = gps_fix_stop_recording(*store_, &where);
    ASSERT_TRUE(r) << r.error().message();

    // What the store accepted, by the rules of the handler and the 1 s time filter.
    std::vector<tolmund::testing::ReadPoint> expected;
    long long last = -1;
    for (const auto& v : signals_) {
        double t, lat, lon, alt;
        int mode;
        // The children are read by position in the signal: 0 is the time, 1 the mode, 3 and 4
        // latitude and longitude, 6 the altitude.
        g_variant_get_child(v.get(), 0, "d", &t);
        g_variant_get_child(v.get(), 1, "i", &mode);
        g_variant_get_child(v.get(), 3, "d", &lat);
        g_variant_get_child(v.get(), 4, "d", &lon);
        g_variant_get_child(v.get(), 6, "d", &alt);
        // !(t > 0) also drops NaN. The filter compares whole seconds: after a fix at 10.9, last is
        // 10, so one at 10.95 is skipped while one at 11.0 is kept, although it comes only 0.1 s
        // later.
        if (mode < 2 || !(t > 0) || static_cast<long long>(t) < last + 1) continue;
        last = static_cast<long long>(t);
        // Coordinates are compared as text with six decimals. A fix without a finite altitude must
        // give a point without one.
        expected.push_back({0, last, bwc::strprintf("%.6f", lat), bwc::strprintf("%.6f", lon),
                            std::isfinite(alt) ? bwc::strprintf("%.6f", alt) : "none",
                            mode == 3 ? "3d" : "2d"});
    }
    auto points = tolmund::testing::read_outside(where);
    // The minimum keeps the comparison below from passing with two empty or very short lists.
    EXPECT_GE(points.size(), 20u);
    EXPECT_EQ(points, expected);
}

} // namespace
