/*
 * Brings the service up and answers its D-Bus calls. serve() runs an io context on the calling
 * thread, a pool of four threads for blocking work, and a bus thread with its own GLib loop.
 * start() finds the adapter directory, recovers the store, and then has the bus thread export the
 * object and request the name. After that, the bus thread turns an incoming call into a handle()
 * task on the io context, which sends its slow steps to the pool and replies itself. All of them
 * share one Server, whose lock admits one store operation at a time.
 */
#include "holster/corvell/service.h"

#include "base/dbus.h"
#include "docked/common/logger/logger.h"
#include "docked/common/task/task.h"
#include "zerrit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <glib.h>

#include <future>
#include <thread>

namespace bwc::corvell {
namespace asio = boost::asio;

namespace {

logger::Logger& log()
{
    static logger::Logger l("main:");
    return l;
}

constexpr const char* kXml = R"xml(<node>
  <interface name="com.norv.corvell">
    <method name="GetState"><arg name="state" type="s" direction="out"/></method>
    <method name="SetState">
      <arg name="state" type="s" direction="in"/><arg name="ok" type="b" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Lives in serve()'s frame, which joins the bus thread and the pool before it returns, so the raw
// Server pointers held by tasks and callbacks stay valid.
struct Server {
    asio::io_context& io;
    asio::thread_pool& pool;
    // start() assigns the real store before it creates the bus thread, so no call can reach the
    // initial one.
    Store store;
    // Awaited by tasks on the io context: a waiting task is suspended and leaves the thread free,
    // where a std::mutex would block every other task.
    task::AsyncMutex lock;
    // Borrowed from the bus thread's local reference. It is set before the object is exported, so
    // handle() finds it filled in.
    GDBusConnection* conn = nullptr;
};

void return_error(GDBusMethodInvocation* inv, const char* name, const std::string& message)
{
    g_dbus_method_invocation_return_dbus_error(inv, name, message.c_str());
}

// One method call, as a task: access check and store work on the pool, the store under the lock.
asio::awaitable<void> handle(Server* s, GDBusMethodInvocation* inv, bool set, std::string* arg)
{
    // The task owns arg and deletes it on both exits. Each path below answers inv once, since a
    // GDBus reply, value or error, gives up the caller's reference to it.
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    const char* action = set ? kSetStateAction : kGetStateAction;
    // The lambda may capture locals by reference because this coroutine stays suspended, with its
    // frame intact, until the offloaded work has finished.
    Status allowed = co_await task::offload(s->pool.get_executor(), [&]() -> Status {
        GErrorSlot e;
        if (!zerrit_check_authorization(s->conn, sender, action, e.out()))
            return fail(Error(e ? e.message() : "not authorized"));
        return {};
    });
    // A refused call ends here, before the lock, so it never waits behind store work or delays it.
    if (!allowed) {
        log().Warning("refused %s from %s: %s", action, sender ? sender : "?", allowed.error().message());
        return_error(inv, "org.freedesktop.DBus.Error.AccessDenied", allowed.error().message());
        delete arg;
        co_return;
    }
    bool held = co_await s->lock.lock();
    (void)held;
    if (set) {
        Status st = co_await task::offload(s->pool.get_executor(), [&]() -> Status {
            // Text that does not decode is turned away before the store is touched, and the caller
            // gets the same Failed error as for a store failure.
            auto state = dbusclient::decode(*arg);
            if (!state) return fail(state.error());
            return s->store.SetState(*state);
        });
        // The lock covers the store work alone; it is released on success and failure alike before
        // the reply is sent.
        s->lock.unlock();
        if (!st) {
            log().Error("SetState failed: %v", st.error());
            return_error(inv, "org.freedesktop.DBus.Error.Failed", st.error().message());
        } else {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
        }
    } else {
        Result<std::string> text = co_await task::offload(s->pool.get_executor(), [&]() -> Result<std::string> {
            auto state = s->store.GetState();
            if (!state) return fail(state.error());
            return dbusclient::encode(*state);
        });
        s->lock.unlock();
        if (!text) {
            log().Error("GetState failed: %v", text.error());
            return_error(inv, "org.freedesktop.DBus.Error.Failed", text.error().message());
        } else {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", text->c_str()));
        }
    }
    delete arg;
}

} // namespace

Status run_program(const std::vector<std::string>& argv)
{
    // g_spawn_sync takes a null-terminated array of mutable pointers. The strings stay owned by
    // argv, which outlives this synchronous call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* err = nullptr;
    int wait = 0;
    GErrorSlot e;
    bool ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                           &err, &wait, e.out());
    // Takes ownership of the captured stderr before the first return, so it is freed on every
    // path.
    GCharPtr err_text(err);
    if (!ok) return fail(Error(e.message()));
    GErrorSlot st;
    // The spawn succeeding only means the program ran. Its exit is judged here, and trimmed stderr
    // text is appended: status message "M" with output " no unit\n" gives "M: no unit".
    if (!g_spawn_check_wait_status(wait, st.out())) {
        std::string msg = st.message();
        std::string text = err_text ? g_strstrip(err_text.get()) : "";
        if (!text.empty()) msg += ": " + text;
        return fail(Error(msg));
    }
    return {};
}

