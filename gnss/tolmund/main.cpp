// tolmund, the GNSS daemon: reads its settings once, then either runs the receiver schedule with
// GPX recording or only serves its properties with `enabled` false. One main loop; the gpsd
// reader and the assistance upload are the only other threads.
#include "agps.h"
#include "gc.h"
#include "gpsc.h"
#include "gpsf.h"
#include "gpslog.h"
#include "mmi.h"
#include "service.h"

#include "debug_log.h"
#include "ketsal.h"
#include "merrow.h"
#include "tolmund_conf_items.h"

#include <glib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace tolmund {
namespace {

// Used when the setting is missing or names something other than a directory.
constexpr const char* kDefaultFolder = "/var/spool/storage/SD_DISK/current/gps/";

// The zero values matter: if no parser can be created, read_config() returns without touching the
// record, gps_enabled stays false and run() only serves the properties.
struct Config {
    gboolean gps_enabled = FALSE, camera_monitor = FALSE, assist_enabled = FALSE, run_info = FALSE,
             mmi_enabled = FALSE;
    guint64 record_period = 0, sync_interval = 0, sync_duration = 0, download_duration = 0,
            record_interval = 0, time_delta = 0, distance_delta = 0, dump_interval = 0;
    // Owned here and released with g_free by run() in both of its branches, since the struct has
    // no destructor.
    gchar* folder = nullptr;
};

// Keys in the order the daemon documents them.
void read_config(Config& c)
{
    qsto_conf_parser* p = gps_create_conf_parser();
    if (!p) {
        DEBUG_LOG_ERROR("Unable to create the configuration parser for %s", TOLMUND_CONF_PATH);
        return;
    }
    qsto_parse_conf(p, "gps_enabled", &c.gps_enabled);
    qsto_parse_conf(p, "camera_recording_monitor", &c.camera_monitor);
    qsto_parse_conf(p, "gps_assist_enabled", &c.assist_enabled);
    qsto_parse_conf(p, "gps_record_period", &c.record_period);
    qsto_parse_conf(p, "gps_folder", &c.folder);
    qsto_parse_conf(p, "gps_sync_interval", &c.sync_interval);
    qsto_parse_conf(p, "gps_sync_duration", &c.sync_duration);
    qsto_parse_conf(p, "gps_download_duration", &c.download_duration);
    qsto_parse_conf(p, "gps_record_interval", &c.record_interval);
    qsto_parse_conf(p, "gps_record_time_delta", &c.time_delta);
    qsto_parse_conf(p, "gps_record_distance_delta", &c.distance_delta);
    qsto_parse_conf(p, "gps_run_info_enabled", &c.run_info);
    qsto_parse_conf(p, "gps_db_dump_interval", &c.dump_interval);
    qsto_parse_conf(p, "gps_mmi_enabled", &c.mmi_enabled);
    qsto_destroy_conf_parser(p);
}

// The control record: the schedule with the records it owns, in the order of their set-up.
struct Control {
    // Also tells whether the record is set up: destroy() and on_recording_event() pass nothing on
    // while it is null.
    std::unique_ptr<Schedule> schedule;
    std::unique_ptr<GpsClient> gpsc;
    std::unique_ptr<FixStore> gpsf;
    std::unique_ptr<GpsClientPort> port;
    std::unique_ptr<Assist> mga;
    EventConsumer* consumer = nullptr;
    guint subscription = 0;

