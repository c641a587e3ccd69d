// sarvik: the recording database daemon. One thread, one GLib main loop; every callback (bus,
// event bus, timers, signals) runs on it.
#include "base/clock.h"
#include "base/dbus.h"
#include "recdb/sarvik/audit.h"
#include "recdb/sarvik/database.h"
#include "recdb/sarvik/gnss_fix.h"
#include "recdb/sarvik/options.h"
#include "recdb/sarvik/overlay.h"
#include "recdb/sarvik/recgroups.h"
#include "recdb/sarvik/service.h"
#include "recdb/sarvik/settings_files.h"
#include "recdb/sarvik/trigger_source.h"

#include <merrow.h>
#include <zerrit.h>

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace sarvik {
namespace {

// Asks the zerrit library whether a bus sender may perform an action. It relies on zerrit_init
// having succeeded, which run() ensures before creating it.
class ZerritAccess final : public AccessCheck {
public:
    bwc::Status check(const char* sender, const std::string& action_id) override
    {
        bwc::GErrorSlot err;
        if (zerrit_check_auth(sender, action_id.c_str(), err.out())) return {};
        // A refusal may come without an error set; it must still fail, and there is then no GError
        // to convert.
        if (!err) return bwc::fail("access check failed");
        return bwc::fail(bwc::Error::from_gerror(err.get()));
    }
};

// Subscriptions to the platform's recording events and the trigger signal.
class RecEvents {
public:
    explicit RecEvents(RecordingGroups& groups) : groups_(groups) {}
    // Runs cleanup() again after the explicit call in run(), so the groups object must outlive
    // this one.
    ~RecEvents() { cleanup(); }

    bwc::Status setup(GDBusConnection* conn)
    {
        // A failure at any later step returns at once and leaves what was already made, such as
        // the consumer and the first subscription, for cleanup() to release.
        consumer_ = event_consumer_new("bwc_sarvik");
        if (!consumer_) return bwc::fail("Failed to create the event consumer 'bwc_sarvik'");
        create_id_ = subscribe("CreateRecording", &RecEvents::on_create);
        if (!create_id_) return bwc::fail("Failed to subscribe to 'CreateRecording': the event bus refused it");
        finished_id_ = subscribe("FinishedRecording", &RecEvents::on_finished);
        if (!finished_id_) return bwc::fail("Failed to subscribe to 'FinishedRecording': the event bus refused it");
        if (!conn) return bwc::fail("Failed to get DBus connection: no connection");
        trigger_ = std::make_unique<TriggerSource>(conn, [this](GVariant* p) { groups_.on_trigger(p); });
        return {};
    }

    // Works after a complete, partial or absent setup and may be repeated: zero ids and a null
    // consumer are skipped. Subscriptions go before the consumer they belong to, and the trigger
    // source goes before the groups are reset, since its callback calls into them.
    void cleanup()
    {
        if (consumer_) {
            unsubscribe(create_id_, "CreateRecording");
            unsubscribe(finished_id_, "FinishedRecording");
            event_consumer_free(consumer_);
            consumer_ = nullptr;
        }
        trigger_.reset();
        groups_.reset();
    }

private:
    // Both keys are set on one expression, so the callback is tied to one event name in the
    // Recording category. The raw `this` is handed over as callback data, so the object must stay
    // at its address until unsubscribed. An id of 0 means failure.
    guint subscribe(const char* name, EventCallback cb)
    {
        SubscribeExpression* e = subscribe_expression_new();
        subscribe_expression_add_key_value(e, "Category", "Recording");
        subscribe_expression_add_key_value(e, "EventName", name);
        guint id = event_consumer_subscribe(consumer_, e, cb, this);
        subscribe_expression_free(e);
        return id;
    }
    void unsubscribe(guint& id, const char* name)
    {
        if (!id) return;
        bwc::GErrorSlot err;
        if (!event_consumer_unsubscribe(consumer_, id, err.out()))
            std::fprintf(stderr, "Failed to unsubscribe '%s': %s\n", name, err.message());
        // Cleared even when unsubscribing failed, so that a second cleanup does not try the same
        // id again.
        id = 0;
    }
    static void on_create(Event* ev, gpointer self)
    {
        // The callback owns the event and frees it only after the groups have handled the values
        // read from it.
        static_cast<RecEvents*>(self)->groups_.on_create_recording(
            event_get_value(ev, "TriggerName"), event_get_value(ev, "RecordingId"),
            event_get_value(ev, "TriggerTrigger"), event_get_value(ev, "StartTime"));
        event_free(ev);
    }
    static void on_finished(Event* ev, gpointer self)
    {
        static_cast<RecEvents*>(self)->groups_.on_finished_recording(event_get_value(ev, "RecordingId"),
                                                                     event_get_value(ev, "StopTime"));
        event_free(ev);
    }

    RecordingGroups& groups_;
    EventConsumer* consumer_ = nullptr;
    guint create_id_ = 0;
    guint finished_id_ = 0;
    std::unique_ptr<TriggerSource> trigger_;
};

// Keeping the source installed matters: run() removes it by id after the loop ends, and that id
// would no longer exist if this returned G_SOURCE_REMOVE.
gboolean handle_quit_signal(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

// Builds the objects, runs the start-up steps, waits in the main loop and shuts down. Locals are
// destroyed in reverse order, so `events` goes before `groups`, and `groups` before the database
// it uses.
int run(int argc, char** argv)
{
    GnssLimits limits;
    switch (parse_options(argc, argv, limits)) {
    case OptionsResult::kHelp:
        std::fputs(usage_text(argv[0]).c_str(), stderr);
        return 0;
    case OptionsResult::kInvalid:
        std::fputs(usage_text(argv[0]).c_str(), stderr);
        return 1;
    case OptionsResult::kRun:
        break;
    }

    FeatureSet features;
    // A failure here only costs optional features, so start-up goes on with a warning.
    if (auto f = populate_features(kFeaturesPath, features); !f)
        g_warning("Could not populate feature hash, some features may be unavailable (%s)", f.error().message().c_str());

    {
        bwc::GErrorSlot err;
        if (!zerrit_init(err.out())) {
            std::fprintf(stderr, "%s\n", err ? err.message() : "access control set-up failed");
            return 1;
        }
    }
    ZerritAccess access;
    auto bus = bwc::dbus::system_bus();
    // A missing bus does not end start-up here: `conn` stays null, and the D-Bus step reports the
    // stored error after the database steps have run.
    GDBusConnection* conn = bus ? bus->get() : nullptr;

    bwc::GLibTimers timers;
    Database db(DbPaths{}, bwc::SystemClock::instance(), timers);
    auto overlay = make_overlay();
    BusFixSource gnss(conn);  // used only after the bus step has succeeded
    RecordingGroups groups(db, *overlay, gnss, limits);
    // The groups need the database to be constructed, so the database learns about them
    // afterwards. The probe holds a reference to `groups`, which is still alive when db.close()
    // runs below.
    db.set_main_recording_probe([&groups] { return groups.main_recording_running(); });
    Categories categories;
    Service service(db, categories, access);
    RecEvents events(groups);
    auto audit = make_audit_backend();

    struct Step {
        const char* words;
        std::function<bwc::Status()> run;
    };
    // Order matters: the version check needs an open database, and events are subscribed to only
    // once the database and the service are ready. The words complete the message "Error ...:
    // reason".
    const Step steps[] = {
        {"opening database", [&] { return db.open(); }},
        {"in version check", [&] { return db.check_version(); }},
        {"initialising DBus",
         [&]() -> bwc::Status {
             if (!conn) return bwc::fail(bus.error());
             service.init(conn);
             return {};
         }},
        {"in recording event setup", [&] { return events.setup(conn); }},
        {"in audit backend setup", [&] { return audit->init({db, features, bwc::SystemClock::instance(), timers}); }},
    };
    bool started = true;
    // The first failure ends the sequence, but control still reaches the common shutdown, so each
    // part closed there must accept never having been started.
    for (const auto& s : steps) {
        if (auto r = s.run(); !r) {
            std::fprintf(stderr, "Error %s: %s\n", s.words, r.error().message().c_str());
            started = false;
            break;
        }
    }

    if (started) {
        // Missing categories are not fatal; the daemon runs on with a warning.
        if (auto c = categories.setup(kCategoriesPath); !c) g_warning("%s", c.error().message().c_str());
        bwc::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
        guint term = g_unix_signal_add(SIGTERM, handle_quit_signal, loop.get());
        guint intr = g_unix_signal_add(SIGINT, handle_quit_signal, loop.get());
        g_message("GPS fix minimum age: %lds Minimum EPH: %dmtrs", static_cast<long>(limits.max_age), limits.max_eph);
        g_main_loop_run(loop.get());
        // The signal sources hold the raw loop pointer, so they are removed before `loop` releases
        // it at the end of this block.
        g_source_remove(term);
        g_source_remove(intr);
    }

    // Shutdown, the same whichever start-up step failed.
    zerrit_release();
    // Event sources stop first so that nothing new reaches the groups, and the database closes
    // after the service and the audit backend that use it.
    events.cleanup();
    service.close();
    audit->stop();
    if (auto c = db.close(); !c) std::fprintf(stderr, "Error: %s\n", c.error().message().c_str());
    categories.clear();
    features.clear();
    // A failed close is printed but does not change the exit code, which tells only whether
    // start-up succeeded.
    return started ? 0 : 1;
}

} // namespace
} // namespace sarvik

int main(int argc, char** argv) { return sarvik::run(argc, argv); }