asio::awaitable<Result<std::string>> prepareDevicePath(asio::thread_pool& pool, const std::string& base,
                                                       std::chrono::milliseconds period)
{
    // Any failure of this first search leads to starting bluetooth, not just a missing directory:
    // an empty base or an unsuitable first entry does too.
    Result<std::string> found = co_await task::offload(pool.get_executor(), [&] { return selectDevicePath(base); });
    if (found) co_return found;
    log().Info("no adapter directory yet (%v): starting bluetooth", found.error());
    Status wants = co_await task::offload(pool.get_executor(), [&] {
        return run_program({kSystemctl, "add-wants", "multi-user", "bluetooth"});
    });
    if (!wants) co_return fail(Error::wrap(wants.error(), "failed to add-wants multi-user bluetooth: %w"));
    Status started = co_await task::offload(pool.get_executor(), [&] { return run_program({kSystemctl, "start", "bluetooth"}); });
    if (started) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        auto since_log = task::Clock::now();
        for (;;) {
            // The search runs before the first wait, so a directory that already exists by now
            // costs no delay.
            found = co_await task::offload(pool.get_executor(), [&] { return selectDevicePath(base); });
            if (found) break;
            // The search has no limit; say so once a minute.
            if (task::Clock::now() - since_log >= std::chrono::minutes(1)) {
                log().Warning("still no adapter directory: %v", found.error());
                since_log = task::Clock::now();
            }
            // The wait suspends this coroutine instead of blocking the io thread. With the period
            // of 1000 ms that start() passes, the warning above comes after about sixty rounds.
            timer.expires_after(period);
            auto [ec] = co_await timer.async_wait(task::use_nothrow);
            (void)ec;
        }
    }
    // Runs even when the start failed, because add-wants has already linked the unit into the
    // target. Disabling removes such links but does not stop a running bluetooth.
    Status disabled = co_await task::offload(pool.get_executor(), [&] { return run_program({kSystemctl, "disable", "bluetooth"}); });
    // Only logged: the directory, if found, is usable all the same. A failed start is reported
    // after this step, so the cleanup is not skipped.
    if (!disabled) log().Error("failed to disable bluetooth: %v", disabled.error());
    if (!started) co_return fail(Error::wrap(started.error(), "failed to start bluetooth: %w"));
    co_return found;
}

