/*
 * Runs a python-dbusmock process that takes the name org.bluez on the system bus, and controls it
 * over D-Bus through the interface org.bluez.Mock. start() has to succeed first: it launches the
 * process, waits for the name and opens the connection that mock() uses. The methods that change
 * the fake pack their arguments into a variant, send it through mock() and hand a failure back to
 * the caller. calls() and count() query what the fake has recorded, while device_path() and
 * sensor_layout() compute their results without contacting it.
 */
#include "sim/bluez/fake_bluez.h"

#include "base/dbus.h"

namespace bwc::sim {

Result<std::unique_ptr<FakeBluez>> FakeBluez::start(harness::Millis timeout)
{
    std::unique_ptr<FakeBluez> f(new FakeBluez());
    // Another python3 may come first on PATH; the Debian one has python3-dbusmock.
    auto p = harness::Process::start({.argv = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                                               BWC_FAKE_BLUEZ_TEMPLATE},
                                      .name = "fake-bluez", .echo = false});
    if (!p) return fail(p.error());
    f->process_ = std::move(*p);
    // A started process does not own the bus name yet, and calls sent before it does would find no
    // BlueZ. On a timeout the end of the process's output goes into the error.
    if (auto w = harness::wait_for_bus_name("org.bluez", timeout); !w)
        return fail(Error::wrap(w.error(), "fake BlueZ did not start: " + f->process_->tail()));
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    f->bus_ = std::move(*bus);
    return f;
}

// `reply` is the type of the whole reply tuple: "(s)" for one string, "()" for no result. Callers
// unpack the values with child().
Result<Variant> FakeBluez::mock(const char* method, GVariant* args, const char* reply)
{
    return dbus::call(bus_.get(), "org.bluez", "/", "org.bluez.Mock", method, args, reply, 5000);
}

Result<std::string> FakeBluez::add_adapter(const std::string& name, const std::string& address)
{
    auto r = mock("AddLeAdapter", g_variant_new("(ss)", name.c_str(), address.c_str()), "(s)");
    if (!r) return fail(r.error());
    // The text belongs to the reply variant, so it is copied before `r` goes away.
    return std::string(g_variant_get_string(r->child(0).get(), nullptr));
}

Result<std::string> FakeBluez::add_device(const std::string& adapter, const std::string& address,
                                          const std::string& name, bool paired)
{
    auto r = mock("AddSensor", g_variant_new("(sssb)", adapter.c_str(), address.c_str(), name.c_str(), paired), "(s)");
    if (!r) return fail(r.error());
    return std::string(g_variant_get_string(r->child(0).get(), nullptr));
}

Status FakeBluez::set_layout(const std::string& path, const std::vector<Service>& services)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sa(say))"));
    for (const auto& s : services) {
        GVariantBuilder cb;
        // A new inner builder for each service. Adding it to the outer one with "a(say)" in the
        // format consumes it, so it needs neither an end nor a clear; `b` is consumed the same way
        // when the arguments are built.
        g_variant_builder_init(&cb, G_VARIANT_TYPE("a(say)"));
        for (const auto& c : s.chars)
            g_variant_builder_add(&cb, "(s@ay)", c.uuid.c_str(),
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, c.value.data(), c.value.size(), 1));
        g_variant_builder_add(&b, "(sa(say))", s.uuid.c_str(), &cb);
    }
    auto r = mock("SetLayout", g_variant_new("(sa(sa(say)))", path.c_str(), &b), "()");
    if (!r) return fail(r.error());
    return {};
}

Status FakeBluez::set_resolve_delay(const std::string& path, unsigned ms)
{
    auto r = mock("SetResolveDelay", g_variant_new("(su)", path.c_str(), ms), "()");
    if (!r) return ::bwc::fail(r.error());
    return {};
}

Status FakeBluez::advertise(const std::string& adapter, const std::string& address, const std::string& name)
{
    auto r = mock("Advertise", g_variant_new("(sss)", adapter.c_str(), address.c_str(), name.c_str()), "()");
    if (!r) return fail(r.error());
    return {};
}

Status FakeBluez::fail_next(const std::string& what, unsigned count, const std::string& error_name)
{
    auto r = mock("Fail", g_variant_new("(sus)", what.c_str(), count, error_name.c_str()), "()");
    if (!r) return ::bwc::fail(r.error());
    return {};
}

Status FakeBluez::notify(const std::string& path, const std::string& uuid, const std::vector<uint8_t>& value)
{
    // "@ay" takes a finished variant, whereas plain "ay" would expect a builder. The bytes are
    // copied, and an empty vector gives an empty array.
    auto r = mock("Notify", g_variant_new("(ss@ay)", path.c_str(), uuid.c_str(),
                                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1)),
                  "()");
    if (!r) return ::bwc::fail(r.error());
    return {};
}

Status FakeBluez::start_foreign_notify(const std::string& path, const std::string& uuid)
{
    auto r = mock("StartForeignNotify", g_variant_new("(ss)", path.c_str(), uuid.c_str()), "()");
    if (!r) return ::bwc::fail(r.error());
    return {};
}

Status FakeBluez::drop_connection(const std::string& path)
{
    auto r = mock("DropConnection", g_variant_new("(s)", path.c_str()), "()");
    if (!r) return ::bwc::fail(r.error());
    return {};
}

// A failed query gives an empty list, the same result as when nothing was recorded.
std::vector<std::string> FakeBluez::calls()
{
    std::vector<std::string> out;
    auto r = mock("Calls", nullptr, "(as)");
    if (!r) return out;
    GVariantIter it;
    const char* s = nullptr;
    // Keeps the list alive during the loop, since "&s" only lends pointers into it.
    Variant list = r->child(0);
    g_variant_iter_init(&it, list.get());
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
}

int FakeBluez::count(const std::string& prefix)
{
    int n = 0;
    // rfind(prefix, 0) == 0 holds only for a match at the start and adds 1 or 0. Each count()
    // fetches the list anew.
    for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
}

std::string FakeBluez::device_path(const std::string& adapter, const std::string& address)
{
    std::string p = "/org/bluez/" + adapter + "/dev_";
    // Colons become underscores and letters keep their case: "hci0" with "AA:BB:CC:DD:EE:FF" gives
    // "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
    for (char c : address) p += c == ':' ? '_' : c;
    return p;
}

// `battery` is stored as the single byte of its characteristic, without a range check. One device
// information entry is deliberately zero bytes long, so clients also meet an empty value.
std::vector<Service> FakeBluez::sensor_layout(uint8_t battery)
{
    return {
        {kHolsterService, {{kHolsterState, {0}}}},
        {kBatteryService, {{kBatteryLevel, {battery}}}},
        {kDeviceInfoService,
         {{"00002a29-0000-1000-8000-00805f9b34fb", {'N', 'o', 'r', 'v'}},
          {"00002a24-0000-1000-8000-00805f9b34fb", {'H', '1'}},
          {"00002a27-0000-1000-8000-00805f9b34fb", {}},
          {"00002a26-0000-1000-8000-00805f9b34fb", {'1', '.', '2'}}}},
    };
}

} // namespace bwc::sim
