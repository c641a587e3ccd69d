// The stand-ins the docked session program calls besides the platform: the opt-in upload engine,
// the battery service and the pairing-state service, driven by the session's own clients on a
// private bus.
#include "docked/holster/holster.h"
#include "docked/status/status.h"
#include "docked/upload/transfer.h"
#include "sim/platform/control/control.h"
#include "sim/platform/tests/private_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bwc::Variant;
using bwc::sim::PrivateBus;
using bwc::transfer::VelmarClient;

// Each test starts the simulator binary on its own private bus and works on it from two sides: the
// session's clients or plain bus calls use the services, while `Control` scripts values and
// failures and reads back values and the call log. Start values go in as --value arguments, so
// they hold before the first call. Signals are delivered only while the default main context is
// iterated, as `wait_until` does. A test that expects one therefore subscribes first, makes a
// round trip on the same connection, causes the change and then waits.
constexpr gint64 kUploadMs = 300;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives the printed reply, or the error text if the call fails. Callers search for the name with
// its quotes, as in 'velmar', so that it cannot match inside a longer string.
std::string services(GDBusConnection* conn)
{
    auto r = bwc::dbus::call(conn, "com.norv.sim.Platform1", "/com/norv/sim/Platform1", "com.norv.sim.Platform1",
                             "ListServices", nullptr, "(a(ss))", 5000);
    return r ? r->print() : r.error().message();
}

// Iterates the default context (for signal subscriptions) until `done` or 5 s have passed.
template <class F>
bool wait_until(F done)
{
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    // `done` is tested before the deadline, so a condition that already holds returns true without
    // dispatching anything. The deadline is checked between rounds only: a `done` that makes a
    // blocking call can run past it.
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
    return true;
}

TEST(SimVelmar, OffUnlessEnabled)
{
    PrivateBus bus;
    for (bool enabled : {false, true}) {
        auto sim = bus.start_sim(enabled ? std::vector<std::string>{"--enable", "velmar", "--enable", "prandel"}
                                         : std::vector<std::string>{});
        ASSERT_TRUE(sim) << sim.error().message();
        VelmarClient client(bus.conn.get(), 2000);
        auto st = client.Introspect();
        EXPECT_EQ(bool(st), enabled);
        if (!st) {
            // The domain is checked as well because a timeout or a refused call would also leave
            // `st` empty.
            EXPECT_EQ(st.error().domain(), bwc::transfer::kNotOnBusDomain) << st.error().message();
        }
        EXPECT_EQ(contains(services(bus.conn.get()), "'velmar'"), enabled);
        EXPECT_EQ(contains(services(bus.conn.get()), "'prandel'"), enabled) << "the real battery service owns the name elsewhere";
        EXPECT_EQ(sim->stop(), 0);
    }
    // An unknown service, or one that is both enabled and disabled, ends the process with status
    // 2, and start_sim reports that as its error.
    for (std::vector<std::string> args : {std::vector<std::string>{"--enable", "nosuch"},
                                          {"--enable", "velmar", "--disable", "velmar"}}) {
        auto sim = bus.start_sim(args);
        ASSERT_FALSE(sim) << args[1];
        EXPECT_TRUE(contains(sim.error().message(), "exit status 2")) << sim.error().message();
    }
}

