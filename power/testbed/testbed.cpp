/*
 * Builds the surroundings the power daemons are tested in and turns their bus signals into
 * comparable text. The Bed constructor creates the devices and collects the environment that
 * start() later gives to each program. start_sim() has to succeed before bus(), sim(), emit() or
 * shutdown_requests() are used, as they all go through the simulator it stores. Waiting is done by
 * running the default main context, and that is also what delivers signals to a Recorder.
 */
#include "testbed.h"

#include <umockdev.h>

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace power_test {

namespace {

// Indexed by the state number, 0 to 2.
const char* kTargets[] = {"bwc-activation.target", "bwc-docked.target", "bwc-running.target"};

// Everything under `dir` readable (and directories searchable) by the unprivileged daemons.
void open_up(const std::string& dir)
{
    std::string cmd = "chmod -R a+rX '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace

// The condition is tested before the clock, so one that already holds returns true at once without
// dispatching anything, even with a zero timeout. Pending events are then drained without
// blocking, and the 5 ms sleep between rounds keeps the wait from spinning.
bool pump_until(const std::function<bool()>& done, h::Millis timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(5000);
    }
    return true;
}

void pump_for(h::Millis d)
{
    // The condition never holds, so this ends by timeout; a zero duration dispatches nothing.
    pump_until([] { return false; }, d);
}

Bed::Bed()
{
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    struct Device {
        const char* name;
        std::vector<const char*> attrs;
    };
    // The starting values, as name and text in turn. Tests that set only some attributes still see
    // the rest, such as charge_full 2000000 and voltage_now 3800.
    const Device devices[] = {
        {"bq27621-0",
         {"current_now", "-500000", "capacity", "50", "voltage_now", "3800", "present", "1",
          "charge_full", "2000000", "charge_now", "1000000"}},
        {"bq24296-charger",
         {"constant_charge_current", "0", "constant_charge_voltage", "0", "f_chg_config", "0"}},
        {"bq24296-battery", {"online", "1"}},
    };
    for (const auto& d : devices) {
        std::vector<const char*> attrs = d.attrs;
        // umockdev takes a flat list of names and values that ends with a null pointer.
        attrs.push_back(nullptr);
        const char* props[] = {"POWER_SUPPLY_NAME", d.name, nullptr};
        gchar* sys = umockdev_testbed_add_devicev(testbed_, "power_supply", d.name, nullptr,
                                                  const_cast<gchar**>(attrs.data()),
                                                  const_cast<gchar**>(props));
        EXPECT_NE(sys, nullptr) << d.name;
        // umockdev returns the path as the program under test sees it, starting at /sys; with the
        // root in front it is the real file that attr() and read_attr() open.
        dirs_[d.name] = root_ + (sys ? sys : "");
        g_free(sys);
    }
    // Only after the devices are added, because chmod reaches just the files that exist by then.
    open_up(root_);
    chmod(root_.c_str(), 0755);

    tmp_ = std::make_unique<h::TempDir>();
    chmod(tmp_->path().c_str(), 0755);
    auto dev = bwc::devmock::InputDevice::create(tmp_->file("event2"));
    EXPECT_TRUE(dev) << dev.error().message();
    if (dev) input_ = std::move(*dev);
    chmod(tmp_->file("event2").c_str(), 0777);

    for (const auto& kv : bwc::devmock::child_env(
             bwc::devmock::map_value({{"/dev/input/event2", input_->socket_path()}}))) {
        // Split at the first '=', so that a value containing further ones stays whole.
        auto eq = kv.find('=');
        env_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // devmock first: it takes the input device and hands every other path on to umockdev's
    // preload, which would open a device node it does not know through the C library directly.
    env_["LD_PRELOAD"] = env_["LD_PRELOAD"] + " " + UMOCKDEV_PRELOAD;
    env_["UMOCKDEV_DIR"] = root_;
    // AddressSanitizer otherwise refuses to start a program when preloaded libraries come before
    // its runtime.
    env_["ASAN_OPTIONS"] = "verify_asan_link_order=0";
}

Bed::~Bed()
{
    // Needs the simulator's bus connection, which is a member and therefore still alive in the
    // destructor's body.
    stop_ranfel();
    if (testbed_) g_object_unref(testbed_);
}

void Bed::attr(const std::string& device, const std::string& name, std::optional<std::string> text)
{
    std::string path = dirs_[device] + "/" + name;
    if (!text) {
        unlink(path.c_str());
        return;
    }
    // Truncating leaves no tail of a longer old value, and the temporary stream is closed at the
    // end of the statement, so the text is in the file before attr() returns.
    std::ofstream(path, std::ios::trunc) << *text;
    // An attribute that was removed is created anew here with a mode that depends on the umask;
    // the daemons must be able to read it.
    chmod(path.c_str(), 0644);
}

std::string Bed::read_attr(const std::string& device, const std::string& name) const
{
    // A removed attribute reads as an empty string, whereas a device the constructor did not add
    // makes at() throw.
    std::ifstream in(dirs_.at(device) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Bed::start_sim(uint32_t state, std::vector<std::string> extra)
{
    const char* target = state < 3 ? kTargets[state] : "multi-user.target";
    // The value is written as quoted text: state 1 gives
    // systemd.DefaultTarget='bwc-docked.target'.
    std::vector<std::string> args{"--value", std::string("systemd.DefaultTarget='") + target + "'"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = bwc::sim::start_sim(args);
    ASSERT_TRUE(s) << s.error().message();
    sim_.emplace(std::move(*s));
}

void Bed::stop_ranfel()
{
    if (!sim_) return;
    // The bus daemon knows which process owns the name. The call fails if nobody does, and then
    // there is nothing to stop.
    GVariant* r = g_dbus_connection_call_sync(
        sim_->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "com.norv.Ranfel1"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return; // not running
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    kill(pid_t(pid), SIGTERM);
    // Waiting for the name to go keeps a following start from reaching the old process while it is
    // still ending.
    EXPECT_TRUE(h::wait_for_bus_name_gone("com.norv.Ranfel1", 5000ms));
}

std::unique_ptr<h::Process> Bed::start(std::vector<std::string> argv,
                                       std::map<std::string, std::string> env)
{
    std::map<std::string, std::string> all = env_;
    // The caller's value replaces the bed's for the same name; passing LD_PRELOAD would therefore
    // drop the device mocks.
    for (auto& [k, v] : env) all[k] = v;
    auto p = h::Process::start({.argv = std::move(argv), .env = all});
    EXPECT_TRUE(p) << p.error().message();
    // Null after a failed start, so callers check the pointer before using it.
    return p ? std::move(*p) : nullptr;
}

void Bed::install_shutdown()
{
    EXPECT_EQ(system("cp /usr/libexec/bwc-sim/sim-shutdown /usr/sbin/shutdown"), 0);
}

std::vector<std::vector<std::string>> Bed::shutdown_requests()
{
    std::vector<std::vector<std::string>> out;
    // Without the value the list is empty, which reads as no shutdown requested.
    auto v = sim_->control.value("power.Requests");
    if (!v) return out;
    GVariantIter it;
    g_variant_iter_init(&it, v->get());
    while (GVariant* child = g_variant_iter_next_value(&it)) {
        out.push_back({});
        gsize n = 0;
        const gchar** strv = g_variant_get_strv(child, &n);
        for (gsize i = 0; i < n; ++i) out.back().push_back(strv[i]);
        // Frees the array alone; its strings belong to the child, which is released only after
        // they are copied.
        g_free(strv);
        g_variant_unref(child);
    }
    return out;
}

bwc::Status Bed::emit(const char* path, const char* iface, const char* signal, GVariant* args)
{
    auto r = bwc::dbus::call(sim_->bus.get(), "com.norv.sim.Platform1", "/com/norv/sim/Platform1",
                             "com.norv.sim.Platform1", "EmitSignal",
                             g_variant_new("(sssv)", path, iface, signal, args), nullptr, 5000);
    if (!r) return bwc::fail(r.error());
    return {};
}

Recorder::Recorder(GDBusConnection* bus, const char* sender, const char* path)
{
    // The null interface and signal name let every signal of this sender and path through. The
    // callback keeps `this`, so the recorder must stay at its address while subscribed.
    subs_.emplace_back(bus, sender, nullptr, nullptr, path,
                       [this](const char*, const char*, const char* signal, GVariant* p) {
                           if (std::string(signal) != "PropertiesChanged") {
                               // Printed without type annotations, so an unsigned 7 is "7" and not
                               // "uint32 7".
                               gchar* text = g_variant_print(p, FALSE);
                               std::string args = text;
                               g_free(text);
                               entries_.push_back(std::string(signal) + (args == "()" ? "" : args));
                               return;
                           }
                           // The arguments are interface, changed values and invalidated names;
                           // only the changed values are recorded.
                           GVariant* changed = g_variant_get_child_value(p, 1);
                           GVariantIter it;
                           g_variant_iter_init(&it, changed);
                           const char* name = nullptr;
                           GVariant* value = nullptr;
                           // The name is borrowed from the dictionary, but the value is a new
                           // reference that each round has to release.
                           while (g_variant_iter_next(&it, "{&sv}", &name, &value)) {
                               gchar* text = g_variant_print(value, FALSE);
                               entries_.push_back(std::string(name) + "=" + text);
                               g_free(text);
                               g_variant_unref(value);
                           }
                           g_variant_unref(changed);
                       });
}

std::vector<std::string> Recorder::take(size_t n, h::Millis settle)
{
    // The result is not needed: after a timeout the caller gets a shorter list, and its comparison
    // shows what is missing.
    pump_until([&] { return entries_.size() >= n; }, 3000ms);
    pump_for(settle);
    std::vector<std::string> out;
    out.swap(entries_);
    return out;
}

} // namespace power_test
