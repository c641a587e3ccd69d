// sim-field: a morning in the field before the docking, shown step by step. Inside the sandbox,
// with the platform simulator running, it starts the camera's production programs of the operation
// state (the recording database sarvik, the feedback service plimsor on the mocked vibrator and
// beeper, the battery service prandel on a umockdev gauge, the operation control kestrove on the
// mocked key device with its installed rules), then plays the wearer: a press of the main key
// starts a recording (both recorders, a real clip from the simulated recording service); while it
// records the gauge falls to 7 % and prandel warns (LowPowerWarning), a long press toggles stealth
// and another toggles it back, a bookmark is written into the recording database the way the phone
// app writes one, and a second press ends the recording. The holster's sensor (the fake BlueZ)
// reports the camera drawn: vorlick asks kestrove to record ("Holster"), a key press stops it. A
// last recording runs until prandel's low-power analysis finds the battery about to give out: its
// LowPower ends the recording as "Battery Low". It ends with the recordings' rows as sarvik keeps
// them, and every program stopped (sarvik last, so its database copy on the card is current).
// sim-platform serves the battery's name again once prandel has ended (the docking reads it).
//
// One program rather than a shell script: it hosts the mocked input devices and waits on the
// platform's call log, all with bounded waits.
#include "base/dbus.h"
#include "sim/bluez/fake_bluez.h"
#include "sim/controller/show.h"
#include "sim/gnss/client.h"
#include "sim/platform/control/testing.h"
#include "sim/recorder/testing.h"
#include "tests/harness/devmock/input_device.h"
#include "tests/harness/harness.h"

#include <gio/gio.h>
#include <glib.h>
#include <getopt.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace h = bwc::harness;
namespace devmock = bwc::devmock;
using namespace std::chrono_literals;

constexpr const char* kKeyDevice = "/dev/input/event2";
constexpr const char* kVibratorPath = "/dev/input/by-path/platform-vibrator-event";
constexpr const char* kBeeperPath = "/dev/input/by-path/platform-beeper-event";
constexpr const char* kOpstateRun = "/run/kestrove/operation-state.state";
constexpr const char* kRecording = "com.norv.recording.RecordingControl";
constexpr const char* kGpsdSocket = "/run/gpsd.sock";
constexpr const char* kGpxFolder = "/tmp/tolmund-gpx";
constexpr double kLat = 59.3293, kLon = 18.0686;  // where the morning's fixes start
constexpr uint16_t kMainKey = 260;  // the main key's code in the installed input definitions
constexpr uint16_t kPowerGoodKey = 236;  // external power present, on "/dev/input/event2"
constexpr const char* kPrandel = "com.norv.bwc.Prandel";
constexpr const char* kCapacityChanged = "/run/prandel/capacity_changed";
constexpr const char* kHolsterName = "H42";  // the paired holster sensor ("YA H42")

using bwc::demo::say;
using bwc::demo::slurp;
using bwc::demo::step;

