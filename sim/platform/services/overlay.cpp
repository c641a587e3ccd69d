// The platform's video overlays: com.norv.Overlay2.Factory at "/com/norv/Overlay2". Each
// CreateTextOverlay keeps its options under a new object path; RemoveOverlay forgets one (an
// unknown path is refused). Value "overlay.Overlays" (a{sa{ss}}, path to options).
#include "sim/platform/sim.h"

namespace bwc::sim {
namespace {

// Keeps text overlays as entries of one dictionary value, from object path to options. Both
// methods go through update(), which adds or removes one entry; CreateTextOverlay first makes up a
// new path, and RemoveOverlay turns a false result into a D-Bus error. The options are stored as
// they come, and no object is exported under the new path.
const char* kXml = R"xml(<node>
  <interface name="com.norv.Overlay2.Factory">
    <method name="CreateTextOverlay">
      <arg name="options" type="a{ss}" direction="in"/><arg name="overlay" type="o" direction="out"/>
    </method>
    <method name="RemoveOverlay"><arg name="overlay" type="o" direction="in"/></method>
  </interface>
</node>)xml";

constexpr const char* kKey = "overlay.Overlays";

// The overlays with `path` added (options given) or removed (null); false when removing an
// unknown one.
bool update(Sim& sim, const std::string& path, GVariant* options)
{
    // A GVariant cannot be changed in place, so the dictionary is copied entry by entry into a new
    // one.
    Variant now = sim.get(kKey);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sa{ss}}"));
    bool found = false;
    GVariantIter it;
    const char* p = nullptr;
    GVariant* o = nullptr;
    g_variant_iter_init(&it, now.get());
    while (g_variant_iter_next(&it, "{&s@a{ss}}", &p, &o)) {
        // The entry for `path` is left out of the copy, so adding a path that exists would replace
        // it, not double it.
        if (path == p) found = true;
        else g_variant_builder_add(&b, "{s@a{ss}}", p, o);
        // "@a{ss}" hands out a new reference each round, unlike the borrowed "&s" key, and the
        // builder holds its own.
        g_variant_unref(o);
    }
    if (options) g_variant_builder_add(&b, "{s@a{ss}}", path.c_str(), options);
    (void)sim.set(kKey, Variant(g_variant_builder_end(&b)));
    // Adding always succeeds; removing depends on whether the path was met.
    return options || found;
}

Status start(Sim& sim)
{
    sim.define(kKey, Variant(g_variant_new_array(G_VARIANT_TYPE("{sa{ss}}"), nullptr, 0)));
    auto obj = sim.export_object("com.norv.Overlay2", "/com/norv/Overlay2", kXml, "com.norv.Overlay2.Factory");
    if (!obj) return fail(obj.error());
    // Shared with the handler because it must outlive start(). Removal does not step it back:
    // after Text/1 and Text/2, removing Text/2 still makes the next one Text/3.
    auto next = std::make_shared<unsigned>(1);
    sim.on_method(*obj, "CreateTextOverlay", [&sim, next](GDBusMethodInvocation* inv, GVariant* p) {
        Variant options(g_variant_get_child_value(p, 0));
        const std::string path = strprintf("/com/norv/Overlay2/Text/%u", (*next)++);
        (void)update(sim, path, options.get());
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    });
    sim.on_method(*obj, "RemoveOverlay", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* path = nullptr;
        g_variant_get(p, "(&o)", &path);
        // For an unknown path the dictionary is rewritten with the same entries before the call is
        // refused.
        if (!update(sim, path, nullptr))
            return g_dbus_method_invocation_return_dbus_error(inv, "com.norv.Overlay2.Error.NotFound",
                                                              strprintf("no overlay %s", path).c_str());
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("overlay", "com.norv.Overlay2: text overlays (CreateTextOverlay, RemoveOverlay)", &start);

} // namespace bwc::sim
