// A scripted upload engine (com.norv.bwc.Velmar) for tests of the docked session: it finalises,
// "uploads" manifests and recordings by holding the upload status at busy for a while and then
// setting the scripted outcome, and publishes the engine's four properties from values. Off unless
// started with --enable velmar, because the real upload daemon owns the name in its own tests.
//
// Values: "velmar.RecordingsStatus" (i: 0 unknown, 1 has recordings, 2 has none; 2 after a
// recordings upload that completed), "velmar.ManifestUploadStatus" and
// "velmar.RecordingsUploadStatus" (i: 0 not started, 1 busy, 2 completed, 3 failed),
// "velmar.ManifestFolders" (i, the reply of UploadManifests; 0 sends nothing and changes no status,
// a negative one fails the call as the engine does), "velmar.UploadMs" (u, how long an upload stays
// busy; 0xffffffff: for ever), "velmar.ManifestResult" and "velmar.UploadResult" (i, the status an
// upload of manifests or recordings ends with), "velmar.FinalizeResult" (b, the reply of
// FinalizeRecordings), counters "velmar.Finalized", "velmar.ManifestUploads",
// "velmar.RecordingUploads" (u).
#include "sim/platform/sim.h"

#include <memory>
#include <utility>

namespace bwc::sim {
namespace {

constexpr const char* kName = "com.norv.bwc.Velmar";
constexpr const char* kPath = "/com/norv/bwc/Velmar";
constexpr const char* kInternalError = "com.norv.bwc.Status.Velmar.Error.InternalError";
constexpr const char* kIllegalOperation = "com.norv.bwc.Status.Velmar.Error.IllegalOperation";
constexpr int32_t kBusy = 1, kCompleted = 2, kFailed = 3;
constexpr guint kNever = 0xffffffff;

const char* kXml = R"xml(<node>
  <interface name="com.norv.bwc.Velmar">
    <method name="FinalizeRecordings">
      <arg name="Parameters" type="a{sv}" direction="in"/>
      <arg name="DidFinalize" type="b" direction="out"/>
    </method>
    <method name="UploadManifests"><arg name="FolderCount" type="i" direction="out"/></method>
    <method name="UploadRecordings"/>
    <method name="StopUploading"/>
    <signal name="ManifestUploadComplete"><arg name="UploadCount" type="i"/></signal>
    <signal name="UploadComplete"><arg name="Status" type="i"/></signal>
    <signal name="DockedFolderComplete">
      <arg name="FolderName" type="s"/><arg name="Status" type="i"/>
      <arg name="TotalRecordings" type="i"/><arg name="TotalBytes" type="t"/>
    </signal>
    <property name="HasRecordings" type="b" access="read"/>
    <property name="RecordingsStatus" type="i" access="read"/>
    <property name="ManifestUploadStatus" type="i" access="read"/>
    <property name="RecordingsUploadStatus" type="i" access="read"/>
  </interface>
</node>)xml";

// One kind of upload: its status value, scripted outcome, counter and completion signal.
struct Upload {
    const char* status;
    const char* result;
    const char* counter;
    const char* signal;
    guint timer = 0;
};

struct Engine {
    Sim* sim = nullptr;
    dbus::ExportedObject* obj = nullptr;
    Upload manifests{"velmar.ManifestUploadStatus", "velmar.ManifestResult", "velmar.ManifestUploads",
                     "ManifestUploadComplete"};
    Upload recordings{"velmar.RecordingsUploadStatus", "velmar.UploadResult", "velmar.RecordingUploads",
                      "UploadComplete"};
};

// The engine lives as long as the process (one simulator per process).
Engine& engine()
{
    static Engine e;
    return e;
}

// A value that a test removed, or set with another type, reads as `fallback`.
int32_t get_i(Sim& sim, const char* key, int32_t fallback)
{
    Variant v = sim.get(key);
    return v.is_of_type("i") ? g_variant_get_int32(v.get()) : fallback;
}

guint get_u(Sim& sim, const char* key, guint fallback)
{
    Variant v = sim.get(key);
    return v.is_of_type("u") ? g_variant_get_uint32(v.get()) : fallback;
}

void set_i(Sim& sim, const char* key, int32_t value)
{
    (void)sim.set(key, Variant(g_variant_new_int32(value)));
}

void bump(Sim& sim, const char* key)
{
    (void)sim.set(key, Variant(g_variant_new_uint32(get_u(sim, key, 0) + 1)));
}

// The upload ends with its scripted status, announced as the engine does with its signal; a
// recordings upload that completed leaves no recordings behind.
void finish(Upload& u)
{
    Engine& e = engine();
    Sim& sim = *e.sim;
    int32_t result = get_i(sim, u.result, kCompleted);
    set_i(sim, u.status, result);
    (void)e.obj->emit_signal(u.signal, g_variant_new("(i)", result));
    if (&u == &e.recordings && result == kCompleted) set_i(sim, "velmar.RecordingsStatus", 2);
}

// The status is busy from the call on, until the scripted time has passed.
void start_upload(Upload& u)
{
    Sim& sim = *engine().sim;
    if (u.timer) g_source_remove(std::exchange(u.timer, 0));
    bump(sim, u.counter);
    set_i(sim, u.status, kBusy);
    guint ms = get_u(sim, "velmar.UploadMs", 500);
    if (ms == kNever) return;
    u.timer = g_timeout_add(ms, [](gpointer p) -> gboolean {
        auto* up = static_cast<Upload*>(p);
        up->timer = 0;
        finish(*up);
        return G_SOURCE_REMOVE;
    }, &u);
}

Status start(Sim& sim)
{
    Engine& e = engine();
    e.sim = &sim;
    sim.define("velmar.RecordingsStatus", Variant(g_variant_new_int32(1)));
    sim.define("velmar.ManifestUploadStatus", Variant(g_variant_new_int32(0)));
    sim.define("velmar.RecordingsUploadStatus", Variant(g_variant_new_int32(0)));
    sim.define("velmar.ManifestFolders", Variant(g_variant_new_int32(1)));
    sim.define("velmar.UploadMs", Variant(g_variant_new_uint32(500)));
    sim.define("velmar.ManifestResult", Variant(g_variant_new_int32(kCompleted)));
    sim.define("velmar.UploadResult", Variant(g_variant_new_int32(kCompleted)));
    sim.define("velmar.FinalizeResult", Variant(g_variant_new_boolean(TRUE)));
    for (const char* k : {"velmar.Finalized", "velmar.ManifestUploads", "velmar.RecordingUploads"})
        sim.define(k, Variant(g_variant_new_uint32(0)));

    auto obj = sim.export_object(kName, kPath, kXml, kName);
    if (!obj) return fail(obj.error());
    e.obj = *obj;

    sim.serve_property(e.obj, "RecordingsStatus", "velmar.RecordingsStatus");
    sim.serve_property(e.obj, "ManifestUploadStatus", "velmar.ManifestUploadStatus");
    sim.serve_property(e.obj, "RecordingsUploadStatus", "velmar.RecordingsUploadStatus");
    // HasRecordings follows RecordingsStatus: true exactly when it is 1.
    auto has = [&sim] { return get_i(sim, "velmar.RecordingsStatus", 0) == 1; };
    sim.on_get(e.obj, "HasRecordings", [has](GError**) -> GVariant* { return g_variant_new_boolean(has()); });
    auto announced = std::make_shared<bool>(has());
    sim.watch("velmar.RecordingsStatus", [has, announced](const std::string&) {
        if (has() == *announced) return;
        *announced = has();
        (void)emit_properties_changed(engine().obj, {{"HasRecordings", Variant(g_variant_new_boolean(*announced))}});
    });

    sim.on_method(e.obj, "FinalizeRecordings", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        bump(sim, "velmar.Finalized");
        Variant r = sim.get("velmar.FinalizeResult");
        gboolean did = r.is_of_type("b") ? g_variant_get_boolean(r.get()) : TRUE;
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", did));
    });
    sim.on_method(e.obj, "UploadManifests", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        Engine& en = engine();
        int32_t n = get_i(sim, "velmar.ManifestFolders", 1);
        if (n < 0) {
            set_i(sim, en.manifests.status, kFailed);
            (void)en.obj->emit_signal(en.manifests.signal, g_variant_new("(i)", kFailed));
            g_dbus_method_invocation_return_dbus_error(
                inv, kInternalError, "upload manifests: refused by the script (velmar.ManifestFolders < 0)");
            return;
        }
        if (n > 0) start_upload(en.manifests);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", n));
    });
    sim.on_method(e.obj, "UploadRecordings", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        Engine& en = engine();
        if (get_i(sim, en.manifests.status, 0) != kCompleted) {
            g_dbus_method_invocation_return_dbus_error(inv, kIllegalOperation, "Manifests must be uploaded first");
            return;
        }
        start_upload(en.recordings);
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    // Declared by the engine without an implementation.
    sim.on_method(e.obj, "StopUploading", [](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "Method StopUploading is not implemented on interface "
                                                   "com.norv.bwc.Velmar");
    });
    return {};
}

} // namespace

BWC_SIM_OPT_IN_SERVICE("velmar",
                       "com.norv.bwc.Velmar: scripted finalise, manifest and recording uploads, their statuses",
                       &start);

} // namespace bwc::sim