std::string line_of(const std::string& text, const std::string& key)
{
    auto at = text.find(key + "=");
    if (at == std::string::npos) return "";
    auto end = text.find('\n', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class Field {
public:
    Field(std::string results, unsigned seconds, bool gnss) : results_(std::move(results)), seconds_(seconds), gnss_(gnss)
    {
    }
    ~Field()
    {
        stop_all();
        if (testbed_) g_object_unref(testbed_);
    }
    bool run();
    void write_results() const { results_.write(); }

private:
    bool fail(const std::string& name, const std::string& why, const h::Process* p = nullptr)
    {
        return results_.fail(name, why, p);
    }
    void record(const std::string& name, bool ok, const std::string& detail) { results_.record(name, ok, detail); }
    int calls(const std::string& method) const
    {
        auto c = control_->calls(kRecording, method);
        return c ? int(c->size()) : -1;
    }
    // A key record now on the monotonic clock, as the kernel stamps them.
    void key(int32_t value)
    {
        const gint64 now = g_get_monotonic_time();
        keys_->send({{now / G_USEC_PER_SEC, now % G_USEC_PER_SEC, EV_KEY, kMainKey, value}});
    }
    void press(std::chrono::milliseconds held)
    {
        key(1);
        std::this_thread::sleep_for(held);
        key(0);
    }
    std::string last_recording() const;
    std::optional<bwc::Variant> sarvik_row(const std::string& recording) const;
    bool start_gnss();
    bool gpsd_answers() const;
    bool start_programs();
    bool record_and_mark();
    void make_testbed();
    bool start_prandel();
    void gauge(unsigned percent, unsigned mah, unsigned mv);
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    std::pair<std::string, std::string> triggers_of(const std::string& recording, std::chrono::milliseconds timeout);
    std::string leds_like(const std::string& part) const;
    bool battery_warning();
    bool holster_draw();
    bool battery_low();
    void stop_all();
    void stop_ranfel();

    bwc::demo::Results results_;
    unsigned seconds_;
    bool gnss_;
    h::TempDir work_;
    bwc::GObjectPtr<GDBusConnection> bus_;
    std::optional<bwc::sim::Control> control_;
    std::unique_ptr<devmock::InputDevice> keys_, beeper_, vibrator_, power_;
    std::unique_ptr<h::Process> sarvik_, plimsor_, kestrove_, receiver_, gpsd_, tolmund_, prandel_, vorlick_;
    std::unique_ptr<bwc::sim::FakeBluez> bluez_;
    UMockdevTestbed* testbed_ = nullptr;
    bwc::GCharPtr sysroot_;
    std::string gauge_dir_;            // the gauge's attributes in the testbed
    bool prandel_handed_over_ = false;  // sim-platform let go of com.norv.bwc.Prandel
    bool warned_ = false;               // prandel warned (its low-power analysis runs)
    std::vector<std::string> battery_signals_;  // prandel's signals as they arrived
    std::vector<bwc::dbus::SignalSubscription> subs_;
    std::unique_ptr<h::NotifySocket> notify_;
};

// The recording the main recorder writes now (or wrote last).
std::string Field::last_recording() const
{
    auto r = bwc::dbus::call(bus_.get(), kRecording, "/com/norv/recording/RecordingControl", kRecording,
                             "GetRecordersStatistics", nullptr, "(a(ssssssustt))", 5000);
    if (!r) return "";
    bwc::Variant list = r->child(0);
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        const char *n = nullptr, *rec = nullptr;
        g_variant_get_child(list.get(), i, "(&sss&sssustt)", &n, nullptr, nullptr, &rec, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
        if (std::string(n) == "bwc") return rec;
    }
    return "";
}

// The recording's row as sarvik answers it (RetrieveRecordings).
std::optional<bwc::Variant> Field::sarvik_row(const std::string& recording) const
{
    auto r = bwc::dbus::call(bus_.get(), "com.norv.bwc.Sarvik", "/com/norv/bwc/Sarvik", "com.norv.bwc.Sarvik",
                             "RetrieveRecordings", nullptr, "(aa{sv})", 5000);
    if (!r) return std::nullopt;
    bwc::Variant list = r->child(0);
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        bwc::Variant d = list.child(i);
        const char* id = nullptr;
        if (g_variant_lookup(d.get(), "recording_id_bwc", "&s", &id) && recording == id) return d;
    }
    return std::nullopt;
}

// gpsd's control socket answers a command for the receiver's device (the first exchange after
// gpsd's start can take over a second).
bool Field::gpsd_answers() const
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kGpsdSocket);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // An empty UBX frame of a class no one uses: gpsd passes it to the receiver and says OK.
        const std::string cmd = "&/dev/ttyS0=b562ff000000fffc\n";
        char buf[64] = {};
        ok = write(fd, cmd.data(), cmd.size()) == ssize_t(cmd.size()) && read(fd, buf, sizeof buf - 1) > 0 &&
             std::string(buf).rfind("OK", 0) == 0;
    }
    close(fd);
    return ok;
}

