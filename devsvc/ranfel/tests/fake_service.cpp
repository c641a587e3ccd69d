/*
 * Plays a bus service for tests on a thread of its own and answers from a script. Starting it
 * launches that thread and blocks until serve has exported the object and taken the name, or has
 * reported why it could not. Serve then runs a main loop, where handle records an incoming call
 * and answers it with a scripted error or, after an optional hook, with an empty reply. The test
 * scripts and inspects through the record, the failures and the hooks, which are shared between
 * the two threads under one mutex. Its condition variable signals both readiness and newly
 * recorded calls.
 */
#include "fake_service.h"

#include "base/dbus.h"

namespace bwc::testing {

Result<std::unique_ptr<FakeService>> FakeService::start(const std::string& bus_name,
                                                        const std::string& path,
                                                        const std::string& xml,
                                                        const std::string& iface)
{
    std::unique_ptr<FakeService> s(new FakeService());
    // The thread works on the object through a raw pointer, so the object must outlive it; the
    // destructor joins for that reason, also when start returns an error.
    s->thread_ = std::thread(&FakeService::serve, s.get(), bus_name, path, xml, iface);
    std::unique_lock<std::mutex> l(s->mu_);
    if (!s->cv_.wait_for(l, std::chrono::seconds(10), [&] { return s->ready_; }))
        return failf("%s did not come up", bus_name.c_str());
    if (!s->start_error_.empty()) {
        std::string e = s->start_error_;
        l.unlock();
        return bwc::fail(e);
    }
    return s;
}

FakeService::~FakeService()
{
    if (ctx_ && loop_)
        g_main_context_invoke(
            ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
            loop_);
    // With the loop running, the quit is dispatched on the service thread, and the join then waits
    // until serve has closed its connection.
    if (thread_.joinable()) thread_.join();
}

void FakeService::serve(std::string bus_name, std::string path, std::string xml, std::string iface)
{
    ctx_ = g_main_context_new();
    // GDBus dispatches a registered object's calls in the context that was thread-default at
    // registration, so the push has to come before the object is created.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::unique_ptr<dbus::ExportedObject> obj;
    GObjectPtr<GDBusConnection> conn;
    {
        std::string err;
        GErrorSlot e;
        // A private connection instead of GLib's shared one gives the service its own unique name
        // and lets it be closed without disturbing other users in the process.
        GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, e.out()));
        if (address)
            conn.reset(g_dbus_connection_new_for_address_sync(
                address.get(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, e.out()));
        if (!conn) {
            err = std::string("cannot connect: ") + e.message();
        } else if (auto o = dbus::ExportedObject::create(conn.get(), path.c_str(), xml.c_str(),
                                                         iface.c_str());
                   !o) {
            err = o.error().message();
        } else {
            obj = std::move(*o);
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
            GDBusInterfaceInfo* ii = g_dbus_node_info_lookup_interface(info, iface.c_str());
            for (GDBusMethodInfo** m = ii ? ii->methods : nullptr; m && *m; ++m) {
                std::string name = (*m)->name;
                // The method name is captured by value because the loop's string is gone by the
                // time a call arrives.
                obj->on_method(name, [this, name](GDBusMethodInvocation* inv, GVariant* p) {
                    handle(name, inv, p);
                });
            }
            g_dbus_node_info_unref(info);
            // The name is requested last, so a caller that waits for it finds the handlers already
            // in place.
            if (auto r = dbus::request_name(conn.get(), bus_name.c_str()); !r)
                err = r.error().message();
        }
        std::lock_guard<std::mutex> l(mu_);
        start_error_ = err;
        // Set on failure too; otherwise start would sit out its ten seconds instead of returning
        // the error.
        ready_ = true;
        cv_.notify_all();
        if (!err.empty()) {
            obj.reset();
            conn.reset();
        }
    }
    // A failed start has reset the connection, so the loop is skipped and the thread runs straight
    // to its end.
    if (conn) g_main_loop_run(loop_);
    obj.reset();
    if (conn) g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    conn.reset();
    g_main_context_pop_thread_default(ctx_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
}

// Records the call and picks the answer under the mutex, but runs the hook and replies after
// releasing it, so a hook may itself use calls or fail. As recording precedes the reply, a caller
// that has its answer finds the call in the record.
void FakeService::handle(const std::string& method, GDBusMethodInvocation* inv, GVariant* params)
{
    Hook hook;
    Failure failure{};
    bool failing = false;
    {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back({method, Variant::borrow(params)});
        auto& q = failures_[method];
        if (!q.empty()) {
            failure = q.front();
            failing = true;
            // An entry with count 2 drops to 1 on the first call and stays, then to 0 on the
            // second and is removed, so the third call meets the next entry or succeeds.
            if (--q.front().count <= 0) q.pop_front();
        }
        if (auto h = hooks_.find(method); h != hooks_.end()) hook = h->second;
        cv_.notify_all();
    }
    if (failing) {
        g_dbus_method_invocation_return_dbus_error(inv, failure.name.c_str(), failure.message.c_str());
        return;
    }
    // The hook finishes before the reply goes out, so its effects are visible to the caller on
    // return.
    if (hook) hook(params);
    g_dbus_method_invocation_return_value(inv, nullptr);
}

void FakeService::fail(const std::string& method, const std::string& error_name,
                       const std::string& message, int count)
{
    std::lock_guard<std::mutex> l(mu_);
    failures_[method].push_back({error_name, message, count});
}

void FakeService::on_call(const std::string& method, Hook hook)
{
    std::lock_guard<std::mutex> l(mu_);
    hooks_[method] = std::move(hook);
}

std::vector<FakeService::Call> FakeService::calls() const
{
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
}

std::vector<std::string> FakeService::call_texts() const
{
    std::vector<std::string> out;
    for (const auto& c : calls()) {
        // Arguments print as a tuple, giving "SetDefaultTarget('bwc-running',)" for one string and
        // "Reboot()" for none.
        std::string args = c.args.print();
        out.push_back(c.method + args);
    }
    return out;
}

// Counts calls since the last clear and returns at once if n are already there; false means the
// time ran out.
bool FakeService::wait_calls(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return calls_.size() >= n; });
}

// Hooks stay installed, so a test can reset the record between steps and keep its simulated side
// effects.
void FakeService::clear()
{
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
    failures_.clear();
}

} // namespace bwc::testing
