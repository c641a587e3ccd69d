/*
 * Runs the docked-mode service: brings up the device's modules in a fixed order, then keeps
 * dialling the controller over TLS and serves one session at a time. The coroutines run on one
 * io_context thread, and blocking calls such as the dock tool and LED changes are handed to a pool
 * of eight workers through task::offload. The modules live in Program and are shared by successive
 * sessions, while the session context, link and dispatcher are made anew for each connection. The
 * process ends through _exit, either from the signal task or once main_task has returned a status.
 */
#include "docked/trelmo/trelmo.h"

#include "base/dbus.h"
#include "docked/certroll/certificate.h"
#include "docked/common/device/device.h"
#include "docked/common/sdnotify/sdnotify.h"
#include "docked/common/task/task.h"
#include "docked/common/websocket/websocket.h"
#include "docked/config/config.h"
#include "docked/dispatcher/adapters.h"
#include "docked/dispatcher/dispatcher.h"
#include "docked/dispatcher/session_adapters.h"
#include "docked/firmware/firmware.h"
#include "docked/firmware/fwmgr.h"
#include "docked/gnssassist/agnss.h"
#include "docked/holster/holster.h"
#include "docked/led/led.h"
#include "docked/softlock/softlock.h"
#include "docked/status/status.h"
#include "docked/timesync/timesync.h"
#include "docked/upload/transfer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <glib.h>
#include <grp.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

namespace bwc::trelmo {

namespace asio = boost::asio;
namespace proto = bwc::bwcprotocol;
using namespace std::chrono_literals;

// Exact comparison: anything but the bare word, even the word with a newline after it, reads as
// not docked.
bool dockedFromOutput(const std::string& output) { return output == "DOCKED"; }

// Starts the tool and blocks until it ends, so it belongs on a worker and not on the executor. An
// error means that the tool could not be started or ended badly; false means that it ran well and
// printed something other than DOCKED.
Result<bool> isDocked(const char* tool)
{
    const char* argv[] = {tool, "-g", "-o", "raw", nullptr};
    gchar* out = nullptr;
    gint wait_status = 0;
    GErrorSlot err;
    // No search-path flag is given, so tool has to be a path to the program and not a bare name.
    // Its stderr is discarded and only stdout is captured.
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                nullptr, &out, nullptr, &wait_status, err.out());
    // out stays null when the spawn fails. The text is copied before the free, so the returns
    // below have nothing left to release.
    std::string text = out ? out : "";
    g_free(out);
    if (!ran) return failf("cannot run %s: %s", tool, err.message());
    GErrorSlot status_err;
    // g_spawn_sync fails only when the program cannot be run, so a non-zero exit or a death by
    // signal is caught here, before the output is believed.
    if (!g_spawn_check_wait_status(wait_status, status_err.out()))
        return failf("%s: %s", tool, status_err.message());
    return dockedFromOutput(text);
}

// Gives the numeric id of a named group. getgrnam_r puts the strings into the caller's buffer
// instead of shared static storage; an entry that needs more than the 16384 bytes comes back as an
// error, not cut short.
Result<int> gid(const std::string& group)
{
    std::vector<char> buf(16384);
    struct group g {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc != 0) return failf("group: lookup of %s: %s", group.c_str(), g_strerror(rc));
    // A zero return code with a null found means that the lookup itself worked but no such group
    // exists.
    if (!found) return failf("group: unknown group %s", group.c_str());
    return static_cast<int>(found->gr_gid);
}

// Decides what one failed dial leads to. tls_failures_ counts TLS failures in a row and stops at
// 3; ignore_ counts the failures that must not set light_after_log. The connection loop acts on
// set_connection_error first, then on rescue, and on light_after_log only after its log line.
DialFailureAction DialFailures::failed(bool tls)
{
    DialFailureAction a;
    if (tls) {
        a.set_connection_error = true;
        // Compared before the increment, so the rescue needs four TLS failures in a row, which
        // find 0, 1, 2 and 3. The early return leaves ignore_ as it was and light_after_log false.
        if (tls_failures_ == 3) {
            a.rescue = true;
            tls_failures_ = 0;
            return a;
        }
        ++tls_failures_;
    } else {
        // A failure of another kind breaks the run: after two TLS failures and a refused
        // connection, four more TLS failures are needed for a rescue.
        tls_failures_ = 0;
    }
    // With ignore_ at 1, this failure leaves light_after_log false and lowers the counter to 0, so
    // the next one sets it. TLS failures that do not lead to a rescue come through here too and
    // use up the ignore.
    if (ignore_.load() < 1) a.light_after_log = true;
    else ignore_.fetch_sub(1);
    return a;
}

