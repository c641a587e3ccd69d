// The operation control modules wired on the test's own main loop as the daemon wires them, with a
// test action handler that only starts and stops both recorders, against the installed programs in
// the sandbox: sim-platform (recording service with real clips, storage, audio, LED controller,
// event bus), the real sarvik and plimsor on mocked beeper and vibrator devices.
#pragma once

#include "feedback.h"
#include "input_device.h"
#include "kestrove_conf_items.h"
#include "opstate.h"
#include "recorder.h"
#include "sim/platform/control/testing.h"
#include "storage.h"
#include "tests/harness/harness.h"
#include "triggers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kestrove_bed {

namespace h = bwc::harness;
using namespace std::chrono_literals;

// The directory is created in start before the simulator is launched.
inline constexpr const char* kCard = "/var/spool/storage/SD_DISK";
// plimsor looks for its devices under these two paths; start maps them to the sockets of the
// mocked devices through the environment, so no real device is needed.
inline constexpr const char* kVibratorPath = "/dev/input/by-path/platform-vibrator-event";
inline constexpr const char* kBeeperPath = "/dev/input/by-path/platform-beeper-event";

// The rules the bed runs: the built-in D-Bus trigger rules, every LED signal on the operation
// status LED, the storage warnings and disk full as beeps.
inline constexpr const char* kRules = R"(<kestrove_rules>
  <signal_rule id="201" type="203"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="204"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="20a"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="20b"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="20c"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="20d"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="201" type="212"><feedback id="200a" pattern="2045"/></signal_rule>
  <signal_rule id="101" type="100"><feedback id="3100" pattern="3100"/></signal_rule>
  <signal_rule id="101" type="112"><feedback id="3100" pattern="3102"/></signal_rule>
  <signal_rule id="101" type="113"><feedback id="3100" pattern="3103"/></signal_rule>
  <signal_rule id="101" type="114"><feedback id="3100" pattern="3104"/><feedback id="3000" pattern="3001"/></signal_rule>
</kestrove_rules>
)";

// sarvik's groups: recording id of the main recorder -> (start trigger, stop trigger).
inline std::map<std::string, std::pair<std::string, std::string>> sarvik_groups(GDBusConnection* bus)
{
    // A failed call gives the same empty map as a service without recordings, so a test that
    // expects no groups should first see that the service answers.
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto r = bwc::dbus::call(bus, "com.norv.bwc.Sarvik", "/com/norv/bwc/Sarvik", "com.norv.bwc.Sarvik",
                             "RetrieveRecordings", nullptr, "(aa{sv})", 5000);
    if (!r) return out;
    bwc::Variant list = r->child(0);
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        bwc::Variant d = list.child(i);
        // The strings are borrowed from the variant d and are copied into the map before d is
        // released at the end of the round.
        const char *id = nullptr, *on = nullptr, *off = nullptr;
        // An entry that lacks one of the three strings is left out, so a recording without a stop
        // trigger yet does not show up half filled. If an id occurs twice, the later entry wins.
        if (g_variant_lookup(d.get(), "recording_id_bwc", "&s", &id) &&
            g_variant_lookup(d.get(), "start_trigger", "&s", &on) && g_variant_lookup(d.get(), "stop_trigger", "&s", &off))
            out[id] = {on, off};
    }
    return out;
}

// The recording id the recorder named `name` last recorded into, from the service's statistics.
inline std::string last_recording(GDBusConnection* bus, const std::string& name)
{
    // An empty result can mean a failed call, an unknown recorder name or a recorder with no
    // recording id; callers that poll can treat these alike.
    auto r = bwc::dbus::call(bus, "com.norv.recording.RecordingControl", "/com/norv/recording/RecordingControl",
                             "com.norv.recording.RecordingControl", "GetRecordersStatistics", nullptr,
                             "(a(ssssssustt))", 5000);
    if (!r) return "";
    bwc::Variant list = r->child(0);
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        const char *n = nullptr, *rec = nullptr;
        // The format takes the first and the fourth of ten fields and skips the others with null.
        // The ampersand borrows the strings from the list, which is still alive when the return
        // copies the id.
        g_variant_get_child(list.get(), i, "(&sss&sssustt)", &n, nullptr, nullptr, &rec, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
        if (name == n) return rec;
    }
    return "";
}