// The GNSS receiver played by sim-gnss on a pty over "/dev/ttyS0", Debian's gpsd reading it, and
// the production tolmund on gpsd with its two power switches in umockdev's sysfs testbed.
bool Field::start_gnss()
{
    step("GNSS: sim-gnss on /dev/ttyS0, gpsd, tolmund: a fix before the first recording");
    mkdir("/run/bwc-sim", 0755);
    auto rx = h::Process::start({.argv = {BWC_PTY_OVER, "/dev/ttyS0", "--", "/usr/libexec/bwc-sim/sim-gnss", "--tty-fd",
                                          "3", "--rate", "5"},
                                 .echo = false});
    if (!rx) return fail("gnss fix", "sim-gnss: " + rx.error().message());
    receiver_ = std::move(*rx);
    if (!receiver_->wait_for_line("sim-gnss: ready", 5000ms)) return fail("gnss fix", "sim-gnss not ready", receiver_.get());
    bwc::sim::gnss::Client gnss;
    // Fix times run ahead of the clock (five fixes a second, one second each), so the fix read at
    // the stop trigger is always later than the one read at the start.
    if (!gnss.time(double(time(nullptr))) || !gnss.position(kLat, kLon, 28) || !gnss.step(0.00002, 0.00003) ||
        !gnss.hdop(1) || !gnss.mode(3))
        return fail("gnss fix", "sim-gnss refused its track");
    unlink(kGpsdSocket);
    auto g = h::Process::start({.argv = {"gpsd", "-N", "-n", "-p", "-F", kGpsdSocket, "/dev/ttyS0"}, .echo = false});
    if (!g) return fail("gnss fix", "gpsd: " + g.error().message());
    gpsd_ = std::move(*g);
    if (!h::wait_until([&] { return gpsd_answers(); }, 15000ms, 100ms))
        return fail("gnss fix", "gpsd's control socket did not answer", gpsd_.get());
    say("sim-gnss: a receiver on /dev/ttyS0 at 5 fixes a second from %.4f,%.4f; gpsd reads it", kLat, kLon);

    make_testbed();
    for (const char* dev : {"gps_uart_enable", "gps_enable"}) {
        std::string rec = std::string("P: /devices/virtual/gpiomap/") + dev + "\nE: SUBSYSTEM=gpiomap\nA: value=0\n";
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, rec.c_str(), &err)) {
            std::string why = err ? err->message : "umockdev";
            g_clear_error(&err);
            return fail("gnss fix", why);
        }
    }
    const std::string base = std::string(sysroot_.get()) + "/sys/devices/virtual/gpiomap/";
    (void)gnss.command("powerfiles " + base + "gps_uart_enable/value " + base + "gps_enable/value");
    fs::create_directories(kGpxFolder);
    std::ofstream(std::string("/etc/tessor/tolmund.cfg"))
        << "[RUNNING_CONF]\ngps_mmi_enabled=true\ngps_enabled=true\ncamera_recording_monitor=true\n"
           "gps_assist_enabled=false\n[GPX_CONF]\ngps_record_period=300\ngps_folder=" << kGpxFolder
        << "\n[SYNC_RECORDING]\ngps_sync_interval=31\ngps_sync_duration=30\ngps_record_interval=5\n"
           "gps_download_duration=2\ngps_db_dump_interval=300\n";
    auto t = h::Process::start({.argv = {"/usr/bin/tolmund"},
                                .env = {{"UMOCKDEV_DIR", sysroot_.get()}, {"LD_PRELOAD", BWC_UMOCKDEV_PRELOAD}},
                                .echo = false});
    if (!t) return fail("gnss fix", "tolmund: " + t.error().message());
    tolmund_ = std::move(*t);
    if (!tolmund_->wait_for_line("Location data \\(tolmund\\) is enabled", 20000ms))
        return fail("gnss fix", "tolmund did not enable location data", tolmund_.get());
    std::string lat;
    bool fixed = h::wait_until(
        [&] {
            auto r = bwc::dbus::call(bus_.get(), "com.norv.bwc.Tolmund", "/com/norv/bwc/Tolmund",
                                     "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "com.norv.bwc.Tolmund", "latitude"), "(v)", 2000);
            if (!r) return false;
            bwc::Variant v = r->child(0);
            bwc::Variant inner(g_variant_get_variant(v.get()));
            if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_DOUBLE)) return false;
            lat = std::to_string(g_variant_get_double(inner.get()));
            return g_variant_get_double(inner.get()) > 1;
        },
        20000ms, 200ms);
    if (!fixed) return fail("gnss fix", "no fix on tolmund's bus properties", tolmund_.get());
    say("tolmund: receiver powered (%s), location enabled, latitude %s on com.norv.bwc.Tolmund",
        (slurp(base + "gps_uart_enable/value").substr(0, 1) + slurp(base + "gps_enable/value").substr(0, 1)).c_str(),
        lat.c_str());
    record("gnss fix", true, "tolmund on gpsd, latitude " + lat);
    return true;
}

bool Field::start_programs()
{
    step("a morning in the field: the operation state's programs (sarvik, plimsor, kestrove on the mocked keys)");

    auto s = bwc::sim::recorder::start_sarvik();
    if (!s) return fail("field programs", "sarvik: " + s.error().message());
    sarvik_ = std::move(*s);
    say("sarvik: the recording database is open, listening to the recording service");

    auto k = devmock::InputDevice::create(work_.file("keys"));
    auto v = devmock::InputDevice::create(work_.file("vibrator"));
    auto b = devmock::InputDevice::create(work_.file("beeper"));
    if (!k || !v || !b) return fail("field programs", "the mocked input devices could not be made");
    keys_ = std::move(*k), vibrator_ = std::move(*v), beeper_ = std::move(*b);
    std::map<std::string, std::string> env;
    for (const auto& kv : devmock::child_env(devmock::map_value({{kKeyDevice, keys_->socket_path()},
                                                                 {kVibratorPath, vibrator_->socket_path()},
                                                                 {kBeeperPath, beeper_->socket_path()}}))) {
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }

    auto p = h::Process::start({.argv = {"/usr/bin/plimsor"}, .env = env, .echo = false});
    if (!p) return fail("field programs", "plimsor: " + p.error().message());
    plimsor_ = std::move(*p);
    if (!h::wait_for_bus_name("com.norv.Plimsor", 10000ms))
        return fail("field programs", "plimsor did not take its bus name", plimsor_.get());
    say("plimsor: com.norv.Plimsor on the mocked vibrator and beeper");

    const bool battery = start_prandel();
    if (!battery) say("the morning goes on without the battery service");

    auto n = h::NotifySocket::create();
    if (!n) return fail("field programs", n.error().message());
    notify_ = std::move(*n);
    env.insert(notify_->env());
    (void)control_->clear_calls();
    auto kp = h::Process::start({.argv = {"/usr/bin/kestrove"}, .env = env, .echo = false});
    if (!kp) return fail("field programs", "kestrove: " + kp.error().message());
    kestrove_ = std::move(*kp);
    auto ready = notify_->wait_for("READY=1", 60000ms);
    if (!ready) return fail("field programs", "kestrove did not notify READY=1", kestrove_.get());
    if (!keys_->wait_open(1, 10000ms)) return fail("field programs", "kestrove did not open the keys", kestrove_.get());
    say("kestrove: READY=1 after %d CreateRecorder calls (main and scrubbing recorder), keys open", calls("CreateRecorder"));
    record("field programs", true, battery ? "sarvik, plimsor, prandel, kestrove READY=1" : "sarvik, plimsor, kestrove READY=1");
    return true;
}

