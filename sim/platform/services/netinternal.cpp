// The network daemon's private address "unix:path=/run/carnowd/internal" (a peer-to-peer D-Bus
// server, no bus name): `com.norv.Net.Internal.SaveWpsPbcConfig`(s interface) at "/", answered
// empty. Calls are recorded and failures injected like those of any bus service (interface
// "com.norv.Net.Internal"). Opt-in (`--enable netinternal`): it makes "/run/carnowd", which only
// exists inside the sandbox.
#include "sim/platform/sim.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <memory>
#include <vector>

namespace bwc::sim {
namespace {

// Serves one method to clients that connect straight to a Unix socket instead of through a bus.
// start() prepares the directory and socket path, creates the server and begins to listen;
// on_new_connection() then exports a separate object on each connection, whose handler stores the
// interface name in "netinternal.Saved". The connections share one State, which start() must fill
// before the server runs, since the callback takes the simulator from it.
constexpr const char* kDir = "/run/carnowd";
constexpr const char* kAddress = "unix:path=/run/carnowd/internal";
// The path inside kAddress in plain form, for the unlink; the two must change together, with kDir
// as their parent.
constexpr const char* kSocket = "/run/carnowd/internal";

const char* kXml = R"xml(<node>
  <interface name="com.norv.Net.Internal">
    <method name="SaveWpsPbcConfig"><arg name="interface" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// What keeps one client served: without it the exported object would be destroyed when
// on_new_connection() returns. Members go in reverse order, so the object is released before its
// connection.
struct Peer {
    GObjectPtr<GDBusConnection> conn;
    std::unique_ptr<dbus::ExportedObject> object;
};

struct State {
    Sim* sim = nullptr;
    GDBusServer* server = nullptr;
    // Held by pointer so that a Peer keeps its address when the vector grows; the "closed" handler
    // finds it by that address.
    std::vector<std::unique_ptr<Peer>> peers;
};

State& state()
{
    static State s;
    return s;
}

// GDBus runs this before it processes the connection's incoming messages, so the first call
// already finds the object. TRUE claims the connection, FALSE declines it.
gboolean on_new_connection(GDBusServer*, GDBusConnection* conn, gpointer)
{
    State& st = state();
    auto obj = dbus::ExportedObject::create(conn, "/", kXml, "com.norv.Net.Internal");
    if (!obj) {
        g_printerr("sim-platform: netinternal: %s\n", obj.error().message().c_str());
        return FALSE;
    }
    auto peer = std::make_unique<Peer>();
    peer->conn = ref_object(conn);
    peer->object = std::move(*obj);
    Sim* sim = st.sim;
    sim->on_method(peer->object.get(), "SaveWpsPbcConfig", [sim](GDBusMethodInvocation* inv, GVariant* params) {
        const char* iface = nullptr;
        g_variant_get(params, "(&s)", &iface);
        sim->set("netinternal.Saved", Variant(g_variant_new_string(iface)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    // Taken before the move below, which leaves `peer` null.
    Peer* raw = peer.get();
    g_signal_connect(conn, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer p) {
                         auto& peers = state().peers;
                         std::erase_if(peers, [p](const std::unique_ptr<Peer>& x) { return x.get() == p; });
                     }),
                     raw);
    st.peers.push_back(std::move(peer));
    return TRUE;
}

Status start(Sim& sim)
{
    State& st = state();
    st.sim = &sim;
    sim.define("netinternal.Saved", Variant(g_variant_new_string("")));
    if (g_mkdir_with_parents(kDir, 0755) != 0) return failf("cannot create %s", kDir);
    // A socket file left by an earlier run would make the bind fail. The result is ignored, as
    // there may be no such file.
    g_unlink(kSocket);
    GCharPtr guid(g_dbus_generate_guid());
    GErrorSlot err;
    st.server = g_dbus_server_new_sync(kAddress, G_DBUS_SERVER_FLAGS_NONE, guid.get(), nullptr, nullptr,
                                       err.out());
    if (!st.server) return failf("cannot serve %s: %s", kAddress, err.message());
    // Connected before the server starts, so that no early client goes unhandled.
    g_signal_connect(st.server, "new-connection", G_CALLBACK(on_new_connection), nullptr);
    g_dbus_server_start(st.server);
    return {};
}

} // namespace

BWC_SIM_OPT_IN_SERVICE("netinternal",
                       "the network daemon's private address unix:path=/run/carnowd/internal: "
                       "com.norv.Net.Internal.SaveWpsPbcConfig",
                       &start);

} // namespace bwc::sim
