// The network daemon as the platform's network client library (platform/libcarnow) reads it: its
// name servers, and the Wi-Fi access point of "wlan0" with the list of devices kept switched on by
// request ("manual active devices").
//
// Values: "network.NameServers" (as, empty); the access point "network.wlan0.ApSupport" (b, true),
// ".Enabled" (b, false), ".Ssid" (s, ""), ".Hidden" (b, false), ".AuthMode" (u, 0: 0 open, 1 WPA2
// personal), ".Passphrase" (s, ""), ".Band" (u, 0), ".Channel" (u, 1); "network.ManualActiveDevices"
// (as, empty); "network.ReturnCodes" (a{su}, empty: an access point method named there answers that
// library code instead of 0 and changes nothing).
//
// Every access point method answers the library's return code first (0 success); a device other
// than "wlan0" has no access point (HasSupport false, every other call code 3).
#include "sim/platform/sim.h"

#include <cstring>

namespace bwc::sim {
namespace {

// Answers for the network daemon on two interfaces of one object path: the name servers, and the
// access point with its manual active devices. start() exports the first and ends in
// start_access_point(), which defines the access point's values and binds its methods. An access
// point handler unpacks its arguments, gets a code from the scripted codes and the device, checks
// its own arguments where it has rules for them, and touches the values only while the code is 0.
// These refusals are normal replies with a nonzero code, not D-Bus errors. The state lives in the
// simulator's values, so a change made there shows in the next reply.
const char* kXml = R"xml(<node>
  <interface name="com.norv.Net.Manager">
    <method name="GetNameServers"><arg name="servers" type="as" direction="out"/></method>
  </interface>
</node>)xml";

// The handlers build their reply tuples by hand to match the out arguments here, code first:
// "(ub)" for HasSupport, "(uuu)" for GetChannelConfiguration. A change to one side needs the same
// change on the other.
const char* kApXml = R"xml(<node>
  <interface name="com.norv.Net.AccessPoint">
    <method name="HasSupport"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/><arg name="support" type="b" direction="out"/></method>
    <method name="IsEnabled"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/><arg name="enabled" type="b" direction="out"/></method>
    <method name="GetSsid"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/><arg name="ssid" type="s" direction="out"/></method>
    <method name="IsSsidHidden"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/><arg name="hidden" type="b" direction="out"/></method>
    <method name="GetAuthMode"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/><arg name="mode" type="u" direction="out"/></method>
    <method name="GetChannelConfiguration"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/><arg name="band" type="u" direction="out"/>
      <arg name="channel" type="u" direction="out"/></method>
    <method name="SetSsid"><arg name="device" type="s" direction="in"/>
      <arg name="ssid" type="s" direction="in"/><arg name="code" type="u" direction="out"/></method>
    <method name="SetChannelConfiguration"><arg name="device" type="s" direction="in"/>
      <arg name="band" type="u" direction="in"/><arg name="channel" type="u" direction="in"/>
      <arg name="code" type="u" direction="out"/></method>
    <method name="SetSsidHidden"><arg name="device" type="s" direction="in"/>
      <arg name="hidden" type="b" direction="in"/><arg name="code" type="u" direction="out"/></method>
    <method name="SetAuthModeNone"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/></method>
    <method name="SetAuthModeWpaPersonalPsk"><arg name="device" type="s" direction="in"/>
      <arg name="passphrase" type="s" direction="in"/><arg name="code" type="u" direction="out"/></method>
    <method name="Enable"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/></method>
    <method name="Disable"><arg name="device" type="s" direction="in"/>
      <arg name="code" type="u" direction="out"/></method>
    <method name="GetManualActiveDevices">
      <arg name="code" type="u" direction="out"/><arg name="devices" type="as" direction="out"/></method>
    <method name="SetManualActiveDevices"><arg name="devices" type="as" direction="in"/>
      <arg name="code" type="u" direction="out"/></method>
  </interface>
</node>)xml";