bool Field::record_and_mark()
{
    step("the wearer presses the main key: a recording starts");
    const int starts = calls("StartRecording");
    const size_t beeps = beeper_->written().size();
    press(80ms);
    const auto pressed = std::chrono::steady_clock::now();
    if (!h::wait_until([&] { return calls("StartRecording") >= starts + 2; }, 10000ms))
        return fail("key press records", "no StartRecording on both recorders", kestrove_.get());
    const std::string rec = last_recording();
    say("recording service: StartRecording on both recorders, recording %s", rec.c_str());
    (void)h::wait_until([&] { return beeper_->written().size() > beeps; }, 3000ms);
    say("plimsor: %zu sound(s) played on the beeper, %zu vibration(s)", beeper_->written().size() - beeps,
        vibrator_->written().size());
    say("operation state: %s", line_of(slurp(kOpstateRun), "recording_state").c_str());
    record("key press records", !rec.empty(), "recording " + rec.substr(0, 8));

    // While it records, the battery falls to 7 %.
    warned_ = battery_warning();

    step("a long press (1.8 s): stealth on; another: stealth off (the installed rules)");
    press(1800ms);
    bool on = h::wait_until([&] { return slurp(kOpstateRun).find("stealth_mode_on=true") != std::string::npos; }, 5000ms);
    say("operation state: %s", line_of(slurp(kOpstateRun), "stealth_mode_on").c_str());
    press(1800ms);
    bool off = h::wait_until([&] { return slurp(kOpstateRun).find("stealth_mode_on=false") != std::string::npos; }, 5000ms);
    say("operation state: %s", line_of(slurp(kOpstateRun), "stealth_mode_on").c_str());
    record("long press", on && off, on && off ? "stealth on and off again" : "stealth did not toggle");

    step("a bookmark on the running recording, written into sarvik's database as the phone app writes one");
    int32_t id = 0;
    if (auto row = sarvik_row(rec)) g_variant_lookup(row->get(), "id", "i", &id);
    if (id <= 0) {
        (void)fail("bookmark", "sarvik holds no row for " + rec, sarvik_.get());
    } else {
        GDateTime* t = g_date_time_new_now_utc();
        bwc::GCharPtr now(g_date_time_format_iso8601(t));
        g_date_time_unref(t);
        GVariantBuilder bld;
        g_variant_builder_init(&bld, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&bld, "{sv}", "id", g_variant_new_int32(id));
        g_variant_builder_add(&bld, "{sv}", "start_time", g_variant_new_string(now.get()));
        g_variant_builder_add(&bld, "{sv}", "description", g_variant_new_string("stopped a cyclist at the bridge"));
        auto r = bwc::dbus::call(bus_.get(), "com.norv.bwc.Sarvik", "/com/norv/bwc/Sarvik", "com.norv.bwc.Sarvik",
                                 "CreateBookmark", g_variant_new("(a{sv})", &bld), "(a{sv})", 5000);
        if (!r) {
            (void)fail("bookmark", "CreateBookmark: " + r.error().message());
        } else {
            gint32 bm = 0;
            bwc::Variant d = r->child(0);
            g_variant_lookup(d.get(), "created_bookmark_id", "i", &bm);
            say("sarvik: CreateBookmark {id %d, start_time %s} -> created_bookmark_id %d", id, now.get(), bm);
            record("bookmark", bm > 0, "bookmark " + std::to_string(bm) + " on recording row " + std::to_string(id));
        }
    }

    std::this_thread::sleep_until(pressed + std::chrono::seconds(seconds_));
    step("the wearer presses the main key again: the recording ends");
    const int stops = calls("StopRecording");
    press(80ms);
    if (!h::wait_until([&] { return calls("StopRecording") >= stops + 2; }, 10000ms))
        return fail("recording in database", "no StopRecording on both recorders", kestrove_.get());
    say("recording service: StopRecording on both recorders");
    std::string on_trigger, off_trigger;
    h::wait_until([&] {
        auto row = sarvik_row(rec);
        const char *a = nullptr, *b = nullptr;
        if (row && g_variant_lookup(row->get(), "start_trigger", "&s", &a) &&
            g_variant_lookup(row->get(), "stop_trigger", "&s", &b))
            on_trigger = a, off_trigger = b;
        return !off_trigger.empty();
    }, 10000ms);
    say("sarvik: recording %s, start trigger \"%s\", stop trigger \"%s\"", rec.c_str(), on_trigger.c_str(),
        off_trigger.c_str());
    std::string where = "no position";
    if (auto row = sarvik_row(rec)) {
        double lat0 = 0, lon0 = 0, lat1 = 0, lon1 = 0;
        if (g_variant_lookup(row->get(), "gps_start_latitude", "d", &lat0) &&
            g_variant_lookup(row->get(), "gps_start_longitude", "d", &lon0) &&
            g_variant_lookup(row->get(), "gps_stop_latitude", "d", &lat1) &&
            g_variant_lookup(row->get(), "gps_stop_longitude", "d", &lon1)) {
            char b[96];
            std::snprintf(b, sizeof b, "%.5f,%.5f -> %.5f,%.5f", lat0, lon0, lat1, lon1);
            where = b;
        }
    }
    say("sarvik: positions at the triggers %s", where.c_str());
    if (gnss_) record("positions in recording", where != "no position", where);
    const std::string clip = std::string(bwc::sim::recorder::kCurrent) + "/" + rec + "/video/clip_0001.mkv";
    std::error_code ec;
    const auto size = fs::file_size(clip, ec);
    say("card: %s (%s)", fs::path(clip).lexically_relative(bwc::sim::recorder::kCard).c_str(),
        ec ? "missing" : (std::to_string(size) + " bytes").c_str());
    const bool ok = !off_trigger.empty() && !ec && size > 0;
    record("recording in database", ok,
           ok ? "triggers " + on_trigger + "/" + off_trigger + ", clip " + std::to_string(size) + " B"
              : "row or clip missing");
    return ok;
}