// One docking's worth of engine calls against a script given as start values: finalise, upload the
// manifests, upload the recordings, and what the engine shows afterwards.
TEST(SimVelmar, UploadsFollowTheScript)
{
    const char* kIllegal = "com.norv.bwc.Status.Velmar.Error.IllegalOperation";
    // In the first row both uploads end with 2 and RecordingsStatus moves from 1 to 2.
    // UploadResult=3 ends the recordings upload with 3 and leaves RecordingsStatus at 1.
    // ManifestResult=3 still lets UploadManifests succeed with one folder, but that upload ends
    // with 3 and the recordings are then refused. ManifestFolders=-2 makes the call itself fail,
    // with the status at 3 straight away.
    struct Row {
        const char* name;
        std::vector<std::string> values;  // start values (--value)
        const char* manifests_error;      // "" when UploadManifests succeeds
        int32_t folders;                  // its reply
        int32_t manifest_status;          // ManifestUploadStatus at the end
        const char* recordings_error;     // "" when UploadRecordings is accepted
        int32_t recordings_status;        // RecordingsUploadStatus at the end
        int32_t recordings_after;         // RecordingsStatus at the end
    } rows[] = {
        {"both complete", {}, "", 1, 2, "", 2, 2},
        {"recordings fail", {"velmar.ManifestFolders=3", "velmar.UploadResult=3"}, "", 3, 2, "", 3, 1},
        {"manifests fail", {"velmar.ManifestResult=3"}, "", 1, 3, kIllegal, 0, 1},
        {"no folders to send", {"velmar.ManifestFolders=0"}, "", 0, 0, kIllegal, 0, 1},
        {"engine refuses manifests", {"velmar.ManifestFolders=-2"}, "com.norv.bwc.Status.Velmar.Error.InternalError",
         0, 3, kIllegal, 0, 1},
    };
    PrivateBus bus;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Values are written as GVariant text, where a bare number is an int32, so the uint32 is
        // spelled out.
        std::vector<std::string> args{"--enable", "velmar", "--value", "velmar.UploadMs=uint32 " + std::to_string(kUploadMs)};
        for (const auto& v : row.values) args.insert(args.end(), {"--value", v});
        auto sim = bus.start_sim(args);
        ASSERT_TRUE(sim) << sim.error().message();
        bwc::sim::Control control(bus.conn.get());
        std::vector<std::string> signals;
        // The null member name takes every signal of the interface, so an unexpected one also
        // reaches `signals` and breaks the comparison at the end.
        bwc::dbus::SignalSubscription sub(
            bus.conn.get(), "com.norv.bwc.Velmar", "com.norv.bwc.Velmar", nullptr, "/com/norv/bwc/Velmar",
            [&](const char*, const char*, const char* name, GVariant* p) {
                signals.push_back(name + Variant::borrow(p).print());
            });
        VelmarClient client(bus.conn.get(), 5000);
        // A failed read gives -100, which no row expects. It also differs from Busy, so it ends
        // the wait below and then fails the comparison.
        auto prop = [&](const char* name) {
            auto v = client.Property(name);
            return v ? *v : -100;
        };
        // Busy from the call on, then the scripted status once the upload time has passed.
        auto ends_with = [&](const char* status, int32_t want) {
            gint64 start = g_get_monotonic_time();
            EXPECT_EQ(prop(status), bwc::transfer::Busy) << status;
            EXPECT_TRUE(wait_until([&] { return prop(status) != bwc::transfer::Busy; })) << status;
            // `start` is taken after the upload call has returned, when part of the 300 ms has
            // already passed. The 50 ms of slack makes the lower bound 250000 microseconds.
            EXPECT_GE(g_get_monotonic_time() - start, (kUploadMs - 50) * 1000) << status;
            EXPECT_EQ(prop(status), want) << status;
        };

        ASSERT_TRUE(client.Introspect());
        EXPECT_EQ(prop(bwc::transfer::kRecordingsStatus), bwc::transfer::HasRecordings);
        auto fin = client.FinalizeRecordings();
        ASSERT_TRUE(fin) << fin.error().message();
        EXPECT_TRUE(*fin);

        auto n = client.UploadManifests();
        EXPECT_EQ(bool(n), !*row.manifests_error);
        if (!n) {
            EXPECT_TRUE(contains(n.error().message(), row.manifests_error)) << n.error().message();
        } else {
            EXPECT_EQ(*n, row.folders);
        }
        // Only a positive folder count starts an upload. Otherwise there is no busy phase and the
        // status is final at once: 0 for no folders, 3 for a refused call.
        if (n && *n > 0) {
            ends_with(bwc::transfer::kManifestUploadStatus, row.manifest_status);
        } else {
            EXPECT_EQ(prop(bwc::transfer::kManifestUploadStatus), row.manifest_status);
        }

        // This is accepted only after a manifest upload that ended with 2; the last three rows get
        // here with 3, 0 and 3 and are refused.
        auto up = client.UploadRecordings();
        EXPECT_EQ(bool(up), !*row.recordings_error);
        if (!up) {
            EXPECT_TRUE(contains(up.error().message(), row.recordings_error)) << up.error().message();
        } else {
            ends_with(bwc::transfer::kRecordingsUploadStatus, row.recordings_status);
        }
        EXPECT_EQ(prop(bwc::transfer::kRecordingsUploadStatus), row.recordings_status);
        EXPECT_EQ(prop(bwc::transfer::kRecordingsStatus), row.recordings_after);
        auto has = bwc::dbus::get_property(bus.conn.get(), "com.norv.bwc.Velmar", "/com/norv/bwc/Velmar",
                                           "com.norv.bwc.Velmar", "HasRecordings", 5000);
        ASSERT_TRUE(has) << has.error().message();
        EXPECT_EQ(has->print(), row.recordings_after == 1 ? "true" : "false");

        // Each ended upload was announced with its status; the counters count the started ones.
        std::vector<std::string> want;
        // A refused UploadManifests still announces its end, so the -2 row expects
        // ManifestUploadComplete(3,). Zero folders announce nothing.
        if (!n || *n > 0) want.push_back("ManifestUploadComplete(" + std::to_string(row.manifest_status) + ",)");
        if (up) want.push_back("UploadComplete(" + std::to_string(row.recordings_status) + ",)");
        EXPECT_TRUE(wait_until([&] { return signals.size() >= want.size(); }));
        EXPECT_EQ(signals, want);
        EXPECT_EQ(control.value("velmar.Finalized")->print(), "uint32 1");
        // The refused call leaves this counter at 0 although its completion signal was sent,
        // because no upload was started.
        EXPECT_EQ(control.value("velmar.ManifestUploads")->print(), n && *n > 0 ? "uint32 1" : "uint32 0");
        EXPECT_EQ(control.value("velmar.RecordingUploads")->print(), up ? "uint32 1" : "uint32 0");
        EXPECT_EQ(sim->stop(), 0);
    }
}

