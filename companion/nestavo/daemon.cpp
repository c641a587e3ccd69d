/*
 * Follows the link state of one WLAN interface, runs a script when a change is due for reporting,
 * and starts WPS pairing on an authorised D-Bus call. Updates from the monitors and the pairing
 * session meet in Daemon::update, which folds them into one state and queues a report when needed.
 * Script runs, pairing starts and scans share one worker thread, so they do not overlap or hold up
 * the GLib loop. Daemon::run creates that worker before starting the monitors that feed it, and
 * stops it before closing the supplicant connection its jobs use.
 */
#include "companion/nestavo/daemon.h"

#include "companion/nestavo/nestavo_log.h"
#include "companion/nestavo/netlink_monitor.h"
#include "companion/nestavo/supplicant_monitor.h"
#include "companion/nestavo/wps_session.h"

#include "base/clock.h"
#include "platform/libzerrit/zerrit.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace nestavo {

volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

constexpr const char* kBusName = "com.norv.WlanManager";
constexpr const char* kObjectPath = "/com/norv/WlanManager";
constexpr const char* kInterface = "com.norv.WlanManager";
constexpr const char* kStartAction = "com.norv.wlanmanager.startwpspbc";
constexpr const char* kXml = R"xml(<node>
  <interface name="com.norv.WlanManager">
    <method name="StartWpsPbc"/>
  </interface>
</node>)xml";

// A job carries only its kind. Report reads the link state when it runs, not when it was queued,
// so a delayed report uses the state of that later moment.
enum class JobType { StartWps = 0, Report = 1, Scan = 2 };


// One exclusive worker: jobs run one at a time, in the order they were queued.
class JobQueue {
public:
    using Handler = std::function<void(JobType)>;
    // The thread starts inside the initialiser list, so run() may already be waiting before the
    // constructor returns.
    explicit JobQueue(Handler h) : handler_(std::move(h)), thread_([this] { run(); }) {}
    ~JobQueue() { stop(); }

    // False (with the reason) once the queue has stopped.
    bool push(JobType t, std::string* error)
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock that stop() takes, so no job can slip in after stop() has
        // cleared the queue.
        if (stopping_) {
            *error = "the job queue has stopped";
            return false;
        }
        jobs_.push_back(t);
        cv_.notify_one();
        return true;
    }

    // Drops the queued jobs and waits for the running one.
    void stop()
    {
        {
            // The inner block releases the mutex before the join; holding it would deadlock, as
            // the worker needs it to wake from its wait. The joinable test lets stop() be called
            // again, as the destructor does after Daemon::run has stopped the queue. It must not
            // be called from a job, since the worker would then join itself.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
            cv_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "nestavo_job");
        for (;;) {
            JobType t;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers spurious wake-ups as well as a push or stop that came
                // before the wait began.
                cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                t = jobs_.front();
                jobs_.pop_front();
            }
            // Runs without the lock, so other threads can push while a long job, such as the
            // status script, is still going.
            handler_(t);
        }
    }

    Handler handler_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<JobType> jobs_;
    bool stopping_ = false;
    // Must stay the last member: members are initialised in declaration order, and run() uses the
    // mutex, condition variable, queue and flag as soon as the thread starts.
    std::thread thread_;
};

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGHUP: return "SIGHUP";
    }
    return "signal";
}

// Member order matters here. state_ comes before the monitor and the session whose callbacks
// update it, and supplicant_ comes before wps_, which is constructed with it. jobs_ is declared
// after them, so it is destroyed first and its worker has ended before they go.
class Daemon {
public:
    Daemon(const DaemonOptions& o, const DaemonTiming& t)
        : options_(o), timing_(t),
          supplicant_(o.wpa_socket, [this](const std::optional<Bssid>& b) {
              update(LinkUpdate::supplicant(b));
          }),
          wps_(supplicant_, [this](bool active) { update(LinkUpdate::wps_session(active)); },
               t.wps_timeout_ms)
    {
    }