// One umockdev testbed for the sysfs files of the field: the receiver's power lines (tolmund) and
// the battery's power-supply devices (prandel).
void Field::make_testbed()
{
    if (testbed_) return;
    testbed_ = umockdev_testbed_new();
    sysroot_.reset(umockdev_testbed_get_root_dir(testbed_));
}

// The gauge's reading: charge in percent, remaining charge in mAh, voltage in mV; the battery
// monitor reads it when its capacity-changed file is written (as the gauge's driver does).
void Field::gauge(unsigned percent, unsigned mah, unsigned mv)
{
    const std::pair<const char*, std::string> attrs[] = {
        {"capacity", std::to_string(percent)}, {"charge_now", std::to_string(mah * 1000)}, {"voltage_now", std::to_string(mv)}};
    for (const auto& [name, text] : attrs) {
        const std::string path = gauge_dir_ + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), 0644);
    }
    std::ofstream(kCapacityChanged, std::ios::trunc) << "1\n";
}

// Runs this thread's main context (the bus signals) until `done` or `timeout`.
bool Field::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The start and stop triggers of a recording's group in sarvik, once its stop trigger is there
// (the start trigger alone when none comes within `timeout`).
std::pair<std::string, std::string> Field::triggers_of(const std::string& recording, std::chrono::milliseconds timeout)
{
    std::pair<std::string, std::string> t;
    h::wait_until([&] {
        auto row = sarvik_row(recording);
        const char *a = nullptr, *b = nullptr;
        if (row && g_variant_lookup(row->get(), "start_trigger", "&s", &a)) t.first = a;
        if (row && g_variant_lookup(row->get(), "stop_trigger", "&s", &b)) t.second = b;
        return !t.second.empty();
    }, timeout);
    return t;
}

// The LED states in force whose name holds `part`.
std::string Field::leds_like(const std::string& part) const
{
    std::string out;
    auto v = control_->value("led.States");
    if (!v) return out;
    gsize n = 0;
    const gchar** states = g_variant_get_strv(v->get(), &n);
    for (gsize i = 0; i < n; ++i)
        if (std::string(states[i]).find(part) != std::string::npos) out += (out.empty() ? "" : " ") + std::string(states[i]);
    g_free(states);
    return out.empty() ? "none" : out;
}