TEST(SimVelmar, RepliesAndFailuresAreScriptedAndCallsLogged)
{
    PrivateBus bus;
    auto sim = bus.start_sim({"--enable", "velmar", "--value", "velmar.FinalizeResult=false"});
    ASSERT_TRUE(sim) << sim.error().message();
    bwc::sim::Control control(bus.conn.get());
    VelmarClient client(bus.conn.get(), 5000);
    auto fin = client.FinalizeRecordings();
    ASSERT_TRUE(fin) << fin.error().message();
    EXPECT_FALSE(*fin);

    // Armed for one call. The failure is returned before the handler runs, so the scripted
    // FinalizeResult plays no part in this answer.
    ASSERT_TRUE(control.inject_error("com.norv.bwc.Velmar", "FinalizeRecordings",
                                     "com.norv.bwc.Status.Velmar.Error.InternalError", "card gone", 1));
    auto failed = client.FinalizeRecordings();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(contains(failed.error().message(), "card gone")) << failed.error().message();
    // An engine that has not published yet reads 0; a change is announced.
    std::string changed;
    bwc::dbus::SignalSubscription sub(bus.conn.get(), "com.norv.bwc.Velmar", "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", "/com/norv/bwc/Velmar",
                                      [&](const char*, const char*, const char*, GVariant* p) {
                                          changed += Variant::borrow(p).print();
                                      });
    ASSERT_TRUE(client.Property(bwc::transfer::kRecordingsStatus));  // the match rule is in place
    ASSERT_TRUE(control.set_value("velmar.RecordingsStatus", g_variant_new_int32(0)));
    EXPECT_EQ(*client.Property(bwc::transfer::kRecordingsStatus), 0);
    // Setting the one value produces two signals, with HasRecordings second, so once that has
    // arrived both texts are in `changed`.
    EXPECT_TRUE(wait_until([&] { return contains(changed, "HasRecordings"); }));
    EXPECT_EQ(changed, "('com.norv.bwc.Velmar', {'RecordingsStatus': <0>}, @as [])"
                       "('com.norv.bwc.Velmar', {'HasRecordings': <false>}, @as [])");

    auto calls = control.calls("com.norv.bwc.Velmar", "FinalizeRecordings");
    ASSERT_TRUE(calls) << calls.error().message();
    // The injected failure is logged too, next to the call that was answered with false.
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ(calls->front().args.print(), "(@a{sv} {},)");
    // Property reads are logged under the standard Properties interface, with the engine's
    // interface as their first argument. The last one is the read made just after the value was
    // set to 0.
    auto reads = control.calls("org.freedesktop.DBus.Properties", "Get");
    ASSERT_TRUE(reads);
    ASSERT_FALSE(reads->empty());
    EXPECT_EQ(reads->back().args.print(), "('com.norv.bwc.Velmar', 'RecordingsStatus')");
    EXPECT_EQ(sim->stop(), 0);
}