// Also the answer to a bad SSID, channel or passphrase on a device that does have an access point.
constexpr guint32 kNoAccessPoint = 3;  // the library's "invalid argument"
constexpr const char* kApDevice = "wlan0";

// The scripted return code of `method` (0 when none is set).
guint32 scripted_code(Sim& sim, const char* method)
{
    // Read anew on each call, so a code can be set or taken back between two calls. With
    // {"Enable": 5}, Enable answers 5 and Disable is unaffected.
    Variant codes = sim.get("network.ReturnCodes");
    guint32 code = 0;
    // The lookup leaves `code` alone when the method has no entry, so the 0 above stands. An entry
    // of 0 therefore acts like no entry.
    if (codes) g_variant_lookup(codes.get(), method, "u", &code);
    return code;
}

// What every access point call checks first: the scripted code, then the device. 0: go on.
guint32 precheck(Sim& sim, const char* method, const char* device)
{
    // The scripted code wins over the device check: with SetSsid scripted to 7, a call for "eth0"
    // answers 7, not 3.
    if (guint32 code = scripted_code(sim, method)) return code;
    // A null device means that the method takes none, as with the manual active devices; only the
    // scripted code can then refuse it.
    if (device && std::string(device) != kApDevice) return kNoAccessPoint;
    return 0;
}

void reply_code(GDBusMethodInvocation* inv, guint32 code)
{
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", code));
}

// Builds the full value name, so key("Ssid") is "network.wlan0.Ssid".
std::string key(const char* name)
{
    return std::string("network.") + kApDevice + "." + name;
}

// A getter method: (s device) -> (u code, <value of `value_key`>), the value's zero when refused.
void serve_getter(Sim& sim, dbus::ExportedObject* obj, const char* method, const char* value_key,
                  GVariant* (*zero)())
{
    // Built once and copied into the handler, which outlives this call. `method` is kept as a bare
    // pointer, so callers must pass a string that lives on, such as a literal.
    const std::string k = key(value_key);
    sim.on_method(obj, method, [&sim, method, k, zero](GDBusMethodInvocation* inv, GVariant* p) {
        const char* device = nullptr;
        g_variant_get(p, "(&s)", &device);
        const guint32 code = precheck(sim, method, device);
        // A refused call still owes a second value, because the reply's signature is fixed; `zero`
        // supplies one of the right type.
        Variant value = code ? Variant(zero()) : sim.get(k);
        // "@*" takes a ready-made value of any type, which lets one handler serve booleans,
        // strings and numbers. The type is thus not checked here: the stored value, `zero` and the
        // XML have to agree.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u@*)", code, value.get()));
    });
}

// Functions instead of shared constants, so that each refused reply gets a value of its own.
GVariant* zero_bool() { return g_variant_new_boolean(FALSE); }
GVariant* zero_string() { return g_variant_new_string(""); }
GVariant* zero_uint() { return g_variant_new_uint32(0); }