namespace {

// Ends the process at once: sessions, uploads and worker threads are abandoned, no destructors run
// while other threads still work. The loggers write whole lines unbuffered, so nothing is lost.
[[noreturn]] void end_program(int status) { ::_exit(status); }

class Program;

// Status reports of the program. A report is built on the worker pool (several of its sources
// are bus calls) from the upload manager's values read on the executor, then written whole on the
// link; reports from different tasks may reach the controller in any order.
class Reports : public dispatcher::Reporter {
public:
    Reports(asio::any_io_executor pool, std::shared_ptr<transfer::Manager> manager, status::Sources sources)
        : pool_(std::move(pool)), manager_(std::move(manager)), sources_(std::move(sources))
    {
    }

    // Only an encoding failure is returned; a write failure ends the session through its reader.
    asio::awaitable<Status> sendStatus(dispatcher::Link& link) override { return write_to(link); }
    asio::awaitable<Status> send(websocket::Client& client) { return write_to(client); }

private:
    // Works for a dispatcher link and a websocket client alike, as both offer an awaitable Write
    // that takes the frame.
    template <class Out>
    asio::awaitable<Status> write_to(Out& out)
    {
        auto frame = co_await build();
        if (!frame) co_return fail(frame.error());
        co_await out.Write(*frame);
        co_return Status{};
    }

    asio::awaitable<Result<proto::Frame>> build()
    {
        // Each report works on its own copy, so two reports in progress at once cannot overwrite
        // each other's counts. The two lambdas hold plain ints, so the worker need not ask the
        // manager for them.
        status::Sources s = sources_;
        int recordings = manager_->Recordings();
        int manifests = manager_->Manifests();
        s.recordings = [recordings] { return recordings; };
        s.manifests = [manifests] { return manifests; };
        status::statusReporter reporter(std::move(s));
        // reporter can be captured by reference because the coroutine frame keeps it until the
        // await returns.
        proto::DockedStatus report = co_await task::offload(pool_, [&] { return reporter.Build(); });
        auto frame = proto::WsEncodeMsg(report);
        if (!frame) logger::Logger("status:").Warning("Failed to encode status message, %s", frame.error());
        co_return frame;
    }

    asio::any_io_executor pool_;
    std::shared_ptr<transfer::Manager> manager_;
    status::Sources sources_;
};

// client is taken by value so that the coroutine shares ownership of it until the write ends, even
// if the session is over by then. reports is a plain pointer, so the Reports object has to outlive
// the coroutine.
asio::awaitable<void> send_report(Reports* reports, std::shared_ptr<websocket::Client> client)
{
    co_await reports->send(*client);
}

// Closes a test link after a while, so the controller sees the report it carried.
asio::awaitable<void> close_after(std::shared_ptr<websocket::Client> client, std::chrono::seconds d)
{
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(task::use_nothrow);
    client->Close();
}

// Owns the modules for the whole life of the service: main_task fills the members step by step,
// then connection_loop uses them. The smart pointers are null until their step has run, so a
// callback that captures this must not be called before the members it uses are set. signals_
// handles SIGINT and SIGTERM from construction on, so a signal that comes before signal_task waits
// is queued and does not kill the process.
class Program {
public:
    Program(asio::io_context& io, asio::thread_pool& pool)
        : io_(io), ex_(io.get_executor()), pool_(pool.get_executor()), signals_(io, SIGINT, SIGTERM)
    {
    }

    asio::awaitable<int> main_task();

private:
    // One LED change on the worker pool; failures are logged by the LED module.
    asio::awaitable<Status> leds(const std::vector<std::string>& set, const std::vector<std::string>& cancel)
    {
        // set and cancel are references held across the await, so callers pass named vectors that
        // live in their own frames.
        Status st = co_await task::offload(pool_, [&] { return lights_.ReplaceLight(set, cancel); });
        co_return st;
    }
    asio::awaitable<void> set_light(const char* state)
    {
        co_await task::offload(pool_, [&] { (void)lights_.SetLight(state); });
    }
    asio::awaitable<void> general_error()
    {
        std::vector<std::string> set{lightctl::kGeneralError}, cancel{lightctl::kStandby};
        co_await leds(set, cancel);
    }
    // Suspends only the calling coroutine; the executor goes on serving the others.
    asio::awaitable<void> sleep(std::chrono::steady_clock::duration d)
    {
        asio::steady_timer t(ex_, d);
        co_await t.async_wait(task::use_nothrow);
    }

