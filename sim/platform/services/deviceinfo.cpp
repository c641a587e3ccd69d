// Device identity. Values "deviceinfo.<Key>" (s); removing one makes the service answer without it.
#include "sim/platform/sim.h"

#include <algorithm>

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.BasicDeviceInfo1">
    <method name="GetAll"><arg name="info" type="a{ss}" direction="out"/></method>
    <method name="Get">
      <arg name="keys" type="as" direction="in"/><arg name="info" type="a{ss}" direction="out"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* kPrefix = "deviceinfo.";

struct Default {
    const char* key;
    const char* value;
};
constexpr Default kDefaults[] = {
    {"SerialNumber", "ACCC8E5D0A17"}, {"HardwareID", "7E1"},     {"ProdNbr", "BWC-100"},
    {"ProdShortName", "BWC100"},      {"Version", "10.12.3"},
};

// Adds one entry to the open a{ss} builder, looking up "Version" as "deviceinfo.Version". A value
// of another type, such as a uint32, is left out, because "{ss}" can carry strings only.
void add(Sim& sim, GVariantBuilder* b, const std::string& key)
{
    Variant v = sim.get(kPrefix + key);
    if (v.is_of_type("s")) g_variant_builder_add(b, "{ss}", key.c_str(), g_variant_get_string(v.get(), nullptr));
}

Status start(Sim& sim)
{
    // Defined before the object is exported, so the handlers have values to read from their first
    // call.
    for (const auto& d : kDefaults)
        sim.define(std::string(kPrefix) + d.key, Variant(g_variant_new_string(d.value)));
    auto obj = sim.export_object("com.norv.BasicDeviceInfo1", "/com/norv/BasicDeviceInfo1", kXml,
                                 "com.norv.BasicDeviceInfo1");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "GetAll", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        // The keys come from the stored values and not from kDefaults, so further "deviceinfo."
        // values are reported too. The 11 characters of the prefix are cut off here and put back
        // by add.
        for (const auto& k : sim.keys_with_prefix(kPrefix))
            add(sim, &b, k.substr(std::char_traits<char>::length(kPrefix)));
        // Passing the builder for "a{ss}" ends it and frees its contents, so it needs no clearing.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a{ss})", &b));
    });
    sim.on_method(*obj, "Get", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        Variant keys(g_variant_get_child_value(p, 0));
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        // GVariant does not reject repeated dictionary keys, so duplicates are dropped here.
        // std::unique removes neighbours only, hence the sort: Version, ProdNbr, Version becomes
        // ProdNbr, Version.
        std::vector<std::string> asked = strv_from(keys.get());
        std::sort(asked.begin(), asked.end());
        asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
        for (const auto& k : asked) add(sim, &b, k);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a{ss})", &b));
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("deviceinfo", "com.norv.BasicDeviceInfo1: device identity (GetAll, Get)", &start);

} // namespace bwc::sim