// The real battery service on the gauge of the testbed: sim-platform lets go of its stand-in's
// name first (and takes it back at the end of the morning, for the docking).
bool Field::start_prandel()
{
    (void)control_->set_value("prandel.Served", g_variant_new_boolean(FALSE));
    auto owner = bwc::dbus::call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", g_variant_new("(s)", kPrandel), "(b)", 5000);
    if (!owner || g_variant_get_boolean(owner->child(0).get()))
        return fail("battery service", "sim-platform did not let go of " + std::string(kPrandel));
    prandel_handed_over_ = true;

    make_testbed();
    const std::string devices[] = {"bq27621-0", "bq24296-charger", "bq24296-battery"};
    const std::vector<std::vector<const char*>> attrs = {
        {"current_now", "-500000", "capacity", "50", "voltage_now", "3800", "present", "1", "charge_full", "2000000",
         "charge_now", "1500000", nullptr},
        {"constant_charge_current", "0", "constant_charge_voltage", "0", "f_chg_config", "0", nullptr},
        {"online", "1", nullptr}};
    for (size_t i = 0; i < 3; ++i) {
        const char* props[] = {"POWER_SUPPLY_NAME", devices[i].c_str(), nullptr};
        bwc::GCharPtr sys(umockdev_testbed_add_devicev(testbed_, "power_supply", devices[i].c_str(), nullptr,
                                                       const_cast<gchar**>(attrs[i].data()), const_cast<gchar**>(props)));
        if (!sys) return fail("battery service", "umockdev: no " + devices[i]);
        if (i == 0) gauge_dir_ = std::string(sysroot_.get()) + sys.get();
    }
    // The battery service drops to its own user: the testbed and its key device open to it.
    (void)h::run({.argv = {"chmod", "-R", "a+rX", sysroot_.get()}, .echo = false}, 10000ms);
    chmod(work_.path().c_str(), 0755);
    auto pw = devmock::InputDevice::create(work_.file("event2-power"));
    if (!pw) return fail("battery service", pw.error().message());
    power_ = std::move(*pw);
    chmod(work_.file("event2-power").c_str(), 0777);
    power_->set_key(kPowerGoodKey, false);  // undocked: no external power
    std::map<std::string, std::string> env;
    for (const auto& kv : devmock::child_env(devmock::map_value({{kKeyDevice, power_->socket_path()}}))) {
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // devmock first: it takes the input device and hands every other path on to umockdev's preload.
    env["LD_PRELOAD"] = env["LD_PRELOAD"] + " " + BWC_UMOCKDEV_PRELOAD;
    env["UMOCKDEV_DIR"] = sysroot_.get();
    fs::create_directories("/run/prandel");

    for (const char* sig : {"LowPowerWarning", "LowPower"})
        subs_.emplace_back(bus_.get(), kPrandel, kPrandel, sig, "/com/norv/bwc/Prandel",
                           [this](const char*, const char*, const char* name, GVariant* p) {
                               bwc::GCharPtr args(g_variant_print(p, FALSE));
                               battery_signals_.push_back(std::string(name) + (std::string(args.get()) == "()" ? "" : args.get()));
                           });
    auto p = h::Process::start({.argv = {"/usr/bin/prandel", "-n"}, .env = env, .echo = false});
    if (!p) return fail("battery service", "prandel: " + p.error().message());
    prandel_ = std::move(*p);
    if (!prandel_->wait_for_line("Initial battery capacity", 10000ms) || !h::wait_for_bus_name(kPrandel, 10000ms))
        return fail("battery service", "prandel did not come up", prandel_.get());
    auto cap = bwc::dbus::get_property(bus_.get(), kPrandel, "/com/norv/bwc/Prandel", kPrandel, "capacity", 5000);
    const unsigned c = cap && cap->is_of_type("u") ? g_variant_get_uint32(cap->get()) : 0;
    say("prandel: com.norv.bwc.Prandel on the gauge of a umockdev testbed, capacity %u %%, no external power", c);
    return c == 50;
}

// The battery falls to 7 %: prandel warns, kestrove gives the warning feedback.
bool Field::battery_warning()
{
    step("while it records, the battery falls to 7 %: prandel sends LowPowerWarning, kestrove warns the wearer");
    if (!prandel_) return fail("low-battery warning", "no battery service");
    const size_t beeps = beeper_->written().size(), buzzes = vibrator_->written().size();
    battery_signals_.clear();
    gauge(7, 1140, 3700);
    const bool warned = pump_until([&] { return !battery_signals_.empty(); }, 5000ms);
    say("gauge: capacity 7 %%, 1140 mAh, 3700 mV; prandel sent: %s", warned ? battery_signals_[0].c_str() : "nothing");
    (void)h::wait_until([&] { return kestrove_->has_line("Low power warning"); }, 3000ms);
    (void)h::wait_until([&] { return beeper_->written().size() > beeps || vibrator_->written().size() > buzzes; }, 3000ms);
    say("kestrove: %s; plimsor: %zu sound(s), %zu vibration(s)",
        kestrove_->has_line("Low power warning 8") ? "\"Low power warning 8\"" : "no warning", beeper_->written().size() - beeps,
        vibrator_->written().size() - buzzes);
    say("LED states (battery): %s", leds_like("BATTERY").c_str());
    const bool ok = warned && battery_signals_[0] == "LowPowerWarning(8,)" && kestrove_->has_line("Low power warning 8");
    record("low-battery warning", ok, ok ? "prandel LowPowerWarning(8) at 7 %, kestrove warned" : "no warning");
    return ok;
}

// The holster's sensor reports the camera drawn: vorlick asks kestrove to record; a key press stops.
bool Field::holster_draw()
{
    step("the camera is drawn from its holster: the sensor (fake BlueZ) -> vorlick -> kestrove records");
    auto fake = bwc::sim::FakeBluez::start();
    if (!fake) return fail("holster draw", "fake BlueZ: " + fake.error().message());
    bluez_ = std::move(*fake);
    if (!bluez_->add_adapter("hci0", "00:1A:7D:DA:71:13")) return fail("holster draw", "the fake BlueZ refused the adapter");
    auto path = bluez_->add_device("hci0", "C0:FF:EE:00:00:01", std::string("YA ") + kHolsterName, true);
    if (!path || !bluez_->set_layout(*path, bwc::sim::FakeBluez::sensor_layout(87)))
        return fail("holster draw", "the fake BlueZ refused the sensor");
    mkdir("/run/bwc-vorlick", 0755);
    for (const std::string& d : {std::string("/etc/vorlick"), std::string(bwc::sim::recorder::kCard) + "/bwc-vorlick"})
        fs::create_directories(d);
    auto v = h::Process::start({.argv = {"/usr/bin/vorlick", "-d", kHolsterName}, .echo = false});
    if (!v) return fail("holster draw", "vorlick: " + v.error().message());
    vorlick_ = std::move(*v);
    if (!vorlick_->wait_for_line("Connected to device 'H42'", 15000ms))
        return fail("holster draw", "vorlick did not connect to the sensor", vorlick_.get());
    // vorlick reads the sensor's device information before it asks for the holster state's
    // notifications: a state sent before then is lost.
    if (!h::wait_until([&] { return bluez_->count(std::string("StartNotify ") + bwc::sim::kHolsterState) >= 1; }, 10000ms))
        return fail("holster draw", "vorlick did not ask for the holster state's notifications", vorlick_.get());
    say("fake BlueZ: adapter hci0, paired sensor \"YA H42\" (holster, battery 87 %%, device information)");
    say("vorlick: Connected to device 'H42', notifications of the holster state on");

    const int starts = calls("StartRecording");
    if (!bluez_->notify(*path, bwc::sim::kHolsterState, {2})) return fail("holster draw", "the sensor's notification failed");
    say("sensor: holster state 2 (drawn)");
    if (!h::wait_until([&] { return calls("StartRecording") >= starts + 2; }, 10000ms))
        return fail("holster draw", "no StartRecording after the draw", kestrove_.get());
    const std::string rec = last_recording();
    say("recording service: StartRecording on both recorders, recording %s", rec.c_str());
    std::this_thread::sleep_for(2000ms);
    const int stops = calls("StopRecording");
    press(80ms);
    if (!h::wait_until([&] { return calls("StopRecording") >= stops + 2; }, 10000ms))
        return fail("holster draw", "no StopRecording after the key press", kestrove_.get());
    const auto [on, off] = triggers_of(rec, 10000ms);
    say("the wearer presses the main key: StopRecording; sarvik: start trigger \"%s\", stop trigger \"%s\"", on.c_str(),
        off.c_str());
    const bool ok = on == "Holster" && off == "Button";
    record("holster draw", ok, "recording " + rec.substr(0, 8) + ", triggers " + on + "/" + off);
    vorlick_->terminate(10000ms);
    vorlick_.reset();
    bluez_.reset();
    return ok;
}

// A last recording; the battery gives out: prandel's low-power analysis sends LowPower and
// kestrove ends the recording as "Battery Low".
bool Field::battery_low()
{
    step("a key press records; the battery gives out: prandel's low-power analysis -> LowPower -> kestrove ends it");
    if (!prandel_) return fail("battery low", "no battery service");
    // Apart from the last press, or the two make a double press.
    std::this_thread::sleep_for(1500ms);
    const int starts = calls("StartRecording");
    press(80ms);
    if (!h::wait_until([&] { return calls("StartRecording") >= starts + 2; }, 10000ms))
        return fail("battery low", "no StartRecording on both recorders", kestrove_.get());
    const std::string rec = last_recording();
    say("recording service: StartRecording on both recorders, recording %s", rec.c_str());
    battery_signals_.clear();
    // The analysis samples the gauge every 30 s once the charge is at 7 % or below; a remaining
    // charge under 50 mAh at a sample means the battery is about to give out.
    gauge(1, 20, 3050);
    say("gauge: capacity 1 %%, 20 mAh, 3050 mV; waiting for the analysis' next sample (every 30 s)");
    const bool low = pump_until([&] {
        return std::find(battery_signals_.begin(), battery_signals_.end(), "LowPower") != battery_signals_.end();
    }, 40000ms);
    std::string sent;
    for (const auto& s : battery_signals_) sent += (sent.empty() ? "" : ", ") + s;
    say("prandel sent: %s", sent.empty() ? "nothing" : sent.c_str());
    for (const auto& l : prandel_->lines())
        if (l.text.find("Critical low battery") != std::string::npos) say("prandel: %s", l.text.c_str());
    const bool halted = h::wait_until([&] { return calls("HaltRecording") >= 2; }, 10000ms);
    const auto [on, off] = triggers_of(rec, 10000ms);
    say("recording service: %d HaltRecording, %d DestroyRecorder; sarvik: start trigger \"%s\", stop trigger \"%s\"",
        calls("HaltRecording"), calls("DestroyRecorder"), on.c_str(), off.c_str());
    const bool ok = low && halted && on == "Button" && off == "Battery Low";
    record("battery low", ok, ok ? "recording " + rec.substr(0, 8) + " ended \"Battery Low\" by prandel's LowPower"
                                 : "the recording did not end as Battery Low");
    return ok;
}

bool Field::run()
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return fail("field programs", bus.error().message());
    bus_ = std::move(*bus);
    control_.emplace(bus_.get());
    // The camera boots into the operation state: the operating-state service reads the target anew.
    (void)control_->set_value("systemd.DefaultTarget", g_variant_new_string("bwc-running.target"));
    stop_ranfel();
    for (const char* d : {"/etc/kestrove", "/run/kestrove", "/etc/tessor", bwc::sim::recorder::kCard})
        fs::create_directories(d);
    unlink(kOpstateRun);  // a clean start, not a restart after a crash
    bool ok = true;
    if (gnss_ && !start_gnss()) {
        say("the morning goes on without positions");
        ok = false;
    }
    const bool started = start_programs();
    ok = started && record_and_mark() && ok;
    if (started) {
        const bool drawn = holster_draw();
        // The low-power analysis runs from the warning on.
        const bool low = warned_ && battery_low();
        ok = ok && warned_ && drawn && low;
    }
    step("the morning ends: kestrove (SIGTERM), prandel, plimsor, sarvik, tolmund (closes its GPX track), gpsd, sim-gnss");
    stop_all();
    if (gnss_) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(kGpxFolder, ec)) {
            const std::string text = slurp(e.path().string());
            size_t points = 0;
            for (size_t at = text.find("<trkpt"); at != std::string::npos; at = text.find("<trkpt", at + 1)) ++points;
            say("GPX track: %s, %zu points", e.path().c_str(), points);
        }
    }
    say("stopped");
    return ok;
}