namespace {

asio::awaitable<void> start(Server* s, const std::string* base, int* exit_status, std::thread* bus_thread,
                            GMainLoop** bus_loop, std::unique_ptr<dbus::ExportedObject>* object)
{
    std::chrono::milliseconds period(1000);
    Result<std::string> dir = co_await prepareDevicePath(s->pool, *base, period);
    Status st;
    if (!dir) {
        st = fail(Error::wrap(dir.error(), "no device path found: %w"));
    } else {
        s->store = Store(*dir);
        // Finishes a replacement that was cut short before any call can read a half-swapped
        // directory. A failure does not stop the start, and SetState() tries the recovery again.
        Status rec = co_await task::offload(s->pool.get_executor(), [&] { return s->store.recover(); });
        if (!rec) log().Error("recovering the pairing store: %v", rec.error());
        // The bus thread owns the object: GDBus dispatches its calls there, and each call becomes a
        // task on this context.
        std::promise<Status> ready;
        auto fut = ready.get_future();
        *bus_thread = std::thread([s, &ready, bus_loop, object] {
            GMainContext* ctx = g_main_context_new();
            // GDBus delivers an exported object's calls to the context that is the thread default
            // at registration, so the push must come before the export.
            g_main_context_push_thread_default(ctx);
            GMainLoop* loop = g_main_loop_new(ctx, FALSE);
            *bus_loop = loop;
            Status result;
            auto bus = dbus::system_bus();
            if (!bus) {
                result = fail(Error::wrap(bus.error(), "connecting to systembus: %w"));
            } else {
                // Must precede the export, as handle() passes this connection to the access check.
                s->conn = bus->get();
                auto obj = dbus::ExportedObject::create(bus->get(), kObjectPath, kXml, kInterface);
                if (!obj) {
                    result = fail(Error::wrap(obj.error(), "exporting D-Bus object: %w"));
                } else {
                    *object = std::move(*obj);
                    // Handlers are attached before the name is requested and before the loop runs,
                    // so a client that sees the name finds both methods in place.
                    for (const char* m : {"GetState", "SetState"}) {
                        bool set = std::string_view(m) == "SetState";
                        (*object)->on_method(m, [s, set](GDBusMethodInvocation* inv, GVariant* params) {
                            // The text is copied to the heap because "(&s)" only borrows from
                            // params, while the task runs later on another thread. handle() takes
                            // ownership of the copy.
                            auto* arg = new std::string();
                            if (set) {
                                const char* text = nullptr;
                                g_variant_get(params, "(&s)", &text);
                                *arg = text;
                            }
                            asio::co_spawn(s->io, handle(s, inv, set, arg), asio::detached);
                        });
                    }
                    // Requested last, so the name appears on the bus only once the object can
                    // serve it.
                    if (auto n = dbus::request_name(bus->get(), kBusName); !n)
                        result = fail(Error::wrap(n.error(), "while requesting D-Bus name: %w"));
                }
            }
            // Reports the outcome before entering the loop; start() is waiting for it, and the
            // loop does not return during normal service.
            ready.set_value(result);
            if (result) g_main_loop_run(loop);
            // The object is dropped on the thread that exported it, while its context is still the
            // default.
            object->reset();
            g_main_context_pop_thread_default(ctx);
            g_main_loop_unref(loop);
            g_main_context_unref(ctx);
        });
        // fut.get() blocks, so it occupies a pool thread and leaves the io context running.
        st = co_await task::offload(s->pool.get_executor(), [&] { return fut.get(); });
    }
    if (!st) {
        log().Error("failed to start service: %v", st.error());
        *exit_status = 1;
        // The work guard in serve() would otherwise keep io.run() going for ever. Stopping it lets
        // serve() return with the status 1 set above.
        s->io.stop();
    }
}

} // namespace

int serve(const std::string& base)
{
    log().Info("Starting dbus service");
    asio::io_context io;
    asio::thread_pool pool(4);
    Server server{io, pool, Store(""), task::AsyncMutex(io.get_executor())};
    int exit_status = 0;
    std::thread bus_thread;
    GMainLoop* bus_loop = nullptr;
    std::unique_ptr<dbus::ExportedObject> object;
    asio::co_spawn(io, start(&server, &base, &exit_status, &bus_thread, &bus_loop, &object), asio::detached);
    // Between calls the io context has no work of its own; without the guard, run() would return
    // as soon as start() finished.
    auto guard = asio::make_work_guard(io);
    io.run();
    if (bus_loop) g_main_loop_quit(bus_loop);
    if (bus_thread.joinable()) bus_thread.join();
    pool.join();
    return exit_status;
}

} // namespace bwc::corvell