    asio::awaitable<void> signal_task();
    void on_dock_switch(int32_t value);
    asio::awaitable<void> waitForBootCompleted();
    asio::awaitable<bool> testSecureConnection();
    asio::awaitable<Status> connection_test(const websocket::TLSConfig& tls);
    asio::awaitable<void> commitRecordings();
    asio::awaitable<int> connection_loop();
    asio::awaitable<void> session(const std::shared_ptr<websocket::Client>& client, const websocket::TLSConfig& tls,
                                  certificate::CertRoller& roller);
    asio::awaitable<void> transfer_state(std::shared_ptr<websocket::Client> client, int manifests, int recordings);

    asio::io_context& io_;
    asio::any_io_executor ex_, pool_;
    asio::signal_set signals_;
    logger::Logger log_{"main:"};

    lightctl::BusLights& lights_ = lightctl::BusLights::instance();
    // Borrowed from bus_, which holds the reference. Status lambdas copy this pointer, so bus_
    // must stay set for as long as they can be called.
    GDBusConnection* conn_ = nullptr;
    GObjectPtr<GDBusConnection> bus_;
    device::Info info_;
    websocket::Config cfg_;
    std::string secure_url_;

    // Atomic because the dock-switch callback writes it on a worker while signal_task reads it on
    // the executor. It starts as true, and main_task corrects it after asking the dock tool.
    atomicBool docked_{true};
    // Set to 1 when the dock switch closes and handed to DialFailures, so that the first non-TLS
    // dial failure after docking does not light the error LED.
    std::atomic<int32_t> ignore_failures_{0};

    std::shared_ptr<inputs::EventDispatcher> inputs_;
    std::shared_ptr<status::StorageMonitor> storage_;
    std::shared_ptr<softlock::SoftLock> softlock_;
    std::unique_ptr<firmware::Firmware> firmware_;
    std::string version_;
    std::shared_ptr<transfer::Manager> uploads_;
    std::unique_ptr<certificate::rescueSigner> signer_;
    category::CategoryReader categories_;
    feature::FeatureReader features_;
    ldx::LDXConfigMgr ldx_;
    std::shared_ptr<status::BatteryMonitor> battery_;
    std::unique_ptr<holster::Service> holster_;
    std::unique_ptr<Reports> reports_;

