/*
 * Keeps the simulated platform's state as a table of typed values, exports D-Bus objects that read
 * and change it, and logs the calls they receive. Handlers registered through Sim::on_method run
 * behind a wrapper that logs the call and applies the oldest injection queued for that method. A
 * write through set() wakes the watches of its key, which is how serve_property announces changes.
 * The control object gives clients access to the same table, log and injections. start_control
 * belongs after the export_object calls, because owning the control name signals that the rest is
 * up.
 */
#include "sim/platform/sim.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace bwc::sim {

namespace {

// The signatures here have to agree with the g_variant_get and g_variant_new formats in
// control_call and with those in the Control client. A new method also needs its name in the list
// in start_control, or no handler is attached to it.
const char* kControlXml = R"xml(<node>
  <interface name="com.norv.sim.Platform1">
    <method name="SetValue">
      <arg name="key" type="s" direction="in"/><arg name="value" type="v" direction="in"/>
    </method>
    <method name="GetValue">
      <arg name="key" type="s" direction="in"/><arg name="value" type="v" direction="out"/>
    </method>
    <method name="RemoveValue">
      <arg name="key" type="s" direction="in"/><arg name="removed" type="b" direction="out"/>
    </method>
    <method name="ListValues"><arg name="values" type="a{sv}" direction="out"/></method>
    <method name="InjectError">
      <arg name="interface" type="s" direction="in"/><arg name="method" type="s" direction="in"/>
      <arg name="error_name" type="s" direction="in"/><arg name="message" type="s" direction="in"/>
      <arg name="count" type="u" direction="in"/>
    </method>
    <method name="InjectDelay">
      <arg name="interface" type="s" direction="in"/><arg name="method" type="s" direction="in"/>
      <arg name="delay_ms" type="u" direction="in"/><arg name="count" type="u" direction="in"/>
    </method>
    <method name="ClearInjections"/>
    <method name="GetCalls">
      <arg name="interface" type="s" direction="in"/><arg name="method" type="s" direction="in"/>
      <arg name="calls" type="a(xsssv)" direction="out"/>
    </method>
    <method name="ClearCalls"/>
    <method name="EmitSignal">
      <arg name="path" type="s" direction="in"/><arg name="interface" type="s" direction="in"/>
      <arg name="signal" type="s" direction="in"/><arg name="args" type="v" direction="in"/>
    </method>
    <method name="ListServices"><arg name="services" type="a(ss)" direction="out"/></method>
  </interface>
</node>)xml";

// A call held back by an injected delay.
struct Delayed {
    // The wrapped handler from on_method, which may answer an injected error instead of running
    // the real one.
    Sim::Handler handler;
    // Owned until the timer fires, then handed to the handler and set to null.
    GDBusMethodInvocation* inv;
    Variant params;
    // Points into the Sim that scheduled the call, so the timer must be gone before that Sim is.
    std::vector<guint>* pending;
    guint id = 0;
};

} // namespace

// The list is built on first use, so it can be filled even while static objects of other source
// files are being initialised.
std::vector<Service>& services()
{
    static std::vector<Service> list;
    return list;
}

// Answering consumes the invocation, so a handler must return right after this without touching
// `inv` again.
void return_invalid_args(GDBusMethodInvocation* inv, const std::string& message)
{
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                               message.c_str());
}

// The result is floating: the container or Variant that takes it becomes its owner. An empty
// vector gives an empty "as".
GVariant* strv_variant(const std::vector<std::string>& v)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

// Null and values of another type give an empty list, so callers can pass the result of a failed
// lookup straight in.
std::vector<std::string> strv_from(GVariant* as)
{
    std::vector<std::string> out;
    if (!as || !g_variant_is_of_type(as, G_VARIANT_TYPE("as"))) return out;
    GVariantIter it;
    g_variant_iter_init(&it, as);
    const char* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
}

Sim::Sim(GObjectPtr<GDBusConnection> bus) : bus_(std::move(bus)) {}

Sim::~Sim()
{
    // Removing a source runs its destroy callback, which erases the id from `pending_delays_`. The
    // loop therefore walks a copy. This comes first because the delayed calls refer to handlers
    // and to that list.
    for (guint id : std::vector<guint>(pending_delays_)) g_source_remove(id);
    objects_.clear();
}

