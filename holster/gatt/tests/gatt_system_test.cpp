// The GATT client against the fake BlueZ on the sandbox's bus: scanning on a worker thread,
// connection, services, reads, notifications and disconnection on the main context, and the
// result codes of refused calls.
#include "holster/gatt/gatt.h"

#include "sim/bluez/fake_bluez.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace bwc::gatt;
using bwc::sim::FakeBluez;

constexpr const char* kAddr = "C0:FF:EE:00:00:01";

// Runs the default main context until `done` holds or `timeout` passes.
template <class F>
bool pump_until(F done, std::chrono::milliseconds timeout = 5s)
{
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running the context. A condition that stays false makes this a plain wait that still
    // dispatches signals, which is how the tests watch for reports that must not come.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE keeps the iteration from blocking when nothing is pending, because a blocking one
        // could sit past the deadline. The short sleep below keeps the loop from spinning.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Each test gets its own fake BlueZ and its own open adapter "hci0", so call counts and injected
// failures do not carry over from one test to the next.
class GattSystem : public ::testing::Test {
protected:
    // The fake has to be running with "hci0" added before Adapter::open, which refuses an adapter
    // BlueZ does not have. A failed assertion here makes the framework skip the test body, so the
    // bodies use both pointers unchecked.
    void SetUp() override
    {
        auto f = FakeBluez::start();
        ASSERT_TRUE(f) << f.error().message();
        bluez_ = std::move(*f);
        ASSERT_TRUE(bluez_->add_adapter("hci0", "00:1A:7D:DA:71:13"));
        auto a = Adapter::open(bluez_->bus(), "hci0");
        ASSERT_TRUE(a) << a.error().message();
        adapter_ = std::move(*a);
    }
    // Adds the device under kAddr and gives it the sensor layout; the 87 passed here is the
    // battery level the read test expects back. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    std::string add_sensor()
    {
        auto p = bluez_->add_device("hci0", kAddr, "YA H42", true);
        EXPECT_TRUE(p) << p.error().message();
        EXPECT_TRUE(bluez_->set_layout(*p, FakeBluez::sensor_layout(87)));
        return p ? *p : "";
    }
    // Members are destroyed in reverse order, so the adapter goes before the fake whose bus it was
    // opened on.
    std::unique_ptr<FakeBluez> bluez_;
    std::unique_ptr<Adapter> adapter_;
};

// "hci1" is well formed but was never added, so it gives kNotFound. The other names cannot be one
// element of an object path and must give kInvalidParameter instead.
TEST_F(GattSystem, OpenRefusesBadNamesAndMissingAdapters)
{
    struct Case {
        const char* name;
        int code;
    } cases[] = {{"hci1", kNotFound}, {"", kInvalidParameter}, {"hci-0", kInvalidParameter},
                 {"hci0/dev", kInvalidParameter}, {"hci 0", kInvalidParameter}};
    for (const auto& c : cases) {
        auto a = Adapter::open(bluez_->bus(), c.name);
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(code_of(a.error()), c.code) << c.name;
    }
}

// Two devices are advertised and only the second one's name makes the callback end the scan, so
// the test covers reporting, early stopping and the calls made on BlueZ in one run.
TEST_F(GattSystem, ScanReportsNewAndRenamedDevicesAndStopsFromInsideTheCallback)
{
    ASSERT_TRUE(bluez_->advertise("hci0", "C0:FF:EE:00:00:09", "Somebody else"));
    ASSERT_TRUE(bluez_->advertise("hci0", kAddr, "ya h42"));
    // The worker fills these without a lock; the main thread reads them only after join(), which
    // orders the accesses.
    std::vector<std::pair<std::string, std::string>> seen;
    std::thread::id cb_thread;
    auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        auto r = adapter_->scan_enable([&](const std::string& addr, const std::string& name) {
            seen.emplace_back(addr, name);
            cb_thread = std::this_thread::get_id();
            // The scan is asked to run for 20 seconds, so finishing within the 5 second limit
            // below can only come from this call.
            if (name == "ya h42") adapter_->scan_disable();
        }, 20);
        EXPECT_TRUE(r) << r.error().message();
    });
    // The id has to be taken before join(), since a joined thread object reports the empty id.
    std::thread::id worker_id = worker.get_id();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the scan ended when disabled";
    ASSERT_FALSE(seen.empty());
    // Only the last report is fixed: it is the one that disabled the scan. Whether the other
    // device came first is left open.
    EXPECT_EQ(seen.back(), std::make_pair(std::string(kAddr), std::string("ya h42")));
    EXPECT_EQ(cb_thread, worker_id) << "devices are reported on the scanning thread";
    auto calls = bluez_->calls();
    std::vector<std::string> scan;
    // Keeps the three discovery calls and drops everything else the fake recorded, so the
    // comparison checks their order: filter, start, stop.
    for (const auto& c : calls)
        if (c.find("Discovery") != std::string::npos) scan.push_back(c);
    EXPECT_EQ(scan, (std::vector<std::string>{"SetDiscoveryFilter /org/bluez/hci0 Transport=le",
                                              "StartDiscovery /org/bluez/hci0", "StopDiscovery /org/bluez/hci0"}));

    // A second scan: the known device now changes its advertised name.
    ASSERT_TRUE(bluez_->advertise("hci0", kAddr, "YA H43"));
    // The first worker has been joined, so nothing else is using the vector when it is emptied.
    seen.clear();
    std::thread again([&] {
        EXPECT_TRUE(adapter_->scan_enable([&](const std::string& addr, const std::string& name) {
            seen.emplace_back(addr, name);
            if (name == "YA H43") adapter_->scan_disable();
        }, 20));
    });
    again.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().second, "YA H43");
}