// The battery and pairing-state services through the docked session's battery reader and
// pairing-state client.
TEST(SimBatteryAndPairing, ReadAndScripted)
{
    PrivateBus bus;
    // The pairing-state client uses the process's system bus.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address(), TRUE);
    auto sim = bus.start_sim({"--enable", "prandel", "--enable", "pairing"});
    ASSERT_TRUE(sim) << sim.error().message();
    bwc::sim::Control control(bus.conn.get());

    auto battery = bwc::status::ChargeStatus(bus.conn.get());
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->ChargePercent, 80u);
    EXPECT_TRUE(battery->IsCharging);
    std::vector<std::string> changed;
    bwc::dbus::SignalSubscription sub(bus.conn.get(), "com.norv.bwc.Prandel", "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", "/com/norv/bwc/Prandel",
                                      [&](const char*, const char*, const char*, GVariant* p) {
                                          changed.push_back(Variant::borrow(p).print());
                                      });
    ASSERT_TRUE(bwc::status::ChargeStatus(bus.conn.get()));  // the match rule is in place
    ASSERT_TRUE(control.set_value("prandel.Capacity", g_variant_new_uint32(42)));
    ASSERT_TRUE(control.set_value("prandel.Capacity", g_variant_new_uint32(42)));  // unchanged: silent
    ASSERT_TRUE(control.set_value("prandel.IsCharging", g_variant_new_boolean(FALSE)));
    // Signals from one sender arrive in the order sent. Once the is_charging change is here, a
    // signal for the repeated 42 would already stand between the two, so the exact comparison
    // proves that there was none.
    EXPECT_TRUE(wait_until([&] { return changed.size() >= 2; }));
    EXPECT_EQ(changed, (std::vector<std::string>{"('com.norv.bwc.Prandel', {'capacity': <uint32 42>}, @as [])",
                                                 "('com.norv.bwc.Prandel', {'is_charging': <false>}, @as [])"}));
    battery = bwc::status::ChargeStatus(bus.conn.get());
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->ChargePercent, 42u);
    EXPECT_FALSE(battery->IsCharging);

    // Used only after the environment names the private bus, because GLib reads the address when
    // it opens the shared system bus connection.
    bwc::dbusclient::DbusClient pairing;
    auto empty = pairing.GetState();
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    bwc::dbusclient::State state{{"H1", {"AA:BB:CC:DD:EE:01", "[General]\nName=YA H1\n"}}};
    ASSERT_TRUE(pairing.SetState(state));
    // The service keeps the very text the client sent. Both sides are printed as GVariants so that
    // the quotes and newlines in it are escaped alike.
    EXPECT_EQ(control.value("pairing.State")->print(), Variant(g_variant_new_string(
                                                           bwc::dbusclient::encode(state).c_str())).print());
    auto back = pairing.GetState();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, state);
    // Sent without the client so that the text need not be a valid state. The refusal must also
    // leave the earlier state in place, which the next read checks.
    auto bad = bwc::dbus::call(bus.conn.get(), "com.norv.corvell", "/com/norv/corvell", "com.norv.corvell",
                               "SetState", g_variant_new("(s)", "not json"), "(b)", 5000);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bwc::dbus::remote_error_name(bad.error()), "org.freedesktop.DBus.Error.Failed");
    auto kept = pairing.GetState();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, state);
    EXPECT_EQ(sim->stop(), 0);
}

} // namespace

// The battery service's name handed to another owner and back ("prandel.Served"): released, it can
// be owned by someone else; taking it back fails while that owner holds it, then succeeds.
TEST(SimBattery, NameHandedOverAndBack)
{
    PrivateBus bus;
    auto sim = bus.start_sim({"--enable", "prandel"});
    ASSERT_TRUE(sim) << sim.error().message();
    bwc::sim::Control control(bus.conn.get());
    // Asks the bus daemon whether anyone owns the name, whoever that is; `served` below asks the
    // simulator whether it is the one.
    auto owned = [&] {
        auto r = bwc::dbus::call(bus.conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "com.norv.bwc.Prandel"),
                                 "(b)", 5000);
        return r && g_variant_get_boolean(r->child(0).get());
    };
    auto served = [&] {
        auto v = control.value("prandel.Served");
        return v && g_variant_get_boolean(v->get());
    };
    ASSERT_TRUE(owned());
    ASSERT_TRUE(control.set_value("prandel.Served", g_variant_new_boolean(FALSE)));
    EXPECT_FALSE(owned());
    EXPECT_FALSE(served());

    // Another owner takes the name; the simulator cannot take it back meanwhile.
    ASSERT_TRUE(bwc::dbus::request_name(bus.conn.get(), "com.norv.bwc.Prandel"));
    // Setting the value succeeds even though the name cannot be taken; the failure shows when the
    // value reads false again. `owned` could not tell here, since the test's own connection holds
    // the name and it would return true.
    ASSERT_TRUE(control.set_value("prandel.Served", g_variant_new_boolean(TRUE)));
    EXPECT_FALSE(served()) << "the name is held by another owner";
    ASSERT_TRUE(bwc::dbus::release_name(bus.conn.get(), "com.norv.bwc.Prandel"));

    ASSERT_TRUE(control.set_value("prandel.Served", g_variant_new_boolean(TRUE)));
    EXPECT_TRUE(served());
    EXPECT_TRUE(owned());
    // Owning the name is not enough: the object must answer again too, still with its starting 80
    // percent.
    auto battery = bwc::status::ChargeStatus(bus.conn.get());
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->ChargePercent, 80u);
    EXPECT_EQ(sim->stop(), 0);
}