// Several objects can share a bus name, which is requested for the first of them only. The object
// is exported before the name is taken, so a client that waits for the name finds the object in
// place. If the request fails, the new object is dropped. The returned pointer stays owned by
// `objects_`.
Result<dbus::ExportedObject*> Sim::export_object(const char* bus_name, const char* path,
                                                 const char* xml, const char* iface)
{
    auto obj = dbus::ExportedObject::create(bus_.get(), path, xml, iface);
    if (!obj) return fail(Error::wrapf(std::move(obj.error()), "cannot export %s", iface));
    if (std::find(owned_.begin(), owned_.end(), bus_name) == owned_.end()) {
        if (auto r = dbus::request_name(bus_.get(), bus_name); !r) return fail(r.error());
        owned_.emplace_back(bus_name);
    }
    objects_.push_back(std::move(*obj));
    return objects_.back().get();
}

// Exports without taking a bus name, which lets start_control request its name after the handlers
// are attached.
Result<dbus::ExportedObject*> Sim::export_control(const char* path, const char* xml,
                                                  const char* iface)
{
    auto obj = dbus::ExportedObject::create(bus_.get(), path, xml, iface);
    if (!obj) return fail(Error::wrapf(std::move(obj.error()), "cannot export %s", iface));
    objects_.push_back(std::move(*obj));
    return objects_.back().get();
}

// A null `sender` is stored as an empty string and a null `args` as "()", so readers of the log
// need no null checks.
void Sim::record(const char* sender, const std::string& iface, const std::string& method,
                 GVariant* args)
{
    // At the limit the oldest record makes room, so the log holds the latest kMaxCallLog calls.
    if (calls_.size() >= kMaxCallLog) calls_.pop_front();
    // A floating value (made for the record) is sunk; a borrowed one gets a reference of its own.
    Variant kept = !args                        ? Variant(g_variant_new("()"))
                   : g_variant_is_floating(args) ? Variant(args)
                                                 : Variant::borrow(args);
    calls_.push_back(CallRecord{g_get_real_time(), sender ? sender : "", iface, method,
                                std::move(kept)});
    if (verbose_) {
        const CallRecord& c = calls_.back();
        std::printf("sim-platform: %s.%s%s from %s\n", c.interface_name.c_str(), c.method.c_str(),
                    c.args.print().c_str(), c.sender.empty() ? "?" : c.sender.c_str());
        // Stdout is block-buffered when it goes to a pipe, so without the flush a reader would see
        // the lines late.
        std::fflush(stdout);
    }
}

// Copies the injection at the head of the method's queue to `out` and uses up one of its turns.
// False means that the call should be handled normally.
bool Sim::take_injection(const std::string& iface, const std::string& method, Injection* out)
{
    auto it = injections_.find({iface, method});
    if (it == injections_.end() || it->second.empty()) return false;
    Injection& front = it->second.front();
    *out = front;
    // With a count of 2, the first call leaves 1 and the second reaches 0 and removes the entry.
    // An entry that starts at 0 is never counted down, so it stays at the head and keeps later
    // entries waiting until the injections are cleared.
    if (front.remaining > 0 && --front.remaining == 0) it->second.pop_front();
    return true;
}

// Injections for one method queue up. An error with count 2 followed by a delay with count 1 fails
// two calls and then slows the third.
void Sim::inject(const std::string& iface, const std::string& method, Injection inj)
{
    injections_[{iface, method}].push_back(std::move(inj));
}