TEST_F(GattSystem, ScanEndsAtItsDurationAndReportsRefusals)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(adapter_->scan_enable([](const std::string&, const std::string&) {}, 1));
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms of slack under the requested second, and the upper one allows
    // for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(bluez_->count("StopDiscovery"), 1);

    // The error name decides the code: a name under "org.bluez.Error." maps to kBluezError, a
    // refusal by the bus itself to kDbusError.
    struct Case {
        const char* what;
        const char* error;
        int code;
    } cases[] = {{"StartDiscovery", "org.bluez.Error.InProgress", kBluezError},
                 {"SetDiscoveryFilter", "org.freedesktop.DBus.Error.AccessDenied", kDbusError}};
    for (const auto& c : cases) {
        ASSERT_TRUE(bluez_->fail_next(c.what, 1, c.error));
        auto r = adapter_->scan_enable([](const std::string&, const std::string&) {}, 1);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(code_of(r.error()), c.code) << c.what;
    }
    // The count is still the 1 left by the timed scan at the top, so neither refused scan sent a
    // stop.
    EXPECT_EQ(bluez_->count("StopDiscovery"), 1) << "no stop without a started discovery";
}

TEST_F(GattSystem, ConnectedSensorServicesReadsNotificationsAndDisconnection)
{
    std::string path = add_sensor();
    auto c = Connection::connect(*adapter_, kAddr);
    ASSERT_TRUE(c) << c.error().message();
    auto services = (*c)->primary_services();
    ASSERT_TRUE(services);
    // The first service lies outside the Bluetooth base range and keeps its full text, while the
    // other two are shortened.
    EXPECT_EQ(*services, (std::vector<std::string>{"24fb18fd-c178-6fd4-17b6-be8ffca8c3c0", "0x180f", "0x180a"}));

    auto level = (*c)->read("0x2a19");
    ASSERT_TRUE(level) << level.error().message();
    EXPECT_EQ(*level, std::vector<uint8_t>{87});
    // The full form finds the characteristic as well as the short form does. Its value is empty,
    // which is a successful read and distinct from kNotFound.
    auto empty = (*c)->read("00002a27-0000-1000-8000-00805f9b34fb");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto missing = (*c)->read("0x2a00");
    ASSERT_FALSE(missing);
    EXPECT_EQ(code_of(missing.error()), kNotFound);
    ASSERT_TRUE(bluez_->fail_next("ReadValue", 1, "org.bluez.Error.Failed"));
    auto refused = (*c)->read("0x2a19");
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_of(refused.error()), kBluezError);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> got;
    (*c)->register_notification([&](const std::string& uuid, const std::vector<uint8_t>& v) { got.emplace_back(uuid, v); });
    ASSERT_TRUE((*c)->start_notification(bwc::sim::kHolsterState));
    // The 50 is sent before the two state values, so if it were reported wrongly it would arrive
    // first and break the check of got[0].
    ASSERT_TRUE(bluez_->notify(path, bwc::sim::kBatteryLevel, {50})) << "not notifying: not reported";
    ASSERT_TRUE(bluez_->notify(path, bwc::sim::kHolsterState, {2}));
    ASSERT_TRUE(bluez_->notify(path, bwc::sim::kHolsterState, {1, 0}));
    ASSERT_TRUE(pump_until([&] { return got.size() >= 2; }));
    EXPECT_EQ(got[0], std::make_pair(std::string(bwc::sim::kHolsterState), std::vector<uint8_t>{2}));
    EXPECT_EQ(got[1].second, (std::vector<uint8_t>{1, 0}));
    // Notifications another client started reach the handler with their own UUID.
    ASSERT_TRUE(bluez_->start_foreign_notify(path, bwc::sim::kBatteryLevel));
    ASSERT_TRUE(bluez_->notify(path, bwc::sim::kBatteryLevel, {49}));
    ASSERT_TRUE(pump_until([&] { return got.size() >= 3; }));
    EXPECT_EQ(got[2], std::make_pair(std::string("0x2a19"), std::vector<uint8_t>{49}));

    int disconnects = 0;
    (*c)->on_disconnect([&] { ++disconnects; });
    ASSERT_TRUE(bluez_->drop_connection(path));
    ASSERT_TRUE(pump_until([&] { return disconnects == 1; }));
    // Keeps dispatching for another 200 ms so that a second disconnection report would be seen
    // before the count is checked again.
    pump_until([] { return false; }, 200ms);
    EXPECT_EQ(disconnects, 1);
    // Two state values and the 49 make three; the 50 sent while the battery level was not
    // notifying never arrived.
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(GattSystem, OwnDisconnectIsNoDisconnectionReportAndConnectIsOneAttempt)
{
    std::string path = add_sensor();
    auto c = Connection::connect(*adapter_, kAddr);
    ASSERT_TRUE(c) << c.error().message();
    int disconnects = 0;
    (*c)->on_disconnect([&] { ++disconnects; });
    ASSERT_TRUE((*c)->start_notification("24fb2adf-c178-6fd4-17b6-be8ffca8c3c0"));
    EXPECT_TRUE((*c)->stop_notification("24fb2adf-c178-6fd4-17b6-be8ffca8c3c0"));
    EXPECT_TRUE((*c)->disconnect());
    pump_until([] { return false; }, 200ms);
    EXPECT_EQ(disconnects, 0);

    ASSERT_TRUE(bluez_->fail_next("Connect", 1, "org.bluez.Error.Failed"));
    // The successful connection above has already been counted, so the test compares the
    // difference: exactly 1 means the refused attempt was not repeated.
    int before = bluez_->count("Connect ");
    auto refused = Connection::connect(*adapter_, kAddr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_of(refused.error()), kBluezError);
    EXPECT_EQ(bluez_->count("Connect ") - before, 1);
    // No device was added under this address, so the call fails with a bus error outside
    // "org.bluez.Error." and maps to kDbusError.
    auto unknown = Connection::connect(*adapter_, "C0:FF:EE:00:00:77");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(code_of(unknown.error()), kDbusError);
}

} // namespace