    int run();

private:
    void update(const LinkUpdate& u);
    void push(JobType t)
    {
        std::string error;
        // jobs_ is null when the worker thread could not be created; the request is then logged
        // and dropped, and the caller is not told.
        if (!jobs_ || !jobs_->push(t, &error))
            log(LOG_ERR, "Could not push request: %s", jobs_ ? error.c_str() : "no worker");
    }
    void job(JobType t);
    void report();
    static void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer self);

    DaemonOptions options_;
    DaemonTiming timing_;
    LinkState state_;
    SupplicantMonitor supplicant_;
    WpsSession wps_;
    std::unique_ptr<JobQueue> jobs_;
    GMainLoop* loop_ = nullptr;
};

// Runs on the worker thread. A failed pairing start or scan is logged and not retried here; for
// scans, the rescan timer in run() queues another while there is no link.
void Daemon::job(JobType t)
{
    switch (t) {
    case JobType::StartWps:
        if (!wps_.start()) log(LOG_ERR, "could not start WLAN pairing");
        return;
    case JobType::Report:
        report();
        return;
    case JobType::Scan:
        if (!supplicant_.request_ok("SCAN", 127)) log(LOG_ERR, "Failed to start wpa supplicant scan");
        return;
    }
}

void Daemon::update(const LinkUpdate& u)
{
    // apply() decides whether this update calls for a report. The script is left to the worker, so
    // the monitor delivering the update does not wait for it.
    bool due = state_.apply(u);
    log(LOG_DEBUG, "update %s%s", to_string(u).c_str(), due ? ", report due" : "");
    if (due) push(JobType::Report);
}

void Daemon::report()
{
    // Tested before take_report(), so once a stop is pending no new script is started and the
    // state is left untouched.
    if (g_stop_signal) return;
    auto link = state_.take_report();
    // An empty optional means there is nothing to report, which differs from a contained false,
    // reported as "nolink".
    if (!link) return;
    const char* verdict = *link ? "link" : "nolink";
    std::string command = options_.script + " " + options_.interface + " " + verdict;
    // The script is run directly with its two arguments; no shell reads the interface name.
    log(LOG_INFO, "link state: %s", command.c_str());
    const char* argv[] = {options_.script.c_str(), options_.interface.c_str(), verdict, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        // posix_spawn returns its error code and need not set errno, which is where %m looks.
        errno = rc;
        log(LOG_ERR, "Failed: system \"%s\" %m.", command.c_str());
        return;
    }
    int status;
    // Waiting reaps the child and keeps the worker busy until the script ends, so two reports
    // cannot run it at once. A wait interrupted by a signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void Daemon::on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer p)
{
    auto* self = static_cast<Daemon*>(p);
    if (std::strcmp(method, "StartWpsPbc") != 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no such method");
        return;
    }
    // Taking the camera off its network and replacing its saved networks is not for any caller.
    GError* err = nullptr;
    if (!zerrit_check_authorization(conn, sender, kStartAction, &err)) {
        log(LOG_WARNING, "StartWpsPbc refused for %s: %s", sender, err ? err->message : "denied");
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "not allowed to start WPS pairing");
        if (err) g_error_free(err);
        return;
    }
    // Only queues the pairing, so the empty reply below does not tell the caller that pairing has
    // begun or succeeded.
    self->push(JobType::StartWps);
    g_dbus_method_invocation_return_value(inv, nullptr);
}