    // The dispatcher's interfaces over the modules shared by every session.
    std::unique_ptr<dispatcher::FirmwareAdapter> fw_adapter_;
    std::unique_ptr<dispatcher::FileStores> files_adapter_;
    std::unique_ptr<dispatcher::HolsterAdapter> holster_adapter_;
    std::unique_ptr<dispatcher::SoftLockAdapter> softlock_adapter_;
    std::unique_ptr<dispatcher::TimeAdapter> time_adapter_;
    std::unique_ptr<dispatcher::UploadsAdapter> uploads_adapter_;
    std::unique_ptr<dispatcher::LedsAdapter> leds_adapter_;
};

// Starts the modules in the order in which they depend on each other and returns the exit status;
// a return before step 19 means that connection_loop never runs. The bus comes before the modules
// that are given it, the soft lock before the switch callback that calls it, and the upload
// manager, holster service and file readers before the first report that asks them.
asio::awaitable<int> Program::main_task()
{
    // 1. The assigned-user file of earlier firmware.
    co_await task::offload(pool_, [] { user::Migrate(); });

    // 2. The shared system-bus connection.
    auto bus = co_await task::offload(pool_, [] { return dbus::system_bus(); });
    if (!bus) {
        co_await general_error();
        log_.Error("Failed to connect to system DBus");
        co_return kExitFatal;
    }
    bus_ = std::move(*bus);
    conn_ = bus_.get();

    // 3. Device identity.
    auto info = co_await task::offload(pool_, [&] { return device::GetInfo(conn_); });
    if (!info) {
        log_.Error("Failed to get device info: %v", info.error());
        co_return kExitOk;
    }
    info_ = *info;

    // 4. Endpoints.
    cfg_ = websocket::getConfig();
    // Checked before any URL is built from the endpoints: secure_url_ just below, and the rescue
    // URL in connection_loop.
    if (Status v = cfg_.Validate(); !v) {
        co_await general_error();
        log_.Error("Bad config: %v", v.error());
        co_return kExitFatal;
    }
    secure_url_ = websocket::url("wss", cfg_.ScuSecureEndpoint, "/docked");

    // 5. LEDs and the light-up; this starts the reader of the camera input device.
    co_await task::offload(pool_, [&] { (void)lights_.InitLights(); });
    // One event dispatcher serves two users: the light-up monitor started here and the dock
    // callback registered in step 11.
    inputs_ = inputs::EventDispatcher::Get(ex_, pool_);
    asio::co_spawn(ex_, lightctl::MonitorLightUp(inputs_, lights_, pool_), asio::detached);

    // 6. Readiness.
    if (!sdnotify::systemdNotifyReady()) log_.Warning("Failed to notify systemd ready");

    // 7. Storage monitor.
    storage_ = status::StorageMonitor::create(ex_, pool_, [this](bool on) { (void)lights_.SetStorageError(on); });
    storage_->Init(std::shared_ptr<status::StorageSource>(status::DBusStorageSource(conn_)));

    // 8. Soft lock, with the lock feature and its sound enabled.
    softlock::Deps deps;
    deps.ex = ex_;
    deps.pool = pool_;
    deps.lights = &lights_;
    softlock_ = co_await task::offload(pool_, [&] {
        auto lock = softlock::SoftLock::NewSoftLock(deps, softlock::Options{false, false});
        (void)lights_.SetUserAssigned(lock->ReadyForUse());
        return lock;
    });

    // 9. Signals.
    asio::co_spawn(ex_, signal_task(), asio::detached);

    // 10. Dock tool.
    auto docked = co_await task::offload(pool_, [] { return isDocked(); });
    if (!docked) {
        log_.Error("Failed to read initial dock mode");
        log_.Debug("%v", docked.error());
        co_return kExitFatal;
    }
    // Leaving the dock does not stop the start-up. The soft lock is told directly because the
    // switch callback is not registered yet and so cannot report this state.
    if (!*docked) {
        log_.Info("Not docked anymore");
        co_await task::offload(pool_, [&] { softlock_->Undocked(); });
        docked_.Store(false);
    }

    // 11. Dock switch.
    inputs_->RegisterForDockEvents([this](uint16_t, uint16_t, int32_t value) { on_dock_switch(value); });

    // 12. End of boot.
    co_await waitForBootCompleted();

    // 13. Firmware manager.
    // The shared bus connection exists by now: making the client does not block.
    fwmgr::FwManager mgr = fwmgr::FwManager::New();
    if (!mgr.valid()) {
        co_await general_error();
        log_.Error("Failed to initialize fwmgr");
        co_return kExitFatal;
    }
    // The TLS configuration is passed as a function, so it is read when the firmware module asks
    // for it and not fixed at start-up.
    firmware_ = std::make_unique<firmware::Firmware>(
        std::move(mgr), [this](const std::vector<std::string>& set, const std::vector<std::string>& cancel) {
            return lights_.ReplaceLight(set, cancel);
        },
        [] { return websocket::GetTLSConfig(); });

    // 14. Active firmware version.
    auto version = co_await task::offload(pool_, [&] { return firmware_->Version(); });
    // Not fatal: the start-up goes on, version_ keeps its default value, and step 17 compares a
    // pending upgrade with that.
    if (!version) {
        co_await general_error();
        log_.Error("Failed to read current firmware version");
    } else {
        version_ = *version;
    }

    // 15. Upload manager, rescue signer, file readers, companion-app configuration.
    uploads_ = transfer::Manager::NewManagerFromDBusConn(
        ex_, pool_, conn_, [this](const std::vector<std::string>& set, const std::vector<std::string>& cancel) {
            return lights_.ReplaceLight(set, cancel);
        });
    signer_ = std::make_unique<certificate::rescueSigner>();
    Status ldx_ok = co_await task::offload(pool_, [&] { return ldx_.initialize(); });
    if (!ldx_ok) {
        log_.Error("Failed to initialize LDX config manager: %v", ldx_ok.error());
        co_return kExitFatal;
    }

    // 16. Holster service (its configuration is written for the group `vorlick`), battery monitor,
    // status reporter.
    auto group = gid(kVorlickGroup);
    if (!group) {
        log_.Error("Failed to get vorlick GID: %v", group.error());
        co_return kExitFatal;
    }
    // A lambda's capture list cannot name a member directly, so the battery lambdas copy the
    // pointer from this local and do not need this.
    GDBusConnection* conn = conn_;
    battery_ = status::BatteryMonitor::create(ex_, pool_, [conn] { return status::ChargeStatus(conn); });
    holster_ = std::make_unique<holster::Service>(holster::conf_store(*group, kHolsterConf),
                                                  holster::status_store(kHolsterStatus),
                                                  std::make_shared<dbusclient::DbusClient>());
    // These functions are called on a worker each time a report is built, so they must not rely on
    // running on the executor. The recordings and manifests sources are not set here because
    // Reports adds them to its copy for each report.
    status::Sources s;
    s.model = info_.Model;
    s.firmware = [this] { return firmware_->Version(); };
    s.policy_hash = [] { return policy::Hash(); };
    s.encryption_key_hash = [] { return encryption::Hash(); };
    s.categories_hash = [this] { return categories_.GetCategoriesHash(); };
    s.features_hash = [this] { return features_.Hash(); };
    s.ldx_config_hash = [this] { return ldx_.Hash(); };
    s.ready_for_use = [this] { return softlock_->ReadyForUse(); };
    s.storage = [this] { return storage_->GetStorageInfo(); };
    s.user = [this] { return holster_->WithHolster(user::get()); };
    s.battery = [conn] { return status::ChargeStatus(conn); };
    s.now = [] { return static_cast<int64_t>(::time(nullptr)); };
    s.timezone = []() -> Result<std::string> { return timeservice::GetTimezone(); };
    s.rescue_hash = [this] { return signer_->Hash(); };
    s.has_ldx_status = [this] { return ldx_.HasStatus(); };
    s.has_holster_status = [this] { return holster_->HasStatus(); };
    s.offload_scu = [this] { return softlock_->ScuLock(); };
    s.configured_offload_scu = [this] { return softlock_->OffloadScu(); };
    reports_ = std::make_unique<Reports>(pool_, uploads_, std::move(s));

    // The adapters are made once, from modules that already exist. session() puts plain pointers
    // to them into the Modules of each connection, so they have to outlive every session.
    fw_adapter_ = std::make_unique<dispatcher::FirmwareAdapter>(pool_, *firmware_);
    files_adapter_ = std::make_unique<dispatcher::FileStores>(pool_, categories_, features_, ldx_);
    holster_adapter_ = std::make_unique<dispatcher::HolsterAdapter>(pool_, *holster_);
    softlock_adapter_ = std::make_unique<dispatcher::SoftLockAdapter>(pool_, *softlock_);
    time_adapter_ = std::make_unique<dispatcher::TimeAdapter>(pool_);
    uploads_adapter_ = std::make_unique<dispatcher::UploadsAdapter>(uploads_);
    leds_adapter_ = std::make_unique<dispatcher::LedsAdapter>(pool_, lights_);

    // 17. A pending firmware upgrade: commit when the secure connection works, roll back when not.
    log_.Debug("Ongoing upgrade?");
    auto pending = co_await task::offload(pool_, [&] { return firmware_->GetOngoingUpgradeInfo(); });
    // The pending version is the one now running, so the new firmware has booted and the
    // connection test decides its fate. With 2.1 pending and 2.1 running the test is made; with
    // 2.1 pending and 2.0 running the case is only logged.
    if (pending && pending->Version == version_) {
        log_.Debug("Upgrade case");
        bool works = co_await testSecureConnection();
        Status handled = co_await task::offload(pool_, [&] { return firmware_->HandleOngoingFirmwareUpgrade(works); });
        if (!handled) log_.Warning("Failed to handle firmware upgrade result");
    } else if (pending) {
        log_.Debug("Rollback case");
    }

    // 18. Finalise the recordings.
    co_await commitRecordings();

    // 19. Connection loop.
    int status = co_await connection_loop();
    co_return status;
}

// Waits for one signal and ends the process from here, without unwinding main_task or a running
// session. The LEDs are switched off and the vibrator and beeper are used only when the soft lock
// exists, is locked and the device is off the dock; otherwise the exit is immediate.
asio::awaitable<void> Program::signal_task()
{
    auto [ec, signo] = co_await signals_.async_wait(task::use_nothrow);
    // An error means that the wait was cancelled and no signal came, so the process must not be
    // ended.
    if (ec) co_return;
    log_.Info("Received signal '%v', application will exit", signo == SIGINT ? "interrupt" : "terminated");
    if (softlock_ && softlock_->Locked() && !docked_.Load()) {
        co_await set_light(lightctl::kAllLedsOff);
        co_await task::offload(pool_, [] {
            feedbackctl::BusFeedback::instance().PerformFeedback(feedbackctl::kVibratorShort);
            feedbackctl::BusFeedback::instance().PerformFeedback(feedbackctl::kBeeperShort);
        });
        // _exit follows straight after, so this leaves a second for the feedback to play out.
        co_await sleep(1s);
    }
    end_program(kExitOk);
}

// Runs on a worker while the input reader waits.
void Program::on_dock_switch(int32_t value)
{
    // 0 means undocked and 1 docked; other values change nothing.
    if (value == 0) {
        docked_.Store(false);
        softlock_->Undocked();
    } else if (value == 1) {
        (void)lights_.ResetLight(lightctl::kScuConnectionError);
        // A store and not an add: docking twice before the next dial still lets just one failure
        // pass.
        ignore_failures_.store(1);
        docked_.Store(true);
        softlock_->Docked();
    }
}

// Polls systemd's Progress property once a second until it reaches 1.0, the value for a finished
// start-up. An error ends the wait as well, so an unreachable bus or an unreadable property does
// not hold up the service for ever.
asio::awaitable<void> Program::waitForBootCompleted()
{
    for (;;) {
        auto progress = co_await task::offload(pool_, [&]() -> Result<double> {
            auto bus = dbus::system_bus();
            if (!bus) return fail("no system bus");
            auto v = dbus::get_property(bus->get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                        "org.freedesktop.systemd1.Manager", "Progress", dbus::kDefaultTimeoutMs);
            // The type is checked first because g_variant_get_double accepts only a double. The
            // boot/1 mark lets the code below tell an unreadable property, which it passes over in
            // silence, from an unavailable bus, which it warns about.
            if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_DOUBLE)) return fail("no progress", "boot", 1);
            return g_variant_get_double(v->get());
        });
        if (!progress) {
            if (!progress.error().is("boot", 1)) log_.Warning("Failed to connect to systembus");
            co_return;
        }
        log_.Debug("waiting for boot completed %f", *progress);
        if (*progress >= 1.0) co_return;
        co_await sleep(1s);
    }
}

