/*
 * Acts as a GATT client of BlueZ over D-Bus: it scans for low-energy devices, connects to one, and
 * reads or subscribes to its characteristics. An Adapter is opened first, and Connection::connect
 * builds the device's object path from the adapter's. Callers name characteristics by UUID;
 * load_services fills chars_ from BlueZ's object list on first need, and char_path looks up the
 * object path there. Property signals reach on_properties, which passes values and a lost link to
 * the callbacks. Failed bus calls go through from_bus, which reduces them to this domain's codes.
 */
#include "holster/gatt/gatt.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace bwc::gatt {
namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
// The fixed tail of the Bluetooth base UUID. Short 16-bit and 32-bit UUIDs stand for the eight
// digits in front of it.
constexpr const char* kBaseSuffix = "-0000-1000-8000-00805f9b34fb";
// The limit for a single bus call. Connect is the exception and uses the caller's timeout.
constexpr int kCallTimeoutMs = 10000;

bool is_hex(std::string_view s)
{
    // The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7f
    // can have. Empty text does not count as hexadecimal.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Every object BlueZ manages.
Result<Variant> managed_objects(GDBusConnection* conn)
{
    auto r = dbus::call(conn, kBluez, "/", kObjectManager, "GetManagedObjects", nullptr,
                        "(a{oa{sa{sv}}})", kCallTimeoutMs);
    if (!r) return fail(from_bus(r.error(), "GetManagedObjects"));
    // The reply is a tuple with one member; this takes out the dictionary from object path to
    // interfaces.
    return r->child(0);
}

std::string string_prop(GVariant* props, const char* key)
{
    const char* s = nullptr;
    // "&s" borrows the text from `props`, and the returned string copies it. A missing key or a
    // value of another type gives an empty string.
    return g_variant_lookup(props, key, "&s", &s) ? s : "";
}

} // namespace

const char* code_text(int code)
{
    switch (code) {
    case kSuccess: return "No error";
    case kInvalidParameter: return "Invalid parameter";
    case kNotFound: return "Not found";
    case kOutOfMemory: return "Out of memory";
    case kNotSupported: return "Not supported";
    case kDeviceError: return "Device error";
    case kDbusError: return "DBus error";
    case kBluezError: return "Bluez error";
    case kInternalError: return "Internal error";
    default: return "Unknown error";
    }
}

Error error(int code) { return Error(code_text(code), kDomain, code); }

// Numbers from another domain would have a different meaning here, so such errors become
// kInternalError.
int code_of(const Error& e) { return e.domain() == kDomain ? e.code() : int(kInternalError); }

// Chooses the code by the remote error name: "org.bluez.Error.Failed" gives kBluezError, while
// anything outside that prefix gives kDbusError. The original message goes to the debug log only,
// because the returned error carries the fixed text of its code.
Error from_bus(const Error& e, const char* what)
{
    std::string name = dbus::remote_error_name(e);
    int code = name.rfind("org.bluez.Error.", 0) == 0 ? kBluezError : kDbusError;
    g_debug("%s failed: %s", what, e.message().c_str());
    return error(code);
}

// Shortens UUIDs built on the base: "0000180F-0000-1000-8000-00805F9B34FB" becomes "0x180f", and
// one starting with "12345678" becomes "0x12345678". Other text is returned in lower case without
// being checked.
std::string uuid_to_string(std::string_view uuid)
{
    std::string u = lower(uuid);
    if (u.size() == 36 && u.compare(8, std::string::npos, kBaseSuffix) == 0) {
        if (u.compare(0, 4, "0000") == 0) return "0x" + u.substr(4, 4);
        return "0x" + u.substr(0, 8);
    }
    return u;
}

// Brings the accepted spellings to one full lower-case form, which serves as the key of chars_.
// "0x180F" loses its prefix, is padded to "0000180f" and gets the base suffix.
Result<std::string> uuid_from_string(std::string_view text)
{
    std::string_view t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    if ((t.size() == 4 || t.size() == 8) && is_hex(t)) {
        std::string head = lower(t);
        if (head.size() == 4) head = "0000" + head;
        return head + kBaseSuffix;
    }
    // The full form is checked on the original text, so a "0x" in front of a full UUID is refused.
    // The dashes must split it into 8, 4, 4, 4 and 12 digits.
    if (text.size() == 36) {
        for (size_t i = 0; i < 36; ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
                return fail(error(kInvalidParameter));
        }
        return lower(text);
    }
    return fail(error(kInvalidParameter));
}