// A test calls start, which launches the peer programs, and then wire, which connects the modules
// to them; after that it serves the main loop so that timers and bus events are handled. The bed
// is also the context's actions object, so the modules call back into error_feedback, recover and
// start_recording. Handlers and timers keep pointers to the bed and its context, so it must stay
// at one address while wired.
class Bed : public kestrove_actions {
public:
    // Starts the peers; `settings` goes into "/etc/tessor/kestrove.cfg".
    void start(const std::string& settings, const std::vector<std::string>& sim_args = {})
    {
        // The settings and rules have to be on disk before wire reads them. Each stream is a
        // temporary that closes at the end of its statement, so the files are complete by then,
        // and a later start overwrites them.
        g_mkdir_with_parents("/etc/tessor", 0755);
        g_mkdir_with_parents("/etc/kestrove", 0755);
        std::ofstream(KESTROVE_CONF_PATH) << settings;
        std::ofstream("/etc/kestrove/rules.xml") << kRules;
        g_mkdir_with_parents(kCard, 0755);

        auto sim = bwc::sim::start_sim(sim_args);
        // A fatal assertion leaves just this function, not the test. A test has to check for a
        // fatal failure before it goes on to wire.
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = std::make_unique<bwc::sim::RunningSim>(std::move(*sim));
        auto sarvik = h::Process::start({.argv = {"/usr/bin/sarvik"}});
        ASSERT_TRUE(sarvik) << sarvik.error().message();
        sarvik_ = std::move(*sarvik);
        // Holds the start until sarvik has printed this line, so that no trigger is sent while it
        // is still coming up; gives up after 15 seconds.
        ASSERT_TRUE(sarvik_->wait_for_line("GPS fix minimum age", 15s));

        // The mocked devices must exist before plimsor is launched, because its environment
        // carries their socket paths.
        vibrator_ = std::move(*bwc::devmock::InputDevice::create(dir_.file("vibrator")));
        beeper_ = std::move(*bwc::devmock::InputDevice::create(dir_.file("beeper")));
        std::map<std::string, std::string> env;
        for (const auto& kv : bwc::devmock::child_env(bwc::devmock::map_value(
                 {{kVibratorPath, vibrator_->socket_path()}, {kBeeperPath, beeper_->socket_path()}}))) {
            // Cuts at the first equals sign alone, since a value may contain more of them: "A=x=y"
            // becomes the name A with the value "x=y".
            auto eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        auto plimsor = h::Process::start({.argv = {"/usr/bin/plimsor"}, .env = env});
        ASSERT_TRUE(plimsor) << plimsor.error().message();
        plimsor_ = std::move(*plimsor);
        // Waits for the bus name, since wire goes on to set up the vibration and beeper
        // controllers.
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.Plimsor", 10s));
    }

    // The modules, in the daemon's order of start-up.
    void wire()
    {
        ctx.conf = kestrove_create_conf_parser();
        ASSERT_NE(ctx.conf, nullptr);
        ASSERT_TRUE(kestrove_setup_led_controller(nullptr));
        bwc::GErrorSlot err;
        kestrove_rule_set* set = kestrove_create_rules(KESTROVE_RULES_PATH, ctx.conf, err.out());
        ASSERT_NE(set, nullptr) << err.message();
        // The two handlers get different user data: the action handler gets the bed, which action
        // casts back, and the feedback handler gets the context.
        kestrove_set_rules_action_handler(set, &Bed::action, this);
        kestrove_set_rules_feedback_handler(set, &kestrove_feedback_handler, &ctx);
        ctx.rule_sets[0] = set;
        ctx.rule_set_count = 1;
        // The timers and the actions object go into the context before monitoring, triggers and
        // recorders start, as these are handed the context and may use them.
        ctx.timers = &timers_;
        ctx.actions = this;
        ctx.notify_ready = [this] { ++ready; };
        ASSERT_TRUE(kestrove_setup_vibration_controller(nullptr));
        ASSERT_TRUE(kestrove_setup_beeper_controller(nullptr));
        // The levels are filled in before monitoring starts, because its handler works on the same
        // context. The string belongs to the caller and is freed once the levels are taken from
        // it.
        gchar* resolution = nullptr;
        qsto_parse_conf(ctx.conf, "recording_resolution", &resolution);
        kestrove_storage_levels(resolution, &ctx.storage_level1, &ctx.storage_level2);
        g_free(resolution);
        // 300 seconds is the interval in use if parsing leaves the variable untouched.
        gint32 interval = 300;
        qsto_parse_conf(ctx.conf, "storage_monitor_interval", &interval);
        ASSERT_TRUE(kestrove_start_storage_monitoring(interval, &kestrove_storage_usage_handler, &ctx, &timers_,
                                                      err.out()))
            << err.message();
        // The triggers come after the storage monitoring, so a request that arrives over the bus
        // finds the rules and controllers in place.
        ASSERT_TRUE(kestrove_triggers_init(set, err.out())) << err.message();
        // A failed set-up is not a test failure: the retry is started instead, which lets a test
        // begin with the recording service unavailable.
        if (!kestrove_setup_recorders(&ctx, nullptr)) kestrove_start_setup_retry(&ctx);
    }

    ~Bed() override
    {
        // The recorders go first, while the monitoring, the controllers and the peer programs
        // still exist. Members are destroyed after this body has run, so the processes and timers
        // outlive each call made here.
        kestrove_destroy_recorders(&ctx, &ctx.exit_trigger);
        kestrove_stop_storage_monitoring();
        kestrove_triggers_release();
        kestrove_destroy_beeper_controller();
        kestrove_destroy_vibration_controller();
        kestrove_destroy_led_controller();
        // The count and the settings pointer are checked because wire may have stopped at an
        // assertion before setting them.
        if (ctx.rule_set_count) kestrove_destroy_rules(ctx.rule_sets[0]);
        if (ctx.conf) qsto_destroy_conf_parser(ctx.conf);
        kestrove_opstate_clear(&ctx.opstate);
    }

    // Runs the test's main loop for `d`.
    static void serve(bwc::Millis d)
    {
        // The monotonic clock counts microseconds, so 50 ms becomes 50000. A duration of zero or
        // less returns without serving anything.
        const gint64 end = g_get_monotonic_time() + d.count() * 1000;
        while (g_get_monotonic_time() < end) {
            // Handles the sources that are ready without blocking, then sleeps 2 ms to spare the
            // processor. The deadline is looked at between these rounds, so a slow callback can
            // make the call last longer.
            while (g_main_context_iteration(nullptr, FALSE)) {}
            g_usleep(2000);
        }
    }
    static bool serve_until(const std::function<bool()>& done, bwc::Millis timeout)
    {
        return h::wait_until(done, timeout, bwc::Millis(5));
    }

    // Calls a method of the triggers service as `user` from a process of its own, serving the
    // modules meanwhile; returns "" on success, else the error text.
    std::string call_as(const std::string& user, const char* method, const char* trigger)
    {
        // The call needs its own process for two reasons: the bus then sees the other user's id,
        // and the service answers on this test's main loop, which a blocking call from here would
        // stop. The user also needs a group of the same name.
        std::vector<std::string> argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                         "gdbus", "call", "--system", "--dest", KESTROVE_TRIGGERS_NAME,
                                         "--object-path", KESTROVE_TRIGGERS_PATH, "--method",
                                         std::string(KESTROVE_TRIGGERS_INTERFACE) + "." + method, trigger};
        // Root needs no change of user, so the first four entries, setpriv and its three options,
        // are dropped and the command starts at gdbus.
        if (user == "root") argv.erase(argv.begin(), argv.begin() + 4);
        auto p = h::Process::start({.argv = argv, .echo = false});
        if (!p) return p.error().message();
        std::optional<h::ExitStatus> status;
        serve_until([&] {
            // A wait of zero just asks whether the process has ended, so the loop is not held up
            // and the service can answer it.
            auto s = (*p)->wait(bwc::Millis(0));
            if (s) status = *s;
            return status.has_value();
        }, 90s);
        if (!status) return "no answer";
        if (status->success()) return "";
        std::string text;
        for (const auto& l : (*p)->lines()) text += l.text;
        // An empty output falls back to the description of the exit status, since an empty string
        // would read as success.
        return text.empty() ? status->describe() : text;
    }

