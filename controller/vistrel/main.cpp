// vistrel: the GNSS assistance downloader's bus service. The bus is served on the GLib main loop;
// StartDownload calls are queued to one worker thread that runs them one at a time, so two calls
// never read-modify-write the state file together and the loop stays responsive meanwhile.
#include "controller/vistrel/vistrel.h"

#include "base/dbus.h"

#include "controller/vistrel/introspection.h"

#include <glib-unix.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kBusName = "com.norv.Vistrel1";
constexpr const char* kObjectPath = "/com/norv/Vistrel1";
constexpr const char* kInterface = "com.norv.Vistrel1";

// One queued call. The strings are owned copies, because those handed to the method handler are
// borrowed from its parameters. Each inv gets its reply in loop(), either after its download or
// when the queue is drained at shutdown.
struct Call {
    GDBusMethodInvocation* inv;
    std::string server, proxy;
};

class Worker {
public:
    // Starting the thread in the initializer list works only because thread_ is the last member:
    // loop() uses the mutex, queue and flag at once, so they must exist already.
    explicit Worker(bwc::vistrel::Downloader& d) : downloader_(d), thread_([this] { loop(); }) {}
    ~Worker()
    {
        {
            // stop_ changes under mu_ so that the worker cannot test it, miss the notification and
            // then sleep for good, which would hang the join below.
            std::lock_guard l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void push(Call c)
    {
        {
            std::lock_guard l(mu_);
            calls_.push_back(std::move(c));
        }
        cv_.notify_one();
    }

private:
    void loop()
    {
        for (;;) {
            Call c;
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [this] { return stop_ || !calls_.empty(); });
                // Stopping wins over a queue that still holds calls; those are not started but
                // answered by the drain below.
                if (stop_) break;
                c = std::move(calls_.front());
                calls_.pop_front();
            }
            // Runs with mu_ released, so push() on the main loop never waits for a download.
            auto [ok, text] = downloader_.StartDownload(c.server, c.proxy);
            // Returning an invocation is safe from any thread.
            g_dbus_method_invocation_return_value(c.inv, g_variant_new("(bs)", ok, text.c_str()));
        }
        // The break above released the lock with its scope, so taking mu_ again does not deadlock.
        // The drain spares waiting callers a timeout.
        std::lock_guard l(mu_);
        for (auto& c : calls_) g_dbus_method_invocation_return_value(c.inv, g_variant_new("(bs)", false, "stopping"));
        calls_.clear();
    }

    bwc::vistrel::Downloader& downloader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Call> calls_;
    bool stop_ = false;
    std::thread thread_;
};

// The name is requested without flags; anything but primary ownership is a failure.
bwc::Status own_name(GDBusConnection* conn)
{
    auto r = bwc::dbus::call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", g_variant_new("(su)", kBusName, 0u), "(u)",
                             bwc::dbus::kDefaultTimeoutMs);
    if (!r) return bwc::failf("Error while requesting D-Bus name: %s", r.error().message().c_str());
    guint32 result = 0;
    g_variant_get(r->get(), "(u)", &result);
    // Reply 1 means primary owner. With another owner present, a request without flags is put in
    // the name's queue and returns 2, which ends up here.
    if (result != 1) return bwc::fail("Error while requesting D-Bus name: Not primary owner");
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    bwc::logger::Logger log("main:");
    if (argc > 1) {
        bool help = std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help";
        std::fprintf(help ? stdout : stderr,
                     "Usage: vistrel\nServes %s on the system bus (StartDownload); the assistance files and\n"
                     "etag_state.json are kept in the working directory.\n",
                     kBusName);
        return help ? 0 : 2;
    }
    bwc::vistrel::Downloader downloader(bwc::vistrel::Config{}, log);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        log.Error("Failed to register D-Bus service: %v",
                  bwc::strprintf("Error connecting to the bus: %s", bus.error().message().c_str()));
        return 1;
    }
    auto obj = bwc::dbus::ExportedObject::create(bus->get(), kObjectPath, vistrel::kIntrospectionXml, kInterface);
    if (!obj) {
        log.Error("Failed to register D-Bus service: %v",
                  bwc::strprintf("Error exporting D-Bus object: %s", obj.error().message().c_str()));
        return 1;
    }
    // Declared after bus and obj, so it is destroyed first: the download in progress and the
    // drained calls are answered while the connection is still held.
    Worker worker(downloader);
    (*obj)->on_method("StartDownload", [&worker](GDBusMethodInvocation* inv, GVariant* params) {
        const char* server = nullptr;
        const char* proxy = nullptr;
        g_variant_get(params, "(&s&s)", &server, &proxy);
        worker.push({inv, server, proxy});
    });
    // Requested only after the object and its handler are in place, so a client that waits for the
    // name finds StartDownload answering.
    if (auto st = own_name(bus->get()); !st) {
        log.Error("Failed to register D-Bus service: %v", st.error().message());
        return 1;
    }
    // GLib runs this callback from the main loop and not in signal context, so quitting the loop
    // here is allowed.
    g_unix_signal_add(SIGTERM, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    g_unix_signal_add(SIGINT, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