// Text that is not a UUID equals nothing, not even itself.
bool uuid_equal(std::string_view a, std::string_view b)
{
    auto x = uuid_from_string(a);
    auto y = uuid_from_string(b);
    return x && y && *x == *y;
}

// "AA:BB:CC:DD:EE:01" becomes "dev_AA_BB_CC_DD_EE_01", since an object path may not contain
// colons. Letter case is kept, and object paths are case-sensitive.
std::string device_element(std::string_view address)
{
    std::string out = "dev_";
    for (char c : address) out += c == ':' ? '_' : c;
    return out;
}

// --- Adapter ---

Result<std::unique_ptr<Adapter>> Adapter::open(GDBusConnection* conn, const std::string& name)
{
    std::string path = "/org/bluez/" + name;
    // The slash has a test of its own because "hci0/x" would still form a valid object path, but
    // for an object below the adapter.
    if (!conn || name.empty() || !g_variant_is_object_path(path.c_str()) || name.find('/') != std::string::npos)
        return fail(error(kInvalidParameter));
    auto objects = managed_objects(conn);
    if (!objects) return fail(objects.error());
    GVariant* ifaces = nullptr;
    bool found = false;
    if (g_variant_lookup(objects->get(), path.c_str(), "@a{sa{sv}}", &ifaces)) {
        Variant owned(ifaces);
        // An object at this path is not enough; without the adapter interface the result is
        // kNotFound.
        Variant adapter(g_variant_lookup_value(ifaces, kAdapterIface, nullptr));
        found = bool(adapter);
    }
    if (!found) return fail(error(kNotFound));
    std::unique_ptr<Adapter> a(new Adapter());
    a->conn_.reset(G_DBUS_CONNECTION(g_object_ref(conn)));
    a->name_ = name;
    a->path_ = path;
    return a;
}

Adapter::~Adapter() = default;

// Ends a running scan from another thread. With no loop to quit, the request is remembered in
// stop_ until a scan_enable has seen it.
void Adapter::scan_disable()
{
    std::lock_guard l(mu_);
    stop_ = true;
    if (scan_loop_) g_main_loop_quit(scan_loop_);
}