// Tells whether the secure endpoint can be reached, in at most five attempts. The TLS
// configuration is read again for each attempt, and failing to read it uses up that attempt. A 5 s
// pause follows each failed attempt, the last included, so false comes after 25 s at the earliest.
asio::awaitable<bool> Program::testSecureConnection()
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto tls = co_await task::offload(pool_, [] { return websocket::GetTLSConfig(); });
        if (tls) {
            std::optional<websocket::TLSConfig> config = *tls;
            websocket::DialOptions options;
            auto client = co_await websocket::NewClient(secure_url_, config, options);
            if (client) {
                (*client)->Close();
                co_return true;
            }
        }
        co_await sleep(5s);
    }
    co_return false;
}

// Tries out a given TLS configuration: dials the secure URL with it and sends one default
// DockedStatus. It is handed as a callback to the rescue exchange and to the certificates adapter.
// Success means that the dial and the write both went through; no answer is awaited.
asio::awaitable<Status> Program::connection_test(const websocket::TLSConfig& tls)
{
    std::optional<websocket::TLSConfig> config = tls;
    websocket::DialOptions options;  // named: g++ 12 cannot hold a default argument in the frame
    auto dialled = co_await websocket::NewClient(secure_url_, config, options);
    if (!dialled) co_return fail(dialled.error());
    std::shared_ptr<websocket::Client> client = *dialled;
    log_.Info("test connection established. Sending DockedStatus");
    proto::DockedStatus empty;
    auto frame = proto::WsEncodeMsg(empty);
    if (!frame) {
        log_.Warning("Failed to encode status message, %s", frame.error());
        client->Close();
        co_return fail(frame.error());
    }
    Status sent = co_await client->Write(*frame);
    if (!sent) {
        log_.Error("failed to send DockedStatus");
        client->Close();
        co_return fail(sent.error());
    }
    log_.Info("test connection completed");
    // On success the link stays open for 5 s more. The detached coroutine holds its own reference
    // to the client, so the caller gets its result without waiting; the failure paths above close
    // at once.
    asio::co_spawn(ex_, close_after(client, 5s), asio::detached);
    co_return Status{};
}