    // Calls of the recording service from the log, "Method(args)".
    std::vector<bwc::sim::Call> recording_calls(const std::string& method)
    {
        auto c = sim_->control.calls("com.norv.recording.RecordingControl", method);
        // A log that cannot be read looks like no calls, so checks that expect none are weaker
        // than those that expect some.
        return c ? *c : std::vector<bwc::sim::Call>{};
    }

    // kestrove_actions: the recovery sets the recorders up; the others are counted.
    // The error feedback of a full card and of any other trouble, as far as the bed's rules show it.
    void error_feedback(kestrove_ctx* c, bool with_sound, bool) override
    {
        // Counted before the cases, so a test can see that feedback was asked for even where the
        // rules show nothing.
        ++error_feedbacks;
        if (c->disk_status == KESTROVE_DISK_FULL) {
            if (with_sound) kestrove_raise(c, KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_DISK_FULL);
            kestrove_raise(c, KESTROVE_SIGNAL_LED, KESTROVE_LED_STORAGE_FULL);
        } else {
            kestrove_raise(c, KESTROVE_SIGNAL_LED, KESTROVE_LED_OPERATIONAL_ERROR);
        }
    }
    void recover(kestrove_ctx* c) override
    {
        ++recoveries;
        // With a main recorder present the recovery is just counted. The set-up result is dropped;
        // a test sees it from the recorder pointer.
        if (!c->main_recorder) (void)kestrove_setup_recorders(c, nullptr);
    }
    int start_recording(kestrove_ctx* c, const kestrove_trigger* t) override
    {
        // Takes the same path as a rule's recording action, so both kinds of start share the group
        // id and state handling.
        return recording(c, KESTROVE_METHOD_START_RECORDING, t);
    }
    void prebuffer_audio(kestrove_ctx*, bool) override {}