// Blocks the calling thread for the length of the scan and calls `cb` on that same thread. A
// device may be reported many times, once for each signal that concerns it.
Status Adapter::scan_enable(const Discovered& cb, int seconds)
{
    MainContextPtr ctx(g_main_context_new());
    // The subscriptions below deliver to the context that is the thread's default when they are
    // made, so the private one has to be pushed first.
    g_main_context_push_thread_default(ctx.get());
    MainLoopPtr loop(g_main_loop_new(ctx.get(), FALSE));
    std::map<std::string, std::pair<std::string, std::string>> seen; // path -> address, name
    std::string prefix = path_ + "/dev_";
    // A change signal carries only the properties that changed, so address and name are collected
    // in `seen` across signals, and what is still unknown is asked from BlueZ. A device without an
    // address is not reported; one without a name is, with an empty name.
    auto report = [&](const std::string& path, GVariant* props) {
        auto& entry = seen[path];
        std::string address = string_prop(props, "Address");
        std::string name = string_prop(props, "Name");
        if (!address.empty()) entry.first = address;
        if (!name.empty()) entry.second = name;
        if (entry.first.empty()) {
            auto a = dbus::get_property(conn_.get(), kBluez, path.c_str(), kDeviceIface, "Address", kCallTimeoutMs);
            if (a && a->is_of_type("s")) entry.first = g_variant_get_string(a->get(), nullptr);
        }
        if (entry.second.empty()) {
            auto n = dbus::get_property(conn_.get(), kBluez, path.c_str(), kDeviceIface, "Name", kCallTimeoutMs);
            if (n && n->is_of_type("s")) entry.second = g_variant_get_string(n->get(), nullptr);
        }
        if (!entry.first.empty()) cb(entry.first, entry.second);
    };
    dbus::SignalSubscription added(conn_.get(), kBluez, kObjectManager, "InterfacesAdded", "/",
        [&](const char*, const char*, const char*, GVariant* params) {
            const char* path = nullptr;
            GVariant* ifaces = nullptr;
            g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
            Variant owned(ifaces);
            GVariant* dev = g_variant_lookup_value(ifaces, kDeviceIface, G_VARIANT_TYPE("a{sv}"));
            // The prefix keeps out devices that belong to another adapter.
            if (dev && std::string_view(path).rfind(prefix, 0) == 0) report(path, dev);
            if (dev) g_variant_unref(dev);
        });
    // A device BlueZ already knows is not added again during a scan and shows up only through its
    // property changes. The subscription covers all paths, so the handler has to filter them
    // itself.
    dbus::SignalSubscription changed(conn_.get(), kBluez, kProperties, "PropertiesChanged", nullptr,
        [&](const char*, const char* path, const char*, GVariant* params) {
            const char* iface = nullptr;
            GVariant* props = nullptr;
            g_variant_get(params, "(&s@a{sv}@as)", &iface, &props, nullptr);
            Variant owned(props);
            std::string_view p(path);
            if (std::string_view(iface) == kDeviceIface && p.rfind(prefix, 0) == 0 &&
                p.find('/', prefix.size()) == std::string_view::npos)
                report(path, props);
        });

    Status result;
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    auto f = dbus::call(conn_.get(), kBluez, path_.c_str(), kAdapterIface, "SetDiscoveryFilter",
                        g_variant_new("(a{sv})", &filter), "()", kCallTimeoutMs);
    // Stays false if the filter or the start fails; then there is nothing to wait for or to stop,
    // and only the cleanup at the end runs.
    bool discovering = false;
    if (!f) {
        result = fail(from_bus(f.error(), "SetDiscoveryFilter"));
    } else {
        auto s = dbus::call(conn_.get(), kBluez, path_.c_str(), kAdapterIface, "StartDiscovery",
                            nullptr, "()", kCallTimeoutMs);
        if (!s) result = fail(from_bus(s.error(), "StartDiscovery"));
        discovering = bool(s);
    }
    if (discovering) {
        // A millisecond timeout: a seconds timeout is grouped with others on whole-second ticks and
        // can end a one-second scan almost at once.
        GSource* timeout = g_timeout_source_new(guint(std::max(seconds, 0)) * 1000u);
        g_source_set_callback(timeout, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop.get(), nullptr);
        // The source must be attached to the private context, as this loop runs no other.
        g_source_attach(timeout, ctx.get());
        bool run = false;
        {
            std::lock_guard l(mu_);
            // A stop requested while discovery was being set up skips the loop altogether.
            run = !stop_;
            scan_loop_ = loop.get();
        }
        if (run) g_main_loop_run(loop.get());
        {
            std::lock_guard l(mu_);
            // Cleared under the lock before the loop is freed, so scan_disable cannot reach a loop
            // that no longer exists.
            scan_loop_ = nullptr;
        }
        g_source_destroy(timeout);
        g_source_unref(timeout);
        auto stop = dbus::call(conn_.get(), kBluez, path_.c_str(), kAdapterIface, "StopDiscovery",
                               nullptr, "()", kCallTimeoutMs);
        // A failed stop is only logged: the scan has run and its devices are already reported.
        if (!stop) g_debug("StopDiscovery failed: %s", stop.error().message().c_str());
    }
    {
        std::lock_guard l(mu_);
        // Reset at the end and not at the start, where it would wipe out a stop that came in
        // early.
        stop_ = false;
    }
    // Drop the subscriptions while their context is still this thread's default.
    added = dbus::SignalSubscription();
    changed = dbus::SignalSubscription();
    // Dropping a subscription can leave its cleanup queued on this context. The loop runs what is
    // pending without waiting, before the context is given up.
    while (g_main_context_iteration(ctx.get(), FALSE)) {}
    g_main_context_pop_thread_default(ctx.get());
    return result;
}

// --- Connection ---