// Allows the upload manager 60 s through the context. A failure is only logged, so the connection
// loop starts either way.
asio::awaitable<void> Program::commitRecordings()
{
    transfer::Ctx ctx;
    ctx = ctx.with_timeout(60s);
    auto r = co_await uploads_->CommitRecordings(ctx);
    if (!r) log_.Error("unable to prepare velmar: %v", r.error());
    else log_.Info("Recordings committed");
}

// Each pass looks for a leftover backup, reads the certificates again and dials; a successful dial
// is served until its session ends. The loop returns only when the backup cannot be restored or
// the TLS configuration cannot be read. After a session or a rescue the next pass starts at once,
// and after any other failed dial it waits 5 s.
asio::awaitable<int> Program::connection_loop()
{
    auto cert_fs = std::make_shared<certificate::Fs>();
    // Lives outside the loop because the TLS failures in a row have to be counted across passes.
    DialFailures failures(ignore_failures_);
    certificate::ConnectionTest test = [this](const websocket::TLSConfig& tls) { return connection_test(tls); };
    for (;;) {
        // 1. A certificate roll cut short leaves its backup behind.
        bool restore = co_await task::offload(pool_, [&] {
            return cert_fs->Exists(std::string(certificate::kCertDir) + certificate::kBackupMarker);
        });
        // Done before the TLS configuration is read, so the dial below uses the restored files and
        // not those of a half-finished roll.
        if (restore) {
            Status st = co_await task::offload(pool_, [&] { return certificate::BackupManager(cert_fs).RestoreBackup(); });
            if (!st) {
                log_.Error("Failed to restore backup: %v", st.error());
                co_return kExitOk;
            }
        }

        // 2. A roller of this pass: a key prepared for a request lives until the next pass.
        certificate::CertRoller roller(info_.Serial, cert_fs);

        // 3. TLS configuration from the certificate files.
        auto tls = co_await task::offload(pool_, [] { return websocket::GetTLSConfig(); });
        if (!tls) {
            co_await set_light(lightctl::kScuConnectionError);
            log_.Error("Failed to get TLS config: %v", tls.error());
            co_return kExitOk;
        }

        // 4. Dial.
        std::optional<websocket::TLSConfig> config = *tls;
        websocket::DialOptions options;
        auto dialled = co_await websocket::NewClient(secure_url_, config, options);
        if (dialled) {
            std::shared_ptr<websocket::Client> client = *dialled;
            co_await session(client, *tls, roller);
            // A dial that succeeded breaks the run, so TLS failures from before the session do not
            // count towards the next rescue.
            failures.reset();
            continue;
        }

        // When four dials in a row fail with TLS errors, the first three each end in the 5 s sleep
        // below and the fourth goes to the rescue without it.
        DialFailureAction action = failures.failed(websocket::isTLSError(dialled.error()));
        if (action.set_connection_error) co_await set_light(lightctl::kScuConnectionError);
        if (action.rescue) {
            certificate::Identity id{info_.Serial, info_.Model};
            certificate::TimeAccess time;
            time.GetTimezone = [] { return timeservice::GetTimezone(); };
            time.Now = [] { return static_cast<int64_t>(::time(nullptr)); };
            time.SetTime = [](int64_t utc, const std::string& zone) -> Status {
                timeservice::SetTime(utc, zone);
                return {};
            };
            // The rescue goes over ws to the insecure endpoint, since the TLS dial is what keeps
            // failing. test gives the exchange a way to try a configuration against the secure
            // URL. Its outcome is not examined here: the next pass reads the certificate files
            // again and dials.
            std::string rescue_url = websocket::url("ws", cfg_.ScuInsecureEndpoint, "/rescue");
            co_await certificate::connectToRescue(rescue_url, id, *signer_, roller, time, test);
            continue;
        }
        log_.Info("Connection to SCU failed, will retry %s", dialled.error().message());
        // This is what lights the LED for non-TLS failures; after a TLS failure it repeats the
        // light set above.
        if (action.light_after_log) co_await set_light(lightctl::kScuConnectionError);
        co_await sleep(5s);
    }
}