void Sim::on_method(dbus::ExportedObject* obj, const std::string& method, Handler h)
{
    std::string iface = obj->interface_name();
    obj->on_method(method, [this, iface, method, h](GDBusMethodInvocation* inv, GVariant* params) {
        // Logging comes before the injection, so calls that are failed or delayed on purpose show
        // up in GetCalls too, with their arrival time.
        record(g_dbus_method_invocation_get_sender(inv), iface, method, params);
        Injection inj;
        if (!take_injection(iface, method, &inj)) {
            h(inv, params);
            return;
        }
        // An injected error replaces the handler, so the call has no effect on the simulated
        // state. With an empty error name the real handler runs. Both the immediate and the
        // delayed path use this lambda, so an injection with a delay and an error name waits first
        // and then fails.
        auto run = [h, inj](GDBusMethodInvocation* i, GVariant* p) {
            if (!inj.error_name.empty()) {
                g_dbus_method_invocation_return_dbus_error(
                    i, inj.error_name.c_str(),
                    inj.message.empty() ? "injected failure" : inj.message.c_str());
                return;
            }
            h(i, p);
        };
        if (inj.delay_ms == 0) {
            run(inv, params);
            return;
        }
        // The parameters get a reference of their own because they are needed after this callback
        // has returned.
        auto* d = new Delayed{run, inv, Variant::borrow(params), &pending_delays_};
        d->id = g_timeout_add_full(
            G_PRIORITY_DEFAULT, inj.delay_ms,
            [](gpointer p) -> gboolean {
                auto* dd = static_cast<Delayed*>(p);
                // The handler's answer consumes the invocation. Taking it out of the record first
                // keeps the destroy callback, which also runs after a normal timeout, from
                // releasing it again.
                GDBusMethodInvocation* i = std::exchange(dd->inv, nullptr);
                dd->handler(i, dd->params.get());
                return G_SOURCE_REMOVE;
            },
            d,
            [](gpointer p) {
                auto* dd = static_cast<Delayed*>(p);
                std::erase(*dd->pending, dd->id);
                // A delayed call dropped at shutdown still owns its invocation.
                if (dd->inv) g_object_unref(dd->inv);
                delete dd;
            });
        pending_delays_.push_back(d->id);
    });
}

// Property reads are logged as a Properties.Get call with the interface and property as arguments.
// The getter is not told who asked, so the sender stays empty. Injections are not looked up for
// reads.
void Sim::on_get(dbus::ExportedObject* obj, const std::string& prop, Getter g)
{
    std::string iface = obj->interface_name();
    obj->on_get(prop, [this, iface, prop, g](GError** error) -> GVariant* {
        record(nullptr, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", iface.c_str(), prop.c_str()));
        return g(error);
    });
}

// Ties a D-Bus property to a key of the value table: reads fetch the current value, and a change
// of the key is broadcast as PropertiesChanged. Both callbacks hold on to this Sim, and the watch
// also keeps `obj` as a plain pointer, so the object has to stay exported as long as the watch can
// fire.
void Sim::serve_property(dbus::ExportedObject* obj, const std::string& prop, const std::string& key)
{
    on_get(obj, prop, [this, key](GError** error) -> GVariant* {
        // Reads go to the table each time, so a key that was removed makes the read fail instead
        // of returning its last value.
        Variant v = get(key);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no value %s", key.c_str());
        return v.ref();
    });
    // The value last announced; the first change is compared with the value at registration.
    auto announced = std::make_shared<Variant>(get(key));
    // Setting an equal value sends no signal. Neither does a removal, which leaves `announced` as
    // it was: after "a" is removed, setting "a" again is silent, while "b" is announced.
    watch(key, [this, obj, prop, key, announced](const std::string&) {
        Variant now = get(key);
        if (!now || (*announced && g_variant_equal(announced->get(), now.get()))) return;
        *announced = now;
        (void)emit_properties_changed(obj, {{prop, now}});
    });
}

// A client's write goes through set(), the same path as SetValue, so it triggers the watch that
// serve_property installed and the change is announced from there.
void Sim::serve_writable_property(dbus::ExportedObject* obj, const std::string& prop, const std::string& key)
{
    serve_property(obj, prop, key);
    std::string iface = obj->interface_name();
    obj->on_set(prop, [this, iface, prop, key](GVariant* value, GError** error) {
        // Logged before the value is checked, so refused writes are in the log as well.
        record(nullptr, "org.freedesktop.DBus.Properties", "Set",
               g_variant_new("(ssv)", iface.c_str(), prop.c_str(), value));
        // The value belongs to the caller, so the table takes a reference of its own. A value of
        // the wrong type is answered with InvalidArgs.
        if (auto st = set(key, Variant::borrow(value)); !st) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s", st.error().message().c_str());
            return false;
        }
        return true;
    });
}

Status emit_properties_changed(dbus::ExportedObject* obj,
                               const std::vector<std::pair<std::string, Variant>>& changed)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : changed) g_variant_builder_add(&b, "{sv}", name.c_str(), value.get());
    GErrorSlot err;
    // The null destination makes this a broadcast. The null for the "as" stands for an empty list
    // of invalidated properties, since the new values are sent along.
    if (!g_dbus_connection_emit_signal(obj->connection(), nullptr, obj->path().c_str(),
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       g_variant_new("(sa{sv}as)", obj->interface_name().c_str(), &b,
                                                     nullptr),
                                       err.out()))
        return failf("cannot emit PropertiesChanged: %s", err.message());
    return {};
}