Result<std::unique_ptr<Connection>> Connection::connect(Adapter& adapter, const std::string& address,
                                                        int timeout_ms)
{
    std::string path = adapter.path() + "/" + device_element(address);
    // An empty address needs its own test, because "dev_" alone would still make a valid path.
    if (address.empty() || !g_variant_is_object_path(path.c_str())) return fail(error(kInvalidParameter));
    std::unique_ptr<Connection> c(new Connection());
    c->conn_.reset(G_DBUS_CONNECTION(g_object_ref(adapter.connection())));
    c->address_ = address;
    c->path_ = path;
    Connection* self = c.get();
    // Subscribed before Connect, so that changes during connection setup are seen. The raw pointer
    // stays good when the unique_ptr moves, because the object itself does not, and sub_ belongs
    // to that object.
    c->sub_ = dbus::SignalSubscription(c->conn_.get(), kBluez, kProperties, "PropertiesChanged", nullptr,
        [self](const char*, const char* p, const char*, GVariant* params) { self->on_properties(p, params); });
    auto r = dbus::call(c->conn_.get(), kBluez, path.c_str(), kDeviceIface, "Connect", nullptr, "()", timeout_ms);
    if (!r) return fail(from_bus(r.error(), "Connect"));
    c->connected_ = true;
    // BlueZ announces the GATT objects before it sets ServicesResolved.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Polls the property, since no main loop runs here that could deliver its change signal.
        // The deadline is tested after the read, so even a timeout of 0 gets one look.
        auto v = dbus::get_property(c->conn_.get(), kBluez, path.c_str(), kDeviceIface, "ServicesResolved", kCallTimeoutMs);
        if (!v) return fail(from_bus(v.error(), "ServicesResolved"));
        if (v->is_of_type("b") && g_variant_get_boolean(v->get())) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)c->disconnect();
            return fail(error(kDeviceError));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return c;
}

// Sends no Disconnect to BlueZ; a caller who wants the link closed has to call disconnect() first.
Connection::~Connection() = default;

// Handles two kinds of signal: a change of the device itself, which may mean a lost link, and
// changes of characteristics below it, which carry notification values.
void Connection::on_properties(const char* path, GVariant* params)
{
    const char* iface = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv}@as)", &iface, &props, nullptr);
    Variant owned(props);
    std::string_view i(iface);
    if (i == kDeviceIface && path_ == path) {
        gboolean connected = TRUE;
        // Testing connected_ as well gives one report per connection, and none after disconnect()
        // has cleared it.
        if (g_variant_lookup(props, "Connected", "b", &connected) && !connected && connected_) {
            connected_ = false;
            if (on_disconnect_) {
                auto fn = on_disconnect_; // the callback may destroy this connection
                fn();
            }
        }
        return;
    }
    if (i == kCharIface && std::string_view(path).rfind(path_ + "/", 0) == 0) {
        gboolean notifying = FALSE;
        // foreign_ follows what BlueZ says about each characteristic, so values are also delivered
        // for one that another client has subscribed to.
        if (g_variant_lookup(props, "Notifying", "b", &notifying)) {
            if (notifying) foreign_.insert(path);
            else foreign_.erase(path);
        }
    }
    if (i == kCharIface && (notifying_.count(path) || foreign_.count(path)) && on_notify_) {
        (void)load_services();
        // A change without "Value", such as one of "Notifying" alone, is no notification and ends
        // here.
        GVariant* value = g_variant_lookup_value(props, "Value", G_VARIANT_TYPE("ay"));
        if (!value) return;
        Variant v(value);
        gsize n = 0;
        const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
        // Found by searching chars_ backwards, from path to UUID. It stays empty if the path is
        // not listed there, for instance for a second characteristic with the same UUID.
        std::string uuid;
        for (const auto& [u, p] : chars_)
            if (p == path) uuid = uuid_to_string(u);
        // Called through a copy, because the callback may call disconnect(), which clears
        // on_notify_ while it is still running.
        auto fn = on_notify_;
        fn(uuid, std::vector<uint8_t>(data, data + n));
    }
}

// Fills services_ and chars_ once per connection. If the object list cannot be fetched, nothing
// has been stored and loaded_ stays false, so the next call tries again.
Status Connection::load_services()
{
    if (loaded_) return {};
    auto objects = managed_objects(conn_.get());
    if (!objects) return fail(objects.error());
    GVariantIter it;
    const char* path = nullptr;
    GVariant* ifaces = nullptr;
    std::string prefix = path_ + "/";
    std::set<std::string> primary;
    // Collected first and filtered after the loop, because a characteristic may be listed before
    // the service it belongs to.
    std::vector<std::pair<std::string, std::string>> chars; // uuid, path; service path kept below
    std::map<std::string, std::string> char_service;
    g_variant_iter_init(&it, objects->get());
    while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
        Variant owned(ifaces);
        if (std::string_view(path).rfind(prefix, 0) != 0) continue;
        if (GVariant* s = g_variant_lookup_value(ifaces, kServiceIface, G_VARIANT_TYPE("a{sv}"))) {
            Variant sv(s);
            gboolean is_primary = FALSE;
            g_variant_lookup(s, "Primary", "b", &is_primary);
            if (is_primary) {
                primary.insert(path);
                // Kept in short form and in BlueZ's order; two primary services with the same UUID
                // give two entries.
                services_.push_back(uuid_to_string(string_prop(s, "UUID")));
            }
        }
        if (GVariant* c = g_variant_lookup_value(ifaces, kCharIface, G_VARIANT_TYPE("a{sv}"))) {
            Variant cv(c);
            const char* service = nullptr;
            std::string svc = g_variant_lookup(c, "Service", "&o", &service) ? service : "";
            auto uuid = uuid_from_string(string_prop(c, "UUID"));
            // A characteristic whose UUID does not parse is left out, since it could not be looked
            // up.
            if (uuid) char_service[path] = svc, chars.emplace_back(*uuid, path);
        }
    }
    // Only characteristics of primary services count, and the first path for a UUID wins; later
    // ones cannot be reached by UUID.
    for (const auto& [uuid, p] : chars)
        if (primary.count(char_service[p]) && !chars_.count(uuid)) chars_[uuid] = p;
    loaded_ = true;
    return {};
}