// Defines the values before the export, so the handlers find them from the first call on.
Status start_access_point(Sim& sim)
{
    sim.define(key("ApSupport"), Variant(g_variant_new_boolean(TRUE)));
    sim.define(key("Enabled"), Variant(g_variant_new_boolean(FALSE)));
    sim.define(key("Ssid"), Variant(g_variant_new_string("")));
    sim.define(key("Hidden"), Variant(g_variant_new_boolean(FALSE)));
    sim.define(key("AuthMode"), Variant(g_variant_new_uint32(0)));
    sim.define(key("Passphrase"), Variant(g_variant_new_string("")));
    sim.define(key("Band"), Variant(g_variant_new_uint32(0)));
    // Channel 1 with band 0 is a pair that SetChannelConfiguration would itself accept.
    sim.define(key("Channel"), Variant(g_variant_new_uint32(1)));
    sim.define("network.ManualActiveDevices", Variant(strv_variant({})));
    // The argument is the type of one entry, which makes the whole an empty a{su}, the form
    // scripted_code() looks up in.
    sim.define("network.ReturnCodes", Variant(g_variant_new_array(G_VARIANT_TYPE("{su}"), nullptr, 0)));

    // Same bus name and path as the export in start(); only the interface differs.
    auto obj = sim.export_object("com.norv.Net", "/com/norv/Net", kApXml, "com.norv.Net.AccessPoint");
    if (!obj) return fail(obj.error());
    dbus::ExportedObject* ap = *obj;

    // Does without precheck(), because a foreign device is a valid question here: "eth0" gets code
    // 0 and support false, where the other calls taking a device answer 3.
    sim.on_method(ap, "HasSupport", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* device = nullptr;
        g_variant_get(p, "(&s)", &device);
        guint32 code = scripted_code(sim, "HasSupport");
        gboolean support = FALSE;
        if (code == 0 && std::string(device) == kApDevice)
            support = g_variant_get_boolean(sim.get(key("ApSupport")).get());
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ub)", code, support));
    });
    // Each line pairs a method with its value and the zero of the same type; a zero of another
    // type would break the reply's signature when the call is refused.
    serve_getter(sim, ap, "IsEnabled", "Enabled", &zero_bool);
    serve_getter(sim, ap, "GetSsid", "Ssid", &zero_string);
    serve_getter(sim, ap, "IsSsidHidden", "Hidden", &zero_bool);
    serve_getter(sim, ap, "GetAuthMode", "AuthMode", &zero_uint);
    // Has two values to return, which serve_getter() cannot do. A refused call answers zeros for
    // both, so "eth0" gets (3, 0, 0).
    sim.on_method(ap, "GetChannelConfiguration", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* device = nullptr;
        g_variant_get(p, "(&s)", &device);
        const guint32 code = precheck(sim, "GetChannelConfiguration", device);
        guint32 band = 0, channel = 0;
        if (code == 0) {
            band = g_variant_get_uint32(sim.get(key("Band")).get());
            channel = g_variant_get_uint32(sim.get(key("Channel")).get());
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(uuu)", code, band, channel));
    });

    sim.on_method(ap, "SetSsid", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* device = nullptr;
        const char* ssid = nullptr;
        g_variant_get(p, "(&s&s)", &device, &ssid);
        guint32 code = precheck(sim, "SetSsid", device);
        // An SSID has 1 to 32 bytes. strlen counts bytes, not characters, so 17 two-byte
        // characters make 34 and are refused. Testing `code` first keeps a scripted code from
        // being replaced by 3.
        if (code == 0 && (!*ssid || std::strlen(ssid) > 32)) code = kNoAccessPoint;
        if (code == 0) (void)sim.set(key("Ssid"), Variant(g_variant_new_string(ssid)));
        reply_code(inv, code);
    });
    sim.on_method(ap, "SetChannelConfiguration", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* device = nullptr;
        guint32 band = 0, channel = 0;
        g_variant_get(p, "(&suu)", &device, &band, &channel);
        guint32 code = precheck(sim, "SetChannelConfiguration", device);
        // Band must be 0 or 1 and channel 0 is refused in both. Band 0 ends at channel 14, while
        // band 1 has no upper bound here: (0, 14) and (1, 36) pass, (0, 15) and (2, 1) answer 3.
        if (code == 0 && (band > 1 || channel == 0 || (band == 0 && channel > 14))) code = kNoAccessPoint;
        // The pair is judged as a whole before either half is written, so a refused call leaves
        // the old band and channel together.
        if (code == 0) {
            (void)sim.set(key("Band"), Variant(g_variant_new_uint32(band)));
            (void)sim.set(key("Channel"), Variant(g_variant_new_uint32(channel)));
        }
        reply_code(inv, code);
    });
    sim.on_method(ap, "SetSsidHidden", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* device = nullptr;
        // Has to be a gboolean: "b" writes a full int through the pointer, more than a C++ bool
        // holds.
        gboolean hidden = FALSE;
        g_variant_get(p, "(&sb)", &device, &hidden);
        const guint32 code = precheck(sim, "SetSsidHidden", device);
        if (code == 0) (void)sim.set(key("Hidden"), Variant(g_variant_new_boolean(hidden)));
        reply_code(inv, code);
    });
    sim.on_method(ap, "SetAuthModeNone", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* device = nullptr;
        g_variant_get(p, "(&s)", &device);
        const guint32 code = precheck(sim, "SetAuthModeNone", device);
        // The passphrase goes with the mode, so an open access point does not keep the one from an
        // earlier WPA2 setting.
        if (code == 0) {
            (void)sim.set(key("AuthMode"), Variant(g_variant_new_uint32(0)));
            (void)sim.set(key("Passphrase"), Variant(g_variant_new_string("")));
        }
        reply_code(inv, code);
    });
    sim.on_method(ap, "SetAuthModeWpaPersonalPsk", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* device = nullptr;
        const char* passphrase = nullptr;
        g_variant_get(p, "(&s&s)", &device, &passphrase);
        guint32 code = precheck(sim, "SetAuthModeWpaPersonalPsk", device);
        // Only an empty passphrase is refused here, with 3; a refused call leaves both mode and
        // passphrase as they were.
        if (code == 0 && !*passphrase) code = kNoAccessPoint;
        if (code == 0) {
            (void)sim.set(key("AuthMode"), Variant(g_variant_new_uint32(1)));
            (void)sim.set(key("Passphrase"), Variant(g_variant_new_string(passphrase)));
        }
        reply_code(inv, code);
    });
    // One handler body for both: `on` is worked out per name and captured by value, and `method`
    // stays valid because it points to a literal. Neither call looks at the SSID or the mode, and
    // repeating one succeeds again.
    for (const char* method : {"Enable", "Disable"}) {
        const bool on = std::string(method) == "Enable";
        sim.on_method(ap, method, [&sim, method, on](GDBusMethodInvocation* inv, GVariant* p) {
            const char* device = nullptr;
            g_variant_get(p, "(&s)", &device);
            const guint32 code = precheck(sim, method, device);
            if (code == 0) (void)sim.set(key("Enabled"), Variant(g_variant_new_boolean(on)));
            reply_code(inv, code);
        });
    }
    sim.on_method(ap, "GetManualActiveDevices", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        const guint32 code = precheck(sim, "GetManualActiveDevices", nullptr);
        // When refused, an empty list takes the place of the real one, so the reply keeps its
        // "(uas)" form.
        Variant list = code ? Variant(strv_variant({})) : sim.get("network.ManualActiveDevices");
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u@as)", code, list.get()));
    });
    // Replaces the whole list instead of adding to it, so an empty array clears it. The names are
    // not compared with "wlan0" or otherwise checked.
    sim.on_method(ap, "SetManualActiveDevices", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const guint32 code = precheck(sim, "SetManualActiveDevices", nullptr);
        if (code == 0) {
            (void)sim.set("network.ManualActiveDevices", Variant(g_variant_get_child_value(p, 0)));
        }
        reply_code(inv, code);
    });
    return {};
}

Status start(Sim& sim)
{
    sim.define("network.NameServers", Variant(g_variant_new_strv(nullptr, 0)));
    auto obj = sim.export_object("com.norv.Net", "/com/norv/Net", kXml, "com.norv.Net.Manager");
    if (!obj) return fail(obj.error());
    // Answers no library code and does not consult the scripted ones, so an entry for it in
    // "network.ReturnCodes" has no effect.
    sim.on_method(*obj, "GetNameServers", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        Variant servers = sim.get("network.NameServers");
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@as)", servers.get()));
    });
    // Last, so that a failed access point export becomes the result of the whole service.
    return start_access_point(sim);
}

} // namespace

BWC_SIM_SERVICE("network", "com.norv.Net: the network daemon's name servers, the access point of wlan0 and the manual active devices", &start);

} // namespace bwc::sim