int Daemon::run()
{
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        log(LOG_ERR, "Could not get DBus name");
        g_error_free(err);
        return 1;
    }
    // With flags 0 the bus puts a second claimant in a queue for the name. A second instance would
    // thus get 2, not 1, and exit with status 1; a failed call leaves result at 0 and ends the
    // same way.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kBusName, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &err);
    guint32 result = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
    } else {
        g_error_free(err);
        // Cleared because err is passed again below, and GLib expects it to be null on entry.
        err = nullptr;
    }
    if (result != 1) { // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        log(LOG_ERR, "Could not get DBus name");
        g_object_unref(bus);
        return 1;
    }

    loop_ = g_main_loop_new(nullptr, FALSE);
    try {
        // Created before the monitors start, since their updates can queue reports straight away.
        jobs_ = std::make_unique<JobQueue>([this](JobType t) { job(t); });
    } catch (const std::system_error& e) {
        // Without a worker the daemon still follows the link; jobs are logged as not pushed.
        log(LOG_ERR, "could not create thread pool: %s", e.what());
    }

    bwc::GLibTimers timers;
    NetlinkMonitor netlink(options_.interface, [this](const LinkUpdate& u) { update(u); }, timers);
    netlink.start();
    log(LOG_INFO, "using %s to check WPA status", options_.wpa_socket.c_str());
    supplicant_.start();

    int status = 0;
    guint registration = 0;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &err);
    if (!node) {
        log(LOG_ERR, "Failed to parse dbus introspection xml");
        g_error_free(err);
        status = 1;
    } else {
        static const GDBusInterfaceVTable vtable = {&Daemon::on_call, nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(
            bus, kObjectPath, g_dbus_node_info_lookup_interface(node, kInterface), &vtable, this,
            nullptr, &err);
        if (!registration) {
            log(LOG_ERR, "Could not register %s: %s", kObjectPath, err->message);
            g_error_free(err);
            status = 1;
        }
    }

    // Zero means that no source was created, so the shutdown below also works when start-up failed
    // part way.
    guint stop_check = 0, rescan = 0;
    if (status == 0) {
        wps_.attach();
        // The signal is noticed by polling, because quitting a GLib loop is not something a signal
        // handler may do. With the default timing a stop can take about a second to be seen.
        stop_check = g_timeout_add(timing_.stop_check_ms, [](gpointer p) -> gboolean {
            auto* self = static_cast<Daemon*>(p);
            if (int sig = g_stop_signal) {
                log(LOG_INFO, "caught %s, stopping", signal_name(sig));
                g_main_loop_quit(self->loop_);
            }
            return G_SOURCE_CONTINUE;
        }, this);
        // Runs once when the loop first goes idle, asking for an initial report even if no update
        // has made one due.
        g_idle_add([](gpointer p) -> gboolean {
            static_cast<Daemon*>(p)->push(JobType::Report);
            return G_SOURCE_REMOVE;
        }, this);
        rescan = g_timeout_add(timing_.rescan_ms, [](gpointer p) -> gboolean {
            auto* self = static_cast<Daemon*>(p);
            // The link is tested at each tick, so scans pause while it is up and resume after it
            // is lost without resetting the timer.
            if (!self->state_.link()) self->push(JobType::Scan);
            return G_SOURCE_CONTINUE;
        }, this);
        if (!rescan) {
            log(LOG_ERR, "Failed to create rescan timeout source");
            status = 1;
        } else {
            g_main_loop_run(loop_);
        }
    }

    // Shutdown, in order.
    if (rescan) g_source_remove(rescan);
    if (stop_check) g_source_remove(stop_check);
    wps_.detach();
    // Drops waiting jobs and waits for the running one, including its script, while the supplicant
    // is still open for it. The stopped queue object stays in place, so a late monitor update gets
    // a logged refusal and not a dangling pointer.
    if (jobs_) jobs_->stop();
    supplicant_.close();
    netlink.stop();
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (node) g_dbus_node_info_unref(node);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return status;
}

} // namespace

std::string check_options(const DaemonOptions& o)
{
    if (o.interface.size() > kMaxInterfaceName)
        return "interface name " + o.interface + " invalid";
    if (o.wpa_socket.empty()) return "No wpa_supplicant ctrl path given";
    // Counts the two spaces and the longer verdict. The default script (31) with eth0 gives 31 + 1
    // + 4 + 1 + 6 = 43; with a 15-character interface the script path may have up to 232
    // characters.
    if (o.script.size() + 1 + o.interface.size() + 1 + std::strlen("nolink") > kMaxUpdateCommand)
        return "update command too long";
    return "";
}

int run_daemon(const DaemonOptions& options, const DaemonTiming& timing)
{
    Daemon d(options, timing);
    return d.run();
}

} // namespace nestavo