// Needs a live connection even if the list is already loaded, and returns a copy of it.
Result<std::vector<std::string>> Connection::primary_services()
{
    if (!connected_) return fail(error(kNotFound));
    if (auto s = load_services(); !s) return fail(s.error());
    return services_;
}

// Converts the UUID before the lookup, so "2A19", "0x2a19" and the full form all find the same
// entry. It does not test connected_; on a lost link the bus call that follows has to fail.
Result<std::string> Connection::char_path(const std::string& uuid)
{
    auto u = uuid_from_string(uuid);
    if (!u) return fail(u.error());
    if (auto s = load_services(); !s) return fail(s.error());
    auto it = chars_.find(*u);
    if (it == chars_.end()) return fail(error(kNotFound));
    return it->second;
}

Result<std::vector<uint8_t>> Connection::read(const std::string& uuid)
{
    auto p = char_path(uuid);
    if (!p) return fail(p.error());
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    auto r = dbus::call(conn_.get(), kBluez, p->c_str(), kCharIface, "ReadValue",
                        g_variant_new("(a{sv})", &opts), "(ay)", kCallTimeoutMs);
    if (!r) return fail(from_bus(r.error(), "ReadValue"));
    Variant v = r->child(0);
    gsize n = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(v.get(), &n, 1));
    // `data` points into the reply held by `v`, so the bytes are copied out before that is
    // released.
    return std::vector<uint8_t>(data, data + n);
}

Status Connection::start_notification(const std::string& uuid)
{
    auto p = char_path(uuid);
    if (!p) return fail(p.error());
    notifying_.insert(*p); // before the call: a value may follow its reply at once
    auto r = dbus::call(conn_.get(), kBluez, p->c_str(), kCharIface, "StartNotify", nullptr, "()", kCallTimeoutMs);
    if (!r) {
        // Takes back the entry made in advance, so a failed start leaves no subscription behind.
        notifying_.erase(*p);
        return fail(from_bus(r.error(), "StartNotify"));
    }
    return {};
}

Status Connection::stop_notification(const std::string& uuid)
{
    auto p = char_path(uuid);
    if (!p) return fail(p.error());
    // Removed before the call and not restored if it fails, as the caller no longer wants the
    // values. While foreign_ still holds the path, values can keep arriving until BlueZ reports
    // "Notifying" as false.
    notifying_.erase(*p);
    auto r = dbus::call(conn_.get(), kBluez, p->c_str(), kCharIface, "StopNotify", nullptr, "()", kCallTimeoutMs);
    if (!r) return fail(from_bus(r.error(), "StopNotify"));
    return {};
}

Status Connection::disconnect()
{
    // The callbacks go first, so a disconnect the caller asked for is not reported back as a lost
    // link.
    on_disconnect_ = nullptr;
    on_notify_ = nullptr;
    notifying_.clear();
    foreign_.clear();
    // A second call, or one after the device has dropped the link, finds false here and succeeds
    // without asking BlueZ.
    bool was = std::exchange(connected_, false);
    if (!was) return {};
    auto r = dbus::call(conn_.get(), kBluez, path_.c_str(), kDeviceIface, "Disconnect", nullptr, "()", kCallTimeoutMs);
    if (!r) return fail(from_bus(r.error(), "Disconnect"));
    return {};
}

} // namespace bwc::gatt
