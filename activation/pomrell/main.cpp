// pomrell: the camera's program in the activation state. No options; the controller endpoints
// come from SCU_INSECURE_ENDPOINT and SCU_SECURE_ENDPOINT.
#include "activation/pomrell/firmware.h"
#include "activation/pomrell/lightctl.h"
#include "activation/pomrell/pomrell.h"
#include "base/dbus.h"
#include "docked/common/sdnotify/sdnotify.h"

#include <csignal>
#include <cstdio>
#include <cstring>

using namespace bwc;
using namespace bwc::pomrell;

int main(int argc, char** argv)
{
    // Only the first argument is examined; other arguments do not stop the program from starting.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: pomrell\n"
                    "Announces the camera in the controller's waiting room (ws://$SCU_INSECURE_ENDPOINT/waiting)\n"
                    "and carries out the controller's claim or firmware order. The endpoints default to\n"
                    "%s:%s (insecure) and %s:%s (secure).\n",
                    websocket::kDefaultScuAddress, websocket::kDefaultInsecurePort, websocket::kDefaultScuAddress,
                    websocket::kDefaultSecurePort);
        return 0;
    }
    // A write to a pipe without a reader then fails with EPIPE instead of killing the process; the
    // firmware copy relies on this.
    std::signal(SIGPIPE, SIG_IGN);
    logger::Logger log("main:");
    logger::Logger fwlog("fw:");
    log.Debug("Starting Pomrell");

    auto cfg = websocket::getConfig();
    if (auto v = cfg.Validate(); !v) {
        log.Error("Bad config: %v", v.error());
        return kExitConfig;
    }
    auto bus = dbus::system_bus();
    if (!bus) {
        log.Error("Failed to connect to systembus");
        return kExitConfig;
    }
    // Borrowed from `bus`, which is declared before the App and therefore outlives it.
    GDBusConnection* conn = bus->get();

    (void)lightctl::SetLight(conn, lightctl::kMaskBattery);
    // An LED failure is only logged and startup goes on.
    if (auto s = lightctl::replaceState(conn, {lightctl::kNotRegistered}, {}); !s) log.Error(s.error().message());

    // Sent before the state is read and the signing request is made, so neither delays the
    // notification.
    if (!sdnotify::systemdNotifyReady()) log.Warning("Failed to notify systemd ready");

    // Unlike the LED calls above and the version query below, a failure here ends the program.
    auto state = dbus::get_property(conn, "com.norv.Ranfel1", "/com/norv/Ranfel1", "com.norv.Ranfel1", "State",
                                    G_MAXINT);
    if (!state) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", state.error().message().c_str());
        return kExitFatal;
    }
    // The value is only logged; -1 stands for a property that is not a uint32.
    long long value = g_variant_is_of_type(state->get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(state->get()) : -1;
    log.Info("BWC in state %d", value);

    DeviceInfo info = deviceInfo(conn, log);

    bwcprotocol::WaitingRoomMsg announce;
    announce.Serial = info.Serial;
    announce.Model = info.Model;
    announce.HwId = info.HwId;
    announce.State = "docked";
    // Without a signing request the camera still announces itself, with Csr left unset.
    if (auto csr = certificate::GetCertificateSigningRequest(info.Serial)) {
        announce.Csr = std::vector<uint8_t>(csr->begin(), csr->end());
    } else {
        log.Error("failed to create signing request, faking it");
    }
    auto version = firmware::Firmware(conn).Version();
    if (version) announce.Firmware = *version;
    else fwlog.Error("Failed to retrieve fw version: %s", version.error().message());

    // Encoded once: the App sends this same frame on each new link and again after a failed claim.
    auto frame = bwcprotocol::WsEncodeMsg(announce);
    if (!frame) {
        log.Error("Failed to encode the waiting-room message: %v", frame.error());
        return kExitFatal;
    }
    // Must outlive the App, which keeps a reference to it, hence declared first.
    boost::asio::io_context io;
    App app(io, conn, cfg, std::move(*frame));
    return app.run();
}
