/*
 * Manages one BlueZ adapter for the caller: opening it with a pairing agent and a disconnection
 * watch, powering it, finding a device by name in BlueZ's cache or by scanning, and removing
 * devices. The calls share an AdapterRecord, which adapter_open fills and adapter_close consumes;
 * the signal handler and the scan worker hold raw pointers to it, so it must outlive both. A scan
 * runs on a worker thread and hands its result to a callback, while the other operations block
 * their caller. Calls BlueZ may refuse while it is not ready are repeated at one-second intervals.
 */
#include "holster/vorlick/adapter.h"

#include <glib.h>

#include <cctype>
#include <chrono>
#include <thread>

namespace bwc::vorlick {
namespace {

// Upper limit for powering on, removing a device and starting a scan. The pause falls between
// attempts and not after the last, so six attempts add at most five seconds of sleep.
constexpr int kTries = 6;

Error adapter_error(std::string message) { return Error(std::move(message), kAdapterDomain); }

// The casts matter because tolower is undefined for negative values, which a plain char above 127
// can have.
bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Blocks the thread it runs on: the caller's own for power and removal, the worker's for a scan.
void sleep_1s() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

Status agent_call(GDBusConnection* conn, const char* method, GVariant* args)
{
    auto r = dbus::call(conn, "org.bluez", "/org/bluez", "org.bluez.AgentManager1", method, args, "()",
                        kBluezTimeoutMs);
    if (!r) return fail(r.error());
    return {};
}

// Registers the agent and then makes it the default one. If the second step fails the registration
// is undone, so a failure does not leave the agent behind, and the caller gets the error of the
// second step even when the undo fails too.
Status register_agent(GDBusConnection* conn)
{
    if (auto r = agent_call(conn, "RegisterAgent", g_variant_new("(os)", kAgentPath, "NoInputNoOutput")); !r)
        return r;
    if (auto r = agent_call(conn, "RequestDefaultAgent", g_variant_new("(o)", kAgentPath)); !r) {
        if (auto u = agent_call(conn, "UnregisterAgent", g_variant_new("(o)", kAgentPath)); !u)
            g_warning("Failed to unregister agent '%s': %s", kAgentPath, u.error().message().c_str());
        return r;
    }
    g_debug("Agent '%s' successfully registered", kAgentPath);
    return {};
}

} // namespace

// The name becomes one element of an object path, which may hold only letters, digits and
// underscores. "hci0" passes; "hci-0", "hci0/dev" and the empty name do not.
bool valid_adapter_name(const std::string& name)
{
    if (name.empty()) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

bool valid_mac(const std::string& address)
{
    if (address.size() != 17) return false;
    int parts = 0;
    size_t start = 0;
    // The bound includes the end of the text so that a trailing colon yields one more, empty part.
    // "AA:BB:CC:DD:EE:F:" has 17 characters and six good parts, and is refused only because the
    // pass at start 17 finds nothing. After a regular last part, start becomes 18 and the loop
    // ends.
    while (start <= address.size()) {
        size_t end = address.find(':', start);
        if (end == std::string::npos) end = address.size();
        std::string_view part(address.data() + start, end - start);
        if (part.empty()) return false;
        unsigned value = 0;
        for (char c : part) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            value = value * 16 + unsigned(g_ascii_xdigit_value(c));
            // Checking after each digit keeps the value small, so a long run of digits cannot
            // overflow it.
            if (value > 255) return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 6;
}

// Takes the address from the last path element: "/org/bluez/hci0/dev_C0_FF_EE_00_00_01" gives
// "C0:FF:EE:00:00:01". A path whose last element does not begin with "dev_", such as a service
// below a device, gives an empty string.
std::string address_of_path(std::string_view path)
{
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.rfind("dev_", 0) != 0) return {};
    std::string out(last.substr(4));
    for (char& c : out)
        if (c == '_') c = ':';
    return out;
}

// The GATT adapter is opened first because that step checks the name and the adapter's presence,
// so a bad name fails before an agent is registered. Errors from the lower layers are rewritten
// into this module's domain and keep only their message text.
Result<std::unique_ptr<AdapterRecord>> adapter_open(GDBusConnection* conn, const std::string& name,
                                                    BluezDisconnectFn on_disconnect)
{
    if (!conn) {
        g_critical("adapter_open: no bus connection");
        return fail(adapter_error("Invalid parameter"));
    }
    auto rec = std::make_unique<AdapterRecord>();
    auto gatt = gatt::Adapter::open(conn, name);
    if (!gatt) return fail(adapter_error(strprintf("Failed to open adapter '%s': %s", name.c_str(),
                                                   gatt.error().message().c_str())));
    rec->gatt = std::move(*gatt);
    rec->conn.reset(G_DBUS_CONNECTION(g_object_ref(conn)));
    rec->path = "/org/bluez/" + name;
    rec->on_disconnect = std::move(on_disconnect);
    if (auto a = register_agent(conn); !a) return fail(adapter_error(a.error().message()));
    // Returning the unique_ptr moves ownership but not the record itself, so this pointer stays
    // valid in the handler until the record is destroyed.
    AdapterRecord* self = rec.get();
    rec->subscription = dbus::SignalSubscription(conn, "org.bluez", "org.freedesktop.DBus.Properties",
        "PropertiesChanged", nullptr, [self](const char*, const char* path, const char*, GVariant* params) {
            // device_changed: only "Connected" turning false is of interest.
            const char* iface = nullptr;
            GVariant* props = nullptr;
            // The interface name is borrowed from params, whereas the property dictionary comes as
            // a new reference that must be released, hence the owning Variant. The list of
            // invalidated properties is skipped.
            g_variant_get(params, "(&s@a{sv}@as)", &iface, &props, nullptr);
            Variant owned(props);
            if (std::string_view(iface) != "org.bluez.Device1") return;
            gboolean connected = TRUE;
            // A change that does not mention "Connected", for example one of signal strength
            // alone, is dropped here, as is a device that has just connected.
            if (!g_variant_lookup(props, "Connected", "b", &connected) || connected) return;
            std::string address = address_of_path(path);
            if (self->on_disconnect) self->on_disconnect(address);
        });
    return rec;
}

// Powering on is tried up to six times after any error, powering off once. A failed power-on
// always reports "The device was not ready", with the actual bus error going to the debug log; a
// failed power-off passes the bus error's message on.
bool adapter_power(AdapterRecord* rec, const std::string& name, bool on, Error* error)
{
    if (!rec) {
        g_critical("adapter_power: no adapter");
        return false;
    }
    std::string path = "/org/bluez/" + name;
    int tries = on ? kTries : 1;
    std::string last;
    for (int i = 1; i <= tries; ++i) {
        auto r = dbus::call(rec->conn.get(), "org.bluez", path.c_str(), "org.freedesktop.DBus.Properties", "Set",
                            g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean(on)),
                            "()", dbus::kDefaultTimeoutMs);
        if (r) return true;
        last = r.error().message();
        g_debug("Failed to power %s the adapter (attempt %d): %s", on ? "on" : "off", i, last.c_str());
        if (i < tries) sleep_1s();
    }
    if (error) *error = adapter_error(on ? std::string("The device was not ready") : last);
    return false;
}

// Returns nothing, so a failure shows only as a warning in the log. The address is checked first
// because it is turned into part of an object path.
void adapter_remove_device(AdapterRecord* rec, const std::string& name, const std::string& address)
{
    if (!rec) {
        g_critical("adapter_remove_device: no adapter");
        return;
    }
    std::string reason;
    if (!valid_mac(address)) {
        reason = strprintf("Invalid MAC address '%s'", address.c_str());
    } else {
        std::string path = "/org/bluez/" + name + "/" + gatt::device_element(address);
        for (int i = 1;; ++i) {
            auto r = dbus::call(rec->conn.get(), "org.bluez", ("/org/bluez/" + name).c_str(), "org.bluez.Adapter1",
                                "RemoveDevice", g_variant_new("(o)", path.c_str()), "()", kBluezTimeoutMs);
            if (r) return;
            // Only NotReady is worth waiting for. Any other error, such as an unknown device, ends
            // the attempts at once with its own message.
            if (!dbus::is_remote_error(r.error(), "org.bluez.Error.NotReady")) {
                reason = r.error().message();
                break;
            }
            if (i == kTries) {
                reason = "The device was not ready";
                break;
            }
            sleep_1s();
            g_debug("Try to remove '%s' again", address.c_str());
        }
    }
    g_warning("Failed to remove device with address '%s': %s", address.c_str(), reason.c_str());
}

// Reads all of BlueZ's objects in one call and copies what it finds into the record. True means
// that the query worked, not that a device matched: without a match the record's device fields,
// and so the value given through paired, stay as they were.
bool adapter_cached_devices(AdapterRecord* rec, const std::string& device_name, bool* paired, Error* error)
{
    if (!rec) {
        g_critical("adapter_cached_devices: no adapter");
        return false;
    }
    std::string wanted = kNamePrefix + device_name;
    auto r = dbus::call(rec->conn.get(), "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                        "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", dbus::kDefaultTimeoutMs);
    if (!r) {
        if (error) *error = adapter_error(r.error().message());
        return false;
    }
    Variant objects = r->child(0);
    GVariantIter it;
    const char* path = nullptr;
    GVariant* ifaces = nullptr;
    // The closing slash keeps adapters apart: without it "/org/bluez/hci1" would also match
    // devices of "/org/bluez/hci10".
    std::string device_prefix = rec->path + "/";
    g_variant_iter_init(&it, objects.get());
    while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
        // Each step of the iterator returns a new reference to the interface dictionary, which
        // this releases at the end of the pass, including on continue.
        Variant owned(ifaces);
        const char* s = nullptr;
        if (Variant a{g_variant_lookup_value(ifaces, "org.bluez.Adapter1", G_VARIANT_TYPE("a{sv}"))};
            a && rec->path == path && g_variant_lookup(a.get(), "Address", "&s", &s))
            rec->adapter_address = s;
        Variant d{g_variant_lookup_value(ifaces, "org.bluez.Device1", G_VARIANT_TYPE("a{sv}"))};
        if (!d || std::string_view(path).rfind(device_prefix, 0) != 0) continue;
        // The comparison is exact, unlike the scan's, which ignores case. The loop does not stop
        // at a match, so with several devices of that name the last one that has an address sets
        // cached_address.
        if (!g_variant_lookup(d.get(), "Name", "&s", &s) || wanted != s) continue;
        if (g_variant_lookup(d.get(), "Address", "&s", &s)) rec->cached_address = s;
        gboolean b = FALSE;
        rec->paired = g_variant_lookup(d.get(), "Paired", "b", &b) && b;
        b = FALSE;
        rec->connected = g_variant_lookup(d.get(), "Connected", "b", &b) && b;
    }
    if (paired) *paired = rec->paired;
    return true;
}

namespace {

// Carries the request to the worker and the result back. The task owns it, and the worker finishes
// writing before the completion callback reads, so no lock is needed.
struct ScanJob {
    std::string device_name;
    int discover_time;
    AdapterRecord* rec;
    ScanDoneFn done;
    Result<std::string> result = std::string();
};

} // namespace

// The done callback runs later, on the main context that was the calling thread's default when the
// task was made, so that context has to be running. With no record it is called at once, before
// this function returns.
void adapter_start_scan(const std::string& device_name, int discover_time, AdapterRecord* rec, ScanDoneFn done)
{
    if (!rec) {
        g_critical("adapter_start_scan: no adapter");
        done(fail(adapter_error("Invalid parameter")));
        return;
    }
    auto* job = new ScanJob{device_name, discover_time, rec, std::move(done)};
    GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult* res, gpointer) {
        auto* j = static_cast<ScanJob*>(g_task_get_task_data(G_TASK(res)));
        j->done(std::move(j->result));
    }, nullptr);
    g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<ScanJob*>(p); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        // search: the scan body, on a worker thread.
        auto* j = static_cast<ScanJob*>(data);
        std::string wanted = kNamePrefix + j->device_name;
        j->rec->discovered_address.clear();
        std::string last;
        bool scanned = false;
        // Only a scan that fails is repeated; one that ran and saw nothing counts as done.
        for (int i = 1; i <= kTries && !scanned; ++i) {
            auto r = j->rec->gatt->scan_enable([&](const std::string& address, const std::string& name) {
                // discover_device
                if (!j->rec->discovered_address.empty() || !ascii_iequal(name, wanted)) return;
                j->rec->discovered_address = address;
                g_debug("Found our device '%s' - '%s'", name.c_str(), address.c_str());
                // Ends the scan early instead of waiting out discover_time; stopping from inside
                // the callback is allowed.
                adapter_scan_stop(j->rec);
            }, j->discover_time);
            scanned = bool(r);
            if (!r) {
                last = r.error().message();
                g_debug("Failed to start scan (attempt %d): %s", i, last.c_str());
                if (i < kTries) sleep_1s();
            }
        }
        if (!scanned)
            j->result = fail(adapter_error(strprintf("Failed to start scan: %s", last.c_str())));
        else if (j->rec->discovered_address.empty())
            j->result = fail(adapter_error(strprintf("Failed to find device '%s******'", kNamePrefix)));
        else
            j->result = j->rec->discovered_address;
        g_task_return_boolean(t, TRUE);
    });
    // The running task holds its own reference, so the creator's can be dropped right away; the
    // job is freed along with the task.
    g_object_unref(task);
}

void adapter_scan_stop(AdapterRecord* rec)
{
    if (!rec || !rec->gatt) {
        g_critical("adapter_scan_stop: no adapter");
        return;
    }
    rec->gatt->scan_disable();
}

// Takes the record over and destroys it on return. The subscription goes first because its handler
// uses the record, and the agent is unregistered while the record still holds the connection. No
// scan may be running at this point, since its worker uses the record as well.
void adapter_close(std::unique_ptr<AdapterRecord> rec)
{
    if (!rec) return;
    rec->subscription = dbus::SignalSubscription();
    if (auto u = agent_call(rec->conn.get(), "UnregisterAgent", g_variant_new("(o)", kAgentPath)); !u)
        g_warning("Failed to unregister agent '%s': %s", kAgentPath, u.error().message().c_str());
}

} // namespace bwc::vorlick