    kestrove_ctx ctx;
    int ready = 0;
    int recoveries = 0;
    int error_feedbacks = 0;
    // Members are destroyed in reverse order, so the simulator, declared before the other two
    // programs, ends after them.
    std::unique_ptr<bwc::sim::RunningSim> sim_;
    std::unique_ptr<h::Process> sarvik_;
    std::unique_ptr<h::Process> plimsor_;
    std::unique_ptr<bwc::devmock::InputDevice> vibrator_, beeper_;

private:
    // Starts or stops both recorders with one group id.
    static int recording(kestrove_ctx* c, guint32 method, const kestrove_trigger* t)
    {
        // The request that finds no recorder pays for the set-up and fails; the next one can then
        // record.
        if (!c->main_recorder) {
            (void)kestrove_setup_recorders(c, nullptr);
            return KESTROVE_RESULT_FAILED;
        }
        // One id is made per request and given to both recorders, which ties their recordings
        // together. It is freed on return.
        bwc::GCharPtr uuid(g_uuid_string_random());
        bwc::GErrorSlot err;
        const int r = kestrove_handle_recording(c->main_recorder, KESTROVE_ACTION_RECORDING, method, t, uuid.get(),
                                                err.out());
        // Marks the test as failed but lets it run on, so the state is still written. Not
        // applicable, as for a repeated start, is no failure.
        if (r == KESTROVE_RESULT_FAILED) ADD_FAILURE() << "main recorder: " << err.message();
        // The recorder's state is copied into the context before the write, since the write takes
        // the context.
        c->opstate.recording_state = c->main_recorder->state;
        kestrove_write_opstate(c);
        // The scrubber follows unless the main recorder failed, so it does not record alone. Its
        // own result is ignored.
        if (r != KESTROVE_RESULT_FAILED && c->scrubbing_recorder)
            (void)kestrove_handle_recording(c->scrubbing_recorder, KESTROVE_ACTION_RECORDING, method, t, uuid.get(),
                                            nullptr);
        kestrove_refresh_recording_state(c->main_recorder, kestrove_rules_in_force(c));
        return r;
    }
    static int action(guint32 id, guint32 method, const kestrove_trigger* t, gpointer self)
    {
        // Rules for other actions are declined, which keeps the bed to recording.
        if (id != KESTROVE_ACTION_RECORDING) return KESTROVE_RESULT_NOT_APPLICABLE;
        return recording(&static_cast<Bed*>(self)->ctx, method, t);
    }

    h::TempDir dir_;
    // The context and the storage monitoring hold a pointer to these timers, so monitoring is
    // stopped in the destructor body before they go.
    bwc::GLibTimers timers_;
};

} // namespace kestrove_bed
