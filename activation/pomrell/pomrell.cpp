/*
 * Keeps the camera announced to the controller until a claim has been carried out. The loop dials,
 * sends the announcement and listens; handle takes each message and runs either a firmware upgrade
 * or activate, which sets the clock, stores and tests the certificates, formats the card and
 * changes the device state. One lock serialises the handlers and covers the loop's reads of
 * activated_ and upgrade_. The D-Bus calls of an order go through offload, and stop records the
 * status that run returns.
 */
#include "activation/pomrell/pomrell.h"

#include "activation/pomrell/firmware.h"
#include "activation/pomrell/lightctl.h"
#include "base/dbus.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace bwc::pomrell {
namespace {

using task::use_nothrow;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d)
{
    // The timer lives in the coroutine frame and so lasts through the wait, which suspends this
    // coroutine without blocking the io thread.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_nothrow);
}

// Releases the handler lock however the handling ends.
struct Held {
    // The lock must already be taken when a Held is created, as it only unlocks.
    task::AsyncMutex& m;
    ~Held() { m.unlock(); }
};

} // namespace

// A failed call or a reply of another type falls back to a fixed hardware ID and product number,
// with serial and version left empty. Keys missing from a readable reply come back as empty
// strings.
DeviceInfo deviceInfo(GDBusConnection* bus, logger::Logger& log)
{
    auto r = dbus::call(bus, "com.norv.BasicDeviceInfo1", "/com/norv/BasicDeviceInfo1", "com.norv.BasicDeviceInfo1",
                        "GetAll", nullptr, nullptr, G_MAXINT);
    std::map<std::string, std::string> keys;
    bool readable = false;
    if (r && g_variant_is_of_type(r->get(), G_VARIANT_TYPE("(a{ss})"))) {
        readable = true;
        // The iterator lends pointers into this map; assigning them to `keys` copies the text
        // before the map is released.
        GVariant* map = g_variant_get_child_value(r->get(), 0);
        GVariantIter it;
        const char *k, *v;
        g_variant_iter_init(&it, map);
        while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) keys[k] = v;
        g_variant_unref(map);
    }
    // These lookups insert empty entries when the reply was unreadable, so both messages appear in
    // that case too.
    if (keys["HardwareID"] != "4F6") log.Error("Need to update fallback-code below with more HW");
    if (keys["ProdNbr"] != "K310") log.Error("Need to update fallback-code below with more products");
    if (!readable) {
        log.Error("Failed to retrieve device info, faking it");
        keys["HardwareID"] = "4F6";
        keys["ProdNbr"] = "K310";
    }
    return {keys["SerialNumber"], keys["HardwareID"], keys["ProdNbr"], keys["Version"]};
}

// Sets *fatal_generation only when the generation file cannot be read, so the caller can tell that
// case from an ordinary failed test. It never clears the flag, which must therefore start as
// false.
asio::awaitable<Status> testCertificates(const std::string& secure_endpoint, const certificate::Paths& paths,
                                         logger::Logger& log, bool* fatal_generation)
{
    auto tls = certificate::GetTLSConfig(paths);
    if (!tls.generation_readable) {
        *fatal_generation = true;
        co_return fail("failed to read the generation file");
    }
    if (!certificate::ValidHostName(tls.config.ServerName)) co_return fail("failed to connect");
    // Opening the link is the whole test; it is closed again without a message being sent.
    auto link = co_await activation::websocket::Client::New(websocket::url("wss", secure_endpoint, "/docked"),
                                                           tls.config);
    if (!link) co_return fail("failed to connect");
    log.Info("successfully verified secure connection");
    (*link)->Close();
    co_return Status{};
}

App::App(asio::io_context& io, GDBusConnection* bus, websocket::Config cfg, bwcprotocol::Frame announcement)
    : io_(io), bus_(bus), cfg_(std::move(cfg)), announcement_(std::move(announcement)),
      handler_lock_(io.get_executor())
{
    // Only the host is kept, because RewriteHost takes the port from the order's own URL.
    auto hp = websocket::SplitHostPort(cfg_.ScuInsecureEndpoint);
    if (hp) insecure_host_ = hp->host;
}

App::~App()
{
    // The threads are joined before the members are destroyed, since a job still running may use
    // them.
    pool_.stop();
    pool_.join();
}