    void destroy()
    {
        if (!schedule) return;
        // The records go in the callback handed to teardown, while the schedule object still
        // exists, and in the reverse order of their set-up. The assistant was built on the port,
        // and the port and the fix store on the client, so each user goes before what it was
        // given; another order would leave references to destroyed objects.
        schedule->teardown([this] {
            mga.reset();
            port.reset();
            gpsf.reset();
            gpsc.reset();
        });
        schedule.reset();
    }
};

// Picks the folder for the finished tracks. A null setting, or a path that exists as something
// other than a directory, gives the default. A path for which stat fails, such as one that does
// not exist yet, is returned unchanged, so the folder need not be present at start.
std::string gpx_folder(const gchar* folder)
{
    struct stat st;
    if (!folder) {
        DEBUG_LOG_WARNING("Fetching param '%s' failed, using default directory %s", "gps_folder", kDefaultFolder);
        return kDefaultFolder;
    }
    if (stat(folder, &st) == 0 && !S_ISDIR(st.st_mode)) {
        DEBUG_LOG_WARNING("'%s' exists, but is not a directory, using default folder '%s'", folder, kDefaultFolder);
        return kDefaultFolder;
    }
    return folder;
}

// gps_control_setup
bwc::Status control_setup(Control& gc, const Config& c, Mmi& mmi)
{
    std::string folder = gpx_folder(c.folder);
    ScheduleConfig sc;
    // The settings are read as 64-bit numbers and narrowed here, so only the low 32 bits count:
    // 4294967297 would become 1. dump_interval is passed on without a cast.
    sc.sync_duration = uint32_t(c.sync_duration);
    sc.sync_interval = uint32_t(c.sync_interval);
    sc.record_interval = uint32_t(c.record_interval);
    sc.download_duration = uint32_t(c.download_duration);
    sc.dump_interval = c.dump_interval;
    sc.record_period = uint32_t(c.record_period);
    sc.run_info = c.run_info;
    sc.assist_enabled = c.assist_enabled;
    sc.time_delta = uint32_t(c.time_delta);
    sc.distance_delta = uint32_t(c.distance_delta);
    sc.camera_monitor = c.camera_monitor;
    auto& clock = bwc::SystemClock::instance();
    // Static, so that it outlives the schedule, store and assistant that receive it; gc belongs to
    // the caller and is still in use after this function returns.
    static bwc::GLibTimers timers;
    // Created first because destroy() does nothing without a schedule. From here on, a step that
    // makes the set-up fail has to call destroy() before returning, so that the caller is left
    // with an empty record.
    gc.schedule = std::make_unique<Schedule>(sc, clock, timers); // powers the receiver on
    auto client = GpsClient::create();
    if (!client) {
        gc.destroy();
        return bwc::fail(bwc::Error::wrap(std::move(client.error()), "initialize GPSD client failure, %w"));
    }
    gc.gpsc = std::move(*client);
    auto store = FixStore::init(folder, uint32_t(c.distance_delta), uint32_t(c.time_delta), *gc.gpsc, mmi,
                                clock, timers);
    if (!store) {
        gc.destroy();
        return bwc::fail(std::move(store.error()));
    }
    gc.gpsf = std::move(*store);
    // Assistance is optional: a failed init is logged and leaves mga empty, so the dump hook below
    // is not set. A failed upload keeps mga, and the hook is still installed. Neither makes the
    // set-up fail.
    if (c.assist_enabled) {
        gc.port = std::make_unique<GpsClientPort>(*gc.gpsc);
        auto a = Assist::init(*gc.port, clock, timers);
        if (!a) {
            DEBUG_LOG_ERROR("Initialize GPS assistant failure: %s", a.error().message().c_str());
        } else {
            gc.mga = std::move(*a);
            if (auto s = gc.mga->data_upload(); !s)
                DEBUG_LOG_WARNING("Upload GPS assistant failure: %s", s.error().message().c_str());
        }
    }
    Schedule::Hooks h;
    // The hooks hold plain pointers into gc and a reference to mmi, so they are valid only until
    // the teardown in destroy(). run() declares mmi before gc and releases it after destroy(),
    // which keeps the LED hook's target alive.
    FixStore* fs = gc.gpsf.get();
    h.last_fix = [fs](double* eph) { return fs->get_last_time(eph); };
    h.led = [&mmi](unsigned s) { (void)mmi.update_state(s); };
    h.gpx_start = [fs] { return gps_fix_start_recording(*fs); };
    h.gpx_stop = [fs] { return gps_fix_stop_recording(*fs); };
    if (gc.mga) {
        Assist* mga = gc.mga.get();
        h.dump = [mga](Schedule::Completion done) { return mga->data_download(std::move(done)); };
    }
    gc.schedule->start(std::move(h));
    return {};
}

// Passes three values of the event to the schedule. The event is freed with or without a schedule,
// and only after camera_event() has returned, because the values come from it.
void on_recording_event(Event* event, gpointer self)
{
    auto* gc = static_cast<Control*>(self);
    if (gc->schedule)
        gc->schedule->camera_event(event_get_value(event, "TriggerName"), event_get_value(event, "RecordingId"),
                                   event_get_value(event, "EventName"));
    event_free(event);
}

bwc::Status start_recording_monitoring(Control& gc)
{
    gc.consumer = event_consumer_new("GPS");
    SubscribeExpression* e = gc.consumer ? subscribe_expression_new() : nullptr;
    if (e) {
        subscribe_expression_add_key_value(e, "Category", "Recording");
        subscribe_expression_add_key_value(e, "EventName", "CreateRecording");
        // The category is added again after the OR so that both alternatives carry it: Recording
        // with CreateRecording, or Recording with FinishedRecording.
        subscribe_expression_or(e);
        subscribe_expression_add_key_value(e, "Category", "Recording");
        subscribe_expression_add_key_value(e, "EventName", "FinishedRecording");
        gc.subscription = event_consumer_subscribe(gc.consumer, e, on_recording_event, &gc);
        subscribe_expression_free(e);
    }
    // A zero subscription covers every failure above: no consumer, no expression or a refused
    // subscription. The consumer is freed and cleared, so a later stop_recording_monitoring()
    // finds nothing to do.
    if (gc.subscription == 0) {
        if (gc.consumer) event_consumer_free(gc.consumer);
        gc.consumer = nullptr;
        return bwc::fail("failed to subscribe camera recording events", "tolmund", -1);
    }
    return {};
}

// Unsubscribes before freeing the consumer. run() calls this whenever monitoring is configured,
// even if its start failed; the cleared fields then make it a no-op.
void stop_recording_monitoring(Control& gc)
{
    if (gc.consumer && gc.subscription) event_consumer_unsubscribe(gc.consumer, gc.subscription, nullptr);
    if (gc.consumer) event_consumer_free(gc.consumer);
    gc.consumer = nullptr;
    gc.subscription = 0;
}

// Only ends the loop; the orderly stop happens in run() once g_main_loop_run() returns.
void on_signal(int, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

// Returns 1 if the options, the set-up, the start of recording or the bus connection for the
// properties fails, and 0 otherwise. LED and camera monitoring failures are only logged.
int run(int argc, char** argv)
{
    gboolean use_syslog = FALSE;
    GOptionEntry entries[] = {
        {"using-syslog", 's', 0, G_OPTION_ARG_NONE, &use_syslog, "Using syslog", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* ctx = g_option_context_new("tolmund");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    GError* err = nullptr;
    if (!g_option_context_parse(ctx, &argc, &argv, &err)) {
        DEBUG_LOG_ERROR("%s", err->message);
        g_error_free(err);
        g_option_context_free(ctx);
        return 1;
    }
    g_option_context_free(ctx);
    debug_set_mode(use_syslog ? 1 : 0);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    signal_source* signals = signal_source_attach(loop, on_signal, loop);
    signal_source_register(signals, SIGTERM);
    signal_source_register(signals, SIGINT);

    Config c;
    read_config(c);
    Mmi mmi;
    if (c.mmi_enabled) {
        if (auto s = mmi.setup(); !s) DEBUG_LOG_WARNING("Unable to setup GPS MMI, %s", s.error().message().c_str());
    }

    int status = 0;
    Control gc;
    guint owner = 0;
    bool running = false;
    if (c.gps_enabled) {
        auto s = control_setup(gc, c, mmi);
        g_free(c.folder);
        c.folder = nullptr;
        if (!s) {
            DEBUG_LOG_ERROR("Setup of tolmund failed: %s", s.error().message().c_str());
            status = 1;
        } else if (auto g = gc.schedule->switch_gpx(true); !g) {
            DEBUG_LOG_ERROR("Start tolmund failed: %s", g.error().message().c_str());
            gc.destroy();
            status = 1;
        } else {
            if (c.camera_monitor) {
                if (auto m = start_recording_monitoring(gc); !m)
                    DEBUG_LOG_WARNING("Failed to start camera recording monitoring: %s", m.error().message().c_str());
            }
            service::set_enabled(true);
            DEBUG_LOG_INFO("Location data (tolmund) is enabled...");
            running = true;
        }
    } else {
        g_free(c.folder);
        c.folder = nullptr;
        DEBUG_LOG_INFO("Location data (tolmund) is not enabled");
        owner = service::own_name();
        service::set_enabled(false);
        if (owner == 0) {
            DEBUG_LOG_ERROR("Could not setup DBus interface");
            status = 1;
        } else {
            running = true;
        }
    }

    if (running) {
        g_main_loop_run(loop);
        if (c.gps_enabled) {
            if (auto s = gc.schedule->switch_gpx(false); !s)
                DEBUG_LOG_ERROR("Stop tolmund fail: %s", s.error().message().c_str());
            // Events are unsubscribed before destroy(), since their handler is given the address
            // of gc and calls into its schedule.
            if (c.camera_monitor) stop_recording_monitoring(gc);
            gc.destroy();
        } else {
            service::release_name(owner);
        }
    }
    mmi.release();
    signal_source_free(signals);
    g_main_loop_unref(loop);
    DEBUG_LOG_INFO("GPS recorder is terminated.");
    return status;
}

} // namespace
} // namespace tolmund

int main(int argc, char** argv) { return tolmund::run(argc, argv); }
