// The platform's video input (com.norv.Krasna1 at "/com/norv/Krasna1/Input/0"): the property
// `settings` (a{sv}) with "current_vin" (u), and the signals of a switch. Setting "video.CurrentVin"
// plays a switch: NewVinId(new input) at once, Started() "video.StartedDelayMs" later. VsyncLoss(b)
// is sent with the control interface's EmitSignal. While "video.Answering" is false, reading
// `settings` fails with com.norv.Krasna1.Error.Failed.
// Values: "video.CurrentVin" (u, 1: the built-in camera), "video.StartedDelayMs" (u, 300),
// "video.Answering" (b, true).
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

constexpr const char* kPath = "/com/norv/Krasna1/Input/0";
constexpr const char* kInterface = "com.norv.Krasna1.Input";

const char* kXml = R"xml(<node>
  <interface name="com.norv.Krasna1.Input">
    <property name="settings" type="a{sv}" access="read"/>
    <signal name="VsyncLoss"><arg name="lost" type="b"/></signal>
    <signal name="NewVinId"><arg name="input" type="u"/></signal>
    <signal name="Started"/>
  </interface>
</node>)xml";

struct Started {
    GDBusConnection* conn;
};

gboolean emit_started(gpointer data)
{
    auto* s = static_cast<Started*>(data);
    g_dbus_connection_emit_signal(s->conn, nullptr, kPath, kInterface, "Started", nullptr, nullptr);
    g_object_unref(s->conn);
    delete s;
    return G_SOURCE_REMOVE;
}

Status start(Sim& sim)
{
    sim.define("video.CurrentVin", Variant(g_variant_new_uint32(1)));
    sim.define("video.StartedDelayMs", Variant(g_variant_new_uint32(300)));
    sim.define("video.Answering", Variant(g_variant_new_boolean(TRUE)));
    auto obj = sim.export_object("com.norv.Krasna1", kPath, kXml, kInterface);
    if (!obj) return fail(obj.error());
    sim.on_get(*obj, "settings", [&sim](GError** error) -> GVariant* {
        if (!g_variant_get_boolean(sim.get("video.Answering").get())) {
            g_dbus_error_set_dbus_error(error, "com.norv.Krasna1.Error.Failed", "video input not answering", nullptr);
            return nullptr;
        }
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "current_vin", sim.get("video.CurrentVin").get());
        return g_variant_builder_end(&b);
    });
    dbus::ExportedObject* exported = *obj;
    sim.watch("video.CurrentVin", [&sim, exported](const std::string&) {
        const guint32 vin = g_variant_get_uint32(sim.get("video.CurrentVin").get());
        g_dbus_connection_emit_signal(exported->connection(), nullptr, kPath, kInterface, "NewVinId",
                                      g_variant_new("(u)", vin), nullptr);
        const guint delay = g_variant_get_uint32(sim.get("video.StartedDelayMs").get());
        g_timeout_add(delay, &emit_started, new Started{G_DBUS_CONNECTION(g_object_ref(exported->connection()))});
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("video", "com.norv.Krasna1: the video input's settings and its switch signals", &start);

} // namespace bwc::sim