void Field::stop_ranfel() { bwc::demo::stop_ranfel(bus_.get()); }

void Field::stop_all()
{
    // kestrove ends its recorders and plays the power-off sound (a few seconds of exit delay).
    // tolmund closes its GPX track on SIGTERM.
    for (auto* p : {&vorlick_, &kestrove_, &prandel_, &plimsor_, &sarvik_, &tolmund_, &gpsd_, &receiver_})
        if (*p) {
            (*p)->terminate(20000ms);
            p->reset();
        }
    bluez_.reset();
    subs_.clear();
    // The platform's stand-in serves the battery again (the docking reads it).
    if (prandel_handed_over_ && control_) {
        (void)h::wait_for_bus_name_gone(kPrandel, 5000ms);
        (void)control_->set_value("prandel.Served", g_variant_new_boolean(TRUE));
        prandel_handed_over_ = false;
    }
    if (bus_) stop_ranfel();
    keys_.reset(), beeper_.reset(), vibrator_.reset(), power_.reset();
}

[[noreturn]] void usage(int status)
{
    std::fprintf(status ? stderr : stdout,
                 "Usage: sim-field [options]\n"
                 "A morning in the field, shown step by step (inside the sandbox, with sim-platform running):\n"
                 "sarvik, plimsor, prandel and kestrove on mocked keys; a key press records, the battery warns,\n"
                 "a long press toggles stealth and back, a bookmark is written into sarvik's database, a\n"
                 "second press ends it; a holster draw records through vorlick (fake BlueZ, policy in\n"
                 "sim/bluez/policy); a last recording ends as \"Battery Low\" on prandel's LowPower.\n"
                 "      --no-gnss         without sim-gnss, gpsd and tolmund (no positions)\n"
                 "  -t, --seconds N       length of the first recording in seconds (default 6, at least 4)\n"
                 "  -r, --results FILE    append \"step|OK|detail\" lines to FILE\n"
                 "  -h, --help            this text\n"
                 "Exit status 0 when every step passed, 1 otherwise, 2 on a usage error.\n");
    std::exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    std::string results;
    unsigned seconds = 6;
    bool gnss = true;
    static const option longs[] = {{"seconds", required_argument, nullptr, 't'},
                                   {"results", required_argument, nullptr, 'r'},
                                   {"no-gnss", no_argument, nullptr, 'G'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "t:r:h", longs, nullptr)) != -1) {
        switch (c) {
        case 't': {
            char* end = nullptr;
            long v = std::strtol(optarg, &end, 10);
            if (!*optarg || *end || v < 4 || v > 600) {
                std::fprintf(stderr, "sim-field: seconds must be 4 to 600: %s\n", optarg);
                usage(2);
            }
            seconds = unsigned(v);
            break;
        }
        case 'r': results = optarg; break;
        case 'G': gnss = false; break;
        case 'h': usage(0);
        default: usage(2);
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "sim-field: unexpected argument %s\n", argv[optind]);
        usage(2);
    }
    signal(SIGPIPE, SIG_IGN);
    Field field(results, seconds, gnss);
    bool ok = field.run();
    field.write_results();
    return ok ? 0 : 1;
}