int App::run()
{
    asio::co_spawn(io_, loop(), asio::detached);
    io_.run();
    // If io_ runs out of work without a recorded status, the result is kExitFatal.
    return exit_.value_or(kExitFatal);
}

// The first status wins; a later call cannot replace it. Stopping io_ does not unwind the calling
// coroutine, so callers still have to return by themselves.
void App::stop(int status, const std::string& why)
{
    if (!why.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", why.c_str());
    }
    if (!exit_) exit_ = status;
    io_.stop();
}

asio::awaitable<void> App::loop()
{
    const std::string url = websocket::url("ws", cfg_.ScuInsecureEndpoint, "/waiting");
    for (;;) {
        {
            // Taking the lock waits for a handler still at work, so a claim whose link dropped
            // midway is finished before the next dial.
            co_await handler_lock_.lock();
            Held held{handler_lock_};
            if (activated_) {
                stop(kExitActivated, "");
                co_return;
            }
        }
        auto link = co_await activation::websocket::Client::New(url, std::nullopt);
        if (!link) {
            log_.Debug("Failed to connect to %s: %s", url, link.error());
            // A failed dial waits this fixed time and leaves backoff_ where it was.
            co_await sleep_for(kDialRetry);
            continue;
        }
        log_.Info("Connected to SCU");
        auto client = *link;
        co_await client->Write(announcement_);
        // Capturing the client lets handle answer on the same link the message came from.
        activation::websocket::Handler on_message = [this, client](std::vector<uint8_t> msg) {
            return handle(new Received{client, std::move(msg)});
        };
        co_await client->Listen(on_message);
        log_.Info("Connection to SCU closed");
        bool wait;
        {
            co_await handler_lock_.lock();
            Held held{handler_lock_};
            // After a successful order the loop skips the pause: an activation then exits at the
            // top, while an upgrade goes on to dial again.
            wait = !upgrade_ && !activated_;
        }
        // The modulo starts the table again at its first entry once the last has been used.
        if (wait) co_await sleep_for(kBackoff[backoff_++ % kBackoff.size()]);
    }
}

// Takes ownership of `job` and holds the lock for the whole order. A message arriving meanwhile
// waits, then meets the flags that the order left behind.
asio::awaitable<void> App::handle(Received* job)
{
    std::unique_ptr<Received> owned(job);
    auto& link = owned->link;
    auto& bytes = owned->bytes;
    co_await handler_lock_.lock();
    Held held{handler_lock_};
    // A failed order sets neither flag, so a new one is still accepted.
    if (activated_ || upgrade_) {
        log_.Warning("Pending activation or firmware update");
        co_return;
    }
    auto msg = bwcprotocol::WsDecodeMsg(bytes);
    if (msg && std::holds_alternative<bwcprotocol::FirmwareUpdate>(*msg)) {
        const auto& fw = std::get<bwcprotocol::FirmwareUpdate>(*msg);
        // The image is fetched from the host of the insecure endpoint, whatever host the order
        // names.
        auto url = firmware::RewriteHost(fw.Filename, insecure_host_);
        if (!url) co_return;  // an order that does not parse is dropped, the link stays open
        // Captures stay references into this frame (g++ 12 destroys by-value captures of a
        // coroutine lambda twice).
        const std::string& u = *url;
        const std::string& v = fw.Version;
        // The references stay valid because this frame is suspended until the upgrade returns.
        auto s = co_await offload([&] { return firmware::Firmware(bus_).UpgradeHard(u, v); });
        // On success the link stays open; on failure closing it sends the loop through its backoff
        // and a new announcement.
        if (s) upgrade_ = true;
        else link->Close();
        co_return;
    }
    if (msg && std::holds_alternative<bwcprotocol::ClaimDeviceMsg>(*msg)) {
        auto s = co_await activate(std::get<bwcprotocol::ClaimDeviceMsg>(*msg));
        // Tested before `s`, because a fatal step also returns an error and would otherwise cause
        // another announcement.
        if (exit_) co_return;  // a fatal step stopped the program
        if (!s) {
            log_.Error("Error while activating: %s", s.error());
            // Announces the camera again on the open link, so the controller can repeat its claim.
            co_await link->Write(announcement_);
            co_return;
        }
        // Set before the link is closed, so the loop finds it when Listen returns and exits with
        // kExitActivated.
        activated_ = true;
        log_.Info("Activated");
        link->Close();
        co_return;
    }
    log_.Warning("Received Unknown message");
    link->Close();
}