// Runs as its own coroutine for each change that the upload manager reports, so client is held by
// value. Only when both values are 2 do the LEDs change to transfer complete and the soft lock's
// SCU lock get set to an empty string; a status report goes out in every case.
asio::awaitable<void> Program::transfer_state(std::shared_ptr<websocket::Client> client, int manifests,
                                              int recordings)
{
    log_.Debug("RecordingState updated: %+v, %+v", manifests, recordings);
    if (manifests == 2 && recordings == 2) {
        std::vector<std::string> set{lightctl::kTransferComplete};
        std::vector<std::string> cancel{lightctl::kTransferInProgress, lightctl::kTransferError};
        Status st = co_await leds(set, cancel);
        // A failed LED change is logged, and the soft lock is still updated.
        if (!st) log_.Error("error setting LED state 'TransferSuccess': %v", st.error());
        co_await task::offload(pool_, [&] { softlock_->SetScuLock(""); });
    }
    co_await reports_->send(*client);
}

// Serves one connection from start to end: points the shared modules at this client, sends a first
// report, stays in Listen until the link closes, then winds the session's work down. Two sessions
// must not overlap, because they would start and stop the same battery monitor and NTP client;
// connection_loop ensures this by awaiting each one.
asio::awaitable<void> Program::session(const std::shared_ptr<websocket::Client>& client, const websocket::TLSConfig& tls,
                                       certificate::CertRoller& roller)
{
    // 1.
    std::vector<std::string> none, cancel{lightctl::kScuConnectionError};
    // The set list is empty: this only takes the connection error away.
    co_await leds(none, cancel);
    log_.Info("Connected to SCU");
    // 2.
    auto ctx = task::SessionContext::create(ex_);
    // 3.
    co_await task::offload(pool_, [] { timesync::startNTPClient(); });
    // 4.
    gnssassist::startAgnssSyncer(ctx, pool_, tls, cfg_.ScuSecureEndpoint, info_.HwId);
    // 5.
    Reports* reports = reports_.get();
    // Spawns the report and returns at once, so modules can call it as a plain function without
    // awaiting the write. The captured client stays alive for as long as a module keeps a copy of
    // this callback.
    auto report = [this, reports, client] { asio::co_spawn(ex_, send_report(reports, client), asio::detached); };
    storage_->SubscribeStatus(report);
    // 6.
    uploads_->Reset([this, client](int manifests, int recordings) {
        asio::co_spawn(ex_, transfer_state(client, manifests, recordings), asio::detached);
    });
    // 7.
    co_await reports_->send(*client);
    // 8.
    std::function<void()> battery_report = report;
    co_await battery_->Start(battery_report);

    // 9. The controller's messages, one at a time.
    dispatcher::ClientLink link(*client);
    certificate::ConnectionTest test = [this](const websocket::TLSConfig& t) { return connection_test(t); };
    // Made for each session, unlike the other adapters, because it works on the roller of the
    // current pass.
    dispatcher::CertificatesAdapter certs(pool_, roller, *signer_, test);
    // Holds plain pointers: certs lives in this coroutine's frame and the other adapters in
    // Program, so both outlast dispatch.
    dispatcher::Modules m;
    m.firmware = fw_adapter_.get();
    m.files = files_adapter_.get();
    // One object fills both slots, as FileStores was given the LDX manager along with the
    // categories and features readers.
    m.companion = files_adapter_.get();
    m.holster = holster_adapter_.get();
    m.softlock = softlock_adapter_.get();
    m.time = time_adapter_.get();
    m.certificates = &certs;
    m.uploads = uploads_adapter_.get();
    m.leds = leds_adapter_.get();
    m.reporter = reports_.get();
    m.secure_endpoint = cfg_.ScuSecureEndpoint;
    dispatcher::Dispatcher dispatch(m, link, ctx, log_);
    // dispatch is captured by reference, so the handler must not be used after this frame is gone;
    // Listen is awaited here, which keeps the frame alive meanwhile.
    websocket::Handler handler = [&dispatch](std::span<const uint8_t> frame) { return dispatch.Handle(frame); };
    co_await client->Listen(handler);

    // 10.
    log_.Info("Connection to SCU closed");
    // From here on the connection is closed and the steps undo what the session started.
    battery_->Stop();
    co_await task::offload(pool_, [] { timesync::stopNTPClient(); });
    // The AGNSS syncer and the dispatcher were given this context, so cancelling it is how work
    // still bound to the session is told to end.
    ctx->cancel();
    co_await task::offload(pool_, [&] { softlock_->DisconnectedFromScu(); });
    // Drops the callback along with its hold on client; storage changes then cause no report until
    // the next session subscribes.
    storage_->SubscribeStatus(nullptr);
}

} // namespace

// Runs the service on the calling thread and ends the process with the status from main_task.
// program keeps a reference to io and executors of both, so it is declared after them.
[[noreturn]] void Run()
{
    // Otherwise a write to a connection that the peer has closed could kill the process with
    // SIGPIPE; ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io;
    // Bus calls, file flushes, the dock tool and the switch callback run here; a firmware download
    // holds one worker for its whole length.
    asio::thread_pool pool(8);
    Program program(io, pool);
    int status = kExitOk;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            status = co_await program.main_task();
            // signal_task still waits on io, so run() would not return by itself when main_task
            // ends. status is set first because it is read as soon as run() returns.
            io.stop();
        },
        asio::detached);
    // Only this thread calls run(), so coroutines on io never run in parallel with each other,
    // only with the pool's workers.
    io.run();
    end_program(status);
}

} // namespace bwc::trelmo