// Stores the value without running watches or comparing types, unlike set(), so it suits initial
// values.
void Sim::define(const std::string& key, Variant value) { values_[key] = std::move(value); }

// The first definition wins, so services that share a key can each supply a default without
// overwriting a value already there.
void Sim::define_shared(const std::string& key, Variant value)
{
    if (!values_.count(key)) define(key, std::move(value));
}

// Builds a handler for methods that take one string and store it under `key`. `what` names the
// argument in the error for an empty string. The handler keeps a reference to `sim`, which must
// outlive it.
Sim::Handler string_setter(Sim& sim, const std::string& key, const std::string& what)
{
    return [&sim, key, what](GDBusMethodInvocation* inv, GVariant* p) {
        const char* text = nullptr;
        g_variant_get(p, "(&s)", &text);
        if (!*text) return return_invalid_args(inv, "empty " + what);
        (void)sim.set(key, Variant(g_variant_new_string(text)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    };
}

// An unknown key gives a null Variant, which callers have to test for.
Variant Sim::get(const std::string& key) const
{
    auto it = values_.find(key);
    return it == values_.end() ? Variant() : it->second;
}

// A missing key, a value of another type and an empty string all give "".
std::string Sim::get_string(const std::string& key) const
{
    Variant v = get(key);
    return v.is_of_type("s") ? g_variant_get_string(v.get(), nullptr) : "";
}

std::vector<std::string> Sim::get_strv(const std::string& key) const
{
    return strv_from(get(key).get());
}

// Changes a value and then runs the watches of its key. A key that has a value keeps its type: one
// that holds "s" refuses a "b" and stays unchanged. A new key accepts any type, as does one that
// was removed before.
Status Sim::set(const std::string& key, Variant value)
{
    if (!value) return failf("no value for %s", key.c_str());
    auto it = values_.find(key);
    if (it != values_.end() &&
        !g_variant_type_equal(g_variant_get_type(it->second.get()),
                              g_variant_get_type(value.get())))
        return failf("%s holds type %s, not %s", key.c_str(),
                     g_variant_get_type_string(it->second.get()),
                     g_variant_get_type_string(value.get()));
    values_[key] = std::move(value);
    auto [first, last] = watches_.equal_range(key);
    // Watches run after the new value is stored, so get() inside a watch sees it. They run for an
    // equal value too, and a watch that cares has to compare for itself.
    for (auto w = first; w != last; ++w) w->second(key);
    return {};
}

// Watches run here as well, with the key already gone, so a watch must cope with get() returning
// null.
bool Sim::remove(const std::string& key)
{
    if (values_.erase(key) == 0) return false;
    auto [first, last] = watches_.equal_range(key);
    for (auto w = first; w != last; ++w) w->second(key);
    return true;
}

// The keys are sorted, so those with the prefix form one run: it begins at the lower bound and
// ends at the first key that doesn't match. An empty prefix gives all keys.
std::vector<std::string> Sim::keys_with_prefix(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        out.push_back(it->first);
    }
    return out;
}

void Sim::watch(const std::string& key, Watch w) { watches_.emplace(key, std::move(w)); }

Status Sim::start_control()
{
    auto obj = export_control(kControlPath, kControlXml, kControlInterface);
    if (!obj) return fail(obj.error());
    // The handlers are attached to the object directly and not through Sim::on_method. Control
    // calls thus stay out of the log they query and cannot be hit by an injection.
    for (const char* m : {"SetValue", "GetValue", "RemoveValue", "ListValues", "InjectError",
                          "InjectDelay", "ClearInjections", "GetCalls", "ClearCalls", "EmitSignal",
                          "ListServices"}) {
        std::string name = m;
        (*obj)->on_method(name, [this, name](GDBusMethodInvocation* inv, GVariant* params) {
            control_call(name, inv, params);
        });
    }
    // The control name is taken last: once it has an owner, every platform name has one too.
    if (auto r = dbus::request_name(bus_.get(), kControlName); !r) return fail(r.error());
    return {};
}

// Dispatches on the method name and answers the invocation once on each path through a branch. The
// "&s" strings borrow from `params` and are valid only while it lives, whereas a "v" yields a new
// reference that a Variant has to take over.
void Sim::control_call(const std::string& method, GDBusMethodInvocation* inv, GVariant* params)
{
    if (method == "SetValue") {
        const char* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(params, "(&sv)", &key, &value);
        auto r = set(key, Variant(value));
        if (!r) return return_invalid_args(inv, r.error().message());
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (method == "GetValue") {
        const char* key = nullptr;
        g_variant_get(params, "(&s)", &key);
        Variant v = get(key);
        if (!v) return return_invalid_args(inv, strprintf("no value %s", key));
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v.get()));
    } else if (method == "RemoveValue") {
        const char* key = nullptr;
        g_variant_get(params, "(&s)", &key);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", remove(key)));
    } else if (method == "ListValues") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [k, v] : values_) g_variant_builder_add(&b, "{sv}", k.c_str(), v.get());
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &b));
    } else if (method == "InjectError") {
        const char *iface = nullptr, *m = nullptr, *name = nullptr, *msg = nullptr;
        guint count = 0;
        g_variant_get(params, "(&s&s&s&su)", &iface, &m, &name, &msg, &count);
        // Checked before queuing, so a bad name fails the InjectError call itself and not some
        // later call of the target method.
        if (!g_dbus_is_error_name(name))
            return return_invalid_args(inv, strprintf("not a D-Bus error name: %s", name));
        inject(iface, m, Injection{name, msg, 0, count});
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (method == "InjectDelay") {
        const char *iface = nullptr, *m = nullptr;
        guint delay = 0, count = 0;
        g_variant_get(params, "(&s&suu)", &iface, &m, &delay, &count);
        // The empty error name marks a pure delay: the target's handler still runs afterwards.
        inject(iface, m, Injection{"", "", delay, count});
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (method == "ClearInjections") {
        clear_injections();
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (method == "GetCalls") {
        const char *iface = nullptr, *m = nullptr;
        g_variant_get(params, "(&s&s)", &iface, &m);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(xsssv)"));
        for (const auto& c : calls_) {
            // An empty filter matches everything, and the two filters combine: an interface with
            // an empty method gives all calls of that interface.
            if (*iface && c.interface_name != iface) continue;
            if (*m && c.method != m) continue;
            // D-Bus has no empty structure: a call without arguments travels as an empty array.
            GVariant* args = c.args.get();
            if (g_variant_is_container(args) && g_variant_n_children(args) == 0 &&
                g_variant_is_of_type(args, G_VARIANT_TYPE_TUPLE))
                args = g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
            g_variant_builder_add(&b, "(xsssv)", c.time_us, c.sender.c_str(),
                                  c.interface_name.c_str(), c.method.c_str(), args);
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(xsssv))", &b));
    } else if (method == "ClearCalls") {
        clear_calls();
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (method == "EmitSignal") {
        const char *path = nullptr, *iface = nullptr, *signal = nullptr;
        GVariant* args = nullptr;
        g_variant_get(params, "(&s&s&sv)", &path, &iface, &signal, &args);
        Variant a(args);
        // D-Bus has no empty tuple: an empty "av" stands for a signal without arguments.
        if (a.is_of_type("av") && g_variant_n_children(a.get()) == 0)
            a = Variant(g_variant_ref_sink(g_variant_new("()")));
        // GIO treats a malformed path or name, or arguments that are no tuple, as a programming
        // error and does not fill in `err`. Checking first gives the client a proper error reply.
        if (!g_variant_is_object_path(path) || !g_dbus_is_interface_name(iface) ||
            !g_dbus_is_member_name(signal) || !a.is_of_type("r"))
            return return_invalid_args(inv, "EmitSignal needs a path, an interface, a signal "
                                            "name and a tuple of arguments");
        GErrorSlot err;
        if (!g_dbus_connection_emit_signal(bus_.get(), nullptr, path, iface, signal, a.get(),
                                           err.out()))
            return return_invalid_args(inv, err.message());
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (method == "ListServices") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
        for (const auto& [name, summary] : running_)
            g_variant_builder_add(&b, "(ss)", name.c_str(), summary.c_str());
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ss))", &b));
    }
}

} // namespace bwc::sim