// The zone goes first; if it is refused, the time is not sent. The gint64 casts are needed because
// g_variant_new reads its variadic arguments by the widths in the format.
asio::awaitable<Status> App::setTime(int64_t seconds, const std::string& zone)
{
    co_return co_await offload([&]() -> Status {
        auto z = dbus::call(bus_, "com.norv.Pordane", "/com/norv/Pordane", "com.norv.Pordane", "SetTimeZone",
                            g_variant_new("(s)", zone.c_str()), nullptr, G_MAXINT);
        if (!z) {
            log_.Error("Failed SetTimeZone %s", z.error().message());
            return fail(z.error());
        }
        auto t = dbus::call(bus_, "com.norv.Pordane", "/com/norv/Pordane", "com.norv.Pordane", "SetTimeOfDay",
                            g_variant_new("(xx)", gint64(seconds), gint64(1)), nullptr, G_MAXINT);
        if (!t) {
            log_.Error("Failed SetTime %s", t.error().message());
            return fail(t.error());
        }
        return {};
    });
}

// Each step runs only if the one before succeeded, and earlier steps are not rolled back: a failed
// link test leaves the new time and certificates in place but the card untouched.
asio::awaitable<Status> App::activate(const bwcprotocol::ClaimDeviceMsg& claim)
{
    // The generation becomes the TLS server name and the "Host" of every secure link: a claim whose
    // generation is no host name is refused before anything is changed.
    if (!certificate::ValidHostName(claim.CertGeneration))
        co_return fail(Error(logger::Logger::message("invalid certificate generation %q", claim.CertGeneration)));
    // TLS checks certificate validity dates against the system clock, so the time must be set
    // before the link test.
    if (auto s = co_await setTime(claim.TimeUtc, claim.TimeZone); !s) co_return s;
    static const std::vector<uint8_t> kNone;
    // An absent certificate is passed on as empty bytes. The static gives the reference something
    // that outlives the suspensions below.
    const auto& root = claim.RootCA ? *claim.RootCA : kNone;
    const auto& client = claim.ClientCert ? *claim.ClientCert : kNone;
    auto stored = co_await offload([&]() -> Status {
        if (auto s = certificate::SetRootCA(root, paths_); !s) return s;
        return certificate::SetClientCertificate(client, claim.CertGeneration, paths_);
    });
    if (!stored) co_return stored;

    bool fatal_generation = false;
    // Tries the certificates just stored before the card is formatted, so a claim that yields no
    // working link costs no recordings.
    auto tested = co_await testCertificates(cfg_.ScuSecureEndpoint, paths_, log_, &fatal_generation);
    if (fatal_generation) {
        stop(kExitFatal, "failed to read the generation file");
        co_return tested;
    }
    if (!tested) co_return tested;

    if (auto s = co_await offload([this] { return lightctl::FormattingInProgress(bus_); }); !s) co_return s;
    auto formatted = co_await offload([this] { return formatter::FormatDisk(bus_, format_); });
    if (!formatted) {
        (void)co_await offload([this] {
            // The result of this LED call is dropped, so the format error is the one reported.
            return lightctl::replaceState(bus_, {lightctl::kFormatFailed}, {lightctl::kFormatInProgress});
        });
        co_return fail(Error(logger::Logger::message("Failed to format SD card: %s", formatted.error().message())));
    }
    // An LED failure here ends the activation before the state change, although the card is
    // already formatted.
    if (auto s = co_await offload([this] {
            return lightctl::replaceState(bus_, {lightctl::kFormatComplete}, {lightctl::kFormatInProgress});
        });
        !s)
        co_return s;

    // switchState(1): success means the camera reboots into the docked target.
    auto changed = co_await offload([this] {
        return dbus::call(bus_, "com.norv.Ranfel1", "/com/norv/Ranfel1", "com.norv.Ranfel1", "ChangeState",
                          g_variant_new("(u)", 1u), nullptr, G_MAXINT);
    });
    if (!changed) {
        // Not retried like earlier failures: the recorded status makes handle return without
        // announcing again, and the program ends.
        stop(kExitFatal, changed.error().message());
        co_return fail(changed.error());
    }
    co_return Status{};
}

} // namespace bwc::pomrell
