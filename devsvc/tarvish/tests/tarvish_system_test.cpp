// The dock tool in the sandbox: the installed tarvish and ranfel on the private system bus, the
// dock switch played by a mocked input device, this test playing the permission and feedback
// services.
#include "fake_service.h"
#include "input_device.h"

#include "base/dbus.h"
#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using namespace std::chrono_literals;
using bwc::devmock::InputDevice;
using bwc::testing::FakeService;

constexpr const char* kTarvish = "/usr/bin/tarvish";
constexpr const char* kRanfel = "com.norv.Ranfel1";
// The two calls in which a change of state ends. The tests read them back through call_texts(),
// where a recorded call looks like SetDefaultTarget('bwc-docked',).
constexpr const char* kPordaneXml = R"xml(<node><interface name="com.norv.Pordane">
  <method name="SetDefaultTarget"><arg name="target" type="s" direction="in"/></method>
  <method name="Reboot"/></interface></node>)xml";
constexpr const char* kPlimsorXml = R"xml(<node><interface name="com.norv.Plimsor">
  <method name="Action"><arg name="action" type="s" direction="in"/></method></interface></node>)xml";

// Gives each test its own simulated system, fake services and mocked switch. The operating state
// comes from the simulated default target, which set_target() or the fake SetDefaultTarget writes.
// The service reads it when it starts, so a running instance must go through reboot() before a new
// target shows.
class TarvishSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulation's own pordane is switched off because the fake below takes the same bus
        // name and has to receive the calls.
        auto sim = bwc::sim::start_sim({"--disable", "pordane"});
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = std::make_unique<bwc::sim::RunningSim>(std::move(*sim));
        auto pordane = FakeService::start("com.norv.Pordane", "/com/norv/Pordane", kPordaneXml,
                                          "com.norv.Pordane");
        ASSERT_TRUE(pordane) << pordane.error().message();
        pordane_ = std::move(*pordane);
        auto control = std::make_shared<bwc::sim::Control>(sim_->bus.get());
        // Besides being recorded, the call takes effect: 'bwc-docked' is stored as
        // "bwc-docked.target", so the next service instance reports DOCKED. The lambda shares
        // ownership of the control object, which has to outlive SetUp.
        pordane_->on_call("SetDefaultTarget", [control](GVariant* args) {
            const char* target = nullptr;
            g_variant_get(args, "(&s)", &target);
            (void)control->set_value("systemd.DefaultTarget",
                                     g_variant_new_string((std::string(target) + ".target").c_str()));
        });
        auto plimsor = FakeService::start("com.norv.Plimsor", "/com/norv/Plimsor", kPlimsorXml,
                                          "com.norv.Plimsor");
        ASSERT_TRUE(plimsor) << plimsor.error().message();
        plimsor_ = std::move(*plimsor);

        char tmpl[] = "/tmp/tarvish-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        auto dev = InputDevice::create(std::string(tmpl) + "/event2");
        ASSERT_TRUE(dev) << dev.error().message();
        dev_ = std::move(*dev);
        // The entries have the form KEY=VALUE and are split at the first '=', so a value that
        // contains '=' itself stays whole.
        for (const auto& kv : bwc::devmock::child_env(
                 bwc::devmock::map_value({{"/dev/input/event2", dev_->socket_path()}}))) {
            auto eq = kv.find('=');
            env_[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // Also runs when an assertion in SetUp failed, which is why reboot() first checks that there
    // is a simulation.
    void TearDown() override { reboot(); }

    // What a reboot does to the operating-state service: the running instance ends, so the next
    // call starts one that reads the new default target.
    void reboot()
    {
        if (!sim_) return;
        // Asks the bus daemon which process owns the service name. A name without an owner gives
        // an error and a null reply, so calling reboot() before the service has started does
        // nothing.
        GVariant* r = g_dbus_connection_call_sync(
            sim_->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", kRanfel), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return; // not running
        guint32 pid = 0;
        g_variant_get(r, "(u)", &pid);
        g_variant_unref(r);
        kill(pid_t(pid), SIGTERM);
        // Without this wait the next call could still reach the instance that is shutting down and
        // see the old state.
        EXPECT_TRUE(bwc::harness::wait_for_bus_name_gone(kRanfel, 5000ms));
    }
    void set_target(const char* target)
    {
        ASSERT_TRUE(sim_->control.set_value("systemd.DefaultTarget", g_variant_new_string(target)));
    }
    bwc::harness::ProcessOptions tarvish(std::vector<std::string> args)
    {
        args.insert(args.begin(), kTarvish);
        return {.argv = args, .env = env_};
    }
    // Starts the tool and waits until it has opened the device. Tests that send an event
    // afterwards also wait for "Entering main loop", so that the event is not taken for the switch
    // position at start. Returns null if the process did not start.
    std::unique_ptr<bwc::harness::Process> listen(std::vector<std::string> args)
    {
        auto p = bwc::harness::Process::start(tarvish(std::move(args)));
        EXPECT_TRUE(p) << p.error().message();
        EXPECT_TRUE(dev_->wait_open(1, 10s)) << "tarvish opens the input device";
        return p ? std::move(*p) : nullptr;
    }
    // A status of -1 means the program was never started.
    struct Outcome {
        int status = -1;
        std::string out, err;
    };
    // Runs the tool to its end: exit status and both streams byte for byte.
    Outcome run_exact(std::vector<std::string> args)
    {
        args.insert(args.begin(), kTarvish);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change between here and the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char** envp = g_get_environ();
        // g_environ_setenv may move the array and returns the new one, so its result replaces envp
        // on each round.
        for (const auto& [k, v] : env_) envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
        char* out = nullptr;
        char* err = nullptr;
        int wait = 0;
        GError* e = nullptr;
        bool ok = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                               &err, &wait, &e);
        g_strfreev(envp);
        EXPECT_TRUE(ok) << (e ? e->message : "");
        Outcome o;
        if (!ok) {
            g_error_free(e);
            return o;
        }
        // Death by a signal is reported as a shell does it: SIGTERM, number 15, gives 143.
        o.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
        o.out = out;
        o.err = err;
        g_free(out);
        g_free(err);
        return o;
    }
    std::string get(std::vector<std::string> args)
    {
        Outcome o = run_exact(std::move(args));
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    }

    // Members are destroyed from the last to the first, so the device and the fake services go
    // before the simulation they were started after.
    std::unique_ptr<bwc::sim::RunningSim> sim_;
    std::unique_ptr<FakeService> pordane_, plimsor_;
    std::unique_ptr<InputDevice> dev_;
    std::map<std::string, std::string> env_;
};

// Follows one full cycle: operation, docking, restart in the docked state, undocking. The state
// carries over from step to step, so the steps can't be reordered.
TEST_F(TarvishSystem, DockCycle)
{
    set_target("bwc-running.target");
    dev_->set_switch(SW_DOCK, false);
    EXPECT_EQ(get({"-g", "-o", "script"}), "BWC_STATE=OPERATION\nDOCKED_STATE=UNDOCKED\n");

    // Undocked in operation: the tool waits; the switch closes: beep, vibration, state 1.
    auto p = listen({});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_line("Entering main loop", 10000ms));
    dev_->send(EV_SW, SW_DOCK, 1);
    auto st = p->wait(20000ms);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
    EXPECT_TRUE(p->has_line("State change detected; quitting mainloop"));
    EXPECT_EQ(plimsor_->call_texts(),
              (std::vector<std::string>{"Action('BEEPER_SHORT',)", "Action('VIBRATOR_SHORT',)"}));
    EXPECT_EQ(pordane_->call_texts(),
              (std::vector<std::string>{"SetDefaultTarget('bwc-docked',)", "Reboot()"}));

    // After the reboot into the docked target.
    reboot();
    // Raw output of -g is the switch position, not the operating state. It reads DOCKED because
    // the event sent above also moved the position that the mock reports.
    EXPECT_EQ(get({"-g", "-o", "raw"}), "DOCKED");
    EXPECT_EQ(get({"-g"}), "Current BWC state: DOCKED (0x1)\n   Docking status: DOCKED\n\n");

    // Docked in docked: nothing until the switch opens; then state 2 without feedback.
    pordane_->clear();
    plimsor_->clear();
    p = listen({"-l"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_line("Entering main loop", 10000ms));
    // The line is matched as a regular expression, hence the escaped brackets.
    EXPECT_TRUE(p->has_line("already in the correct state 0x1 \\(DOCKED\\)"));
    dev_->send(EV_SW, SW_DOCK, 0);
    st = p->wait(20000ms);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
    EXPECT_TRUE(plimsor_->calls().empty());
    EXPECT_EQ(pordane_->call_texts(),
              (std::vector<std::string>{"SetDefaultTarget('bwc-running',)", "Reboot()"}));
}

TEST_F(TarvishSystem, ListenModeStartsDockedOrStaysInActivation)
{
    // Docked at start in operation: the opening itself requests state 1; no loop is entered.
    set_target("bwc-running.target");
    dev_->set_switch(SW_DOCK, true);
    auto p = listen({"--listen"});
    ASSERT_TRUE(p);
    auto st = p->wait(20000ms);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
    EXPECT_FALSE(p->has_line("Entering main loop"));
    EXPECT_EQ(plimsor_->calls().size(), 2u);
    EXPECT_EQ(pordane_->call_texts(),
              (std::vector<std::string>{"SetDefaultTarget('bwc-docked',)", "Reboot()"}));
    // The target is replaced after this, which is still in time: no new instance starts until the
    // tool next asks for the state.
    reboot();

    // In activation the dock switch changes nothing; the tool ends on SIGTERM.
    pordane_->clear();
    plimsor_->clear();
    set_target("bwc-activation.target");
    p = listen({});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_line("Entering main loop", 10000ms));
    dev_->send(EV_SW, SW_DOCK, 0);
    dev_->send(EV_SW, SW_DOCK, 1);
    // Waiting for the second event's value shows that both events were handled, so the empty call
    // lists below are not just a matter of being too early.
    ASSERT_TRUE(p->wait_for_line("value=1", 10000ms));
    ASSERT_TRUE(p->wait_for_line("do not leave activation", 10000ms));
    EXPECT_TRUE(pordane_->calls().empty());
    EXPECT_TRUE(plimsor_->calls().empty());
    ASSERT_TRUE(p->signal(SIGTERM));
    st = p->wait(10000ms);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << st->describe();
    EXPECT_TRUE(p->has_line("Caught termination signal"));
    EXPECT_TRUE(p->has_line("Left main loop"));

    // Set mode asks for the change from here (only listen mode leaves activation alone).
    EXPECT_EQ(get({"-s", "docked"}),
              "Current BWC state: ACTIVATION (0x0)\n   Docking status: DOCKED\n\n"
              "Attempting to change state: ACTIVATION -> DOCKED\n");
    EXPECT_EQ(pordane_->call_texts(),
              (std::vector<std::string>{"SetDefaultTarget('bwc-docked',)", "Reboot()"}));
}

TEST_F(TarvishSystem, GetModeFailuresEndWithStatusOne)
{
    set_target("bwc-docked.target");
    // The buffer length is part of the ioctl request number, so the failure has to be set for the
    // same two-byte query that the library makes.
    dev_->fail_ioctl(EVIOCGSW(2), EIO);
    Outcome o = run_exact({"-d"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Could not get BWC state: fetch docking status: unable to retrieve EV_SW "
                         "state, Input/output error\n"),
              std::string::npos)
        << o.err;

    // No device at all.
    env_.erase("BWC_DEVMOCK");
    o = run_exact({"-g"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Unable to initialise trovel: could not open event device "
                         "'/dev/input/event2', No such file or directory\n"),
              std::string::npos)
        << o.err;

    // The operating-state service cannot start (its default target is not one of the three).
    set_target("multi-user.target");
    // The device mapping is put back so that the run gets past opening the switch and fails at the
    // state read, the one thing -m asks for.
    env_["BWC_DEVMOCK"] = bwc::devmock::map_value({{"/dev/input/event2", dev_->socket_path()}});
    o = run_exact({"-m"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Could not get BWC state: fetch BWC state: could not get BWC operating "
                         "state, "),
              std::string::npos)
        << o.err;
}

} // namespace
