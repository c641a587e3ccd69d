// Shared pieces of the module tests: one private bus that the whole test program takes for its
// system bus (the modules use the process's shared system-bus connection), the platform simulator
// on it, stand-ins for the feedback and helmet LED services on a thread of their own, and a rule
// set whose every daemon signal reaches a recording feedback handler.
#pragma once

#include "base/dbus.h"
#include "debug_log.h"
#include "kestrove.h"
#include "kestrove_conf_items.h"
#include "sim/platform/control/control.h"
#include "sim/platform/tests/private_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrove_test {

// The test program's system bus (made on first use, before any module connects).
inline bwc::sim::PrivateBus& bus()
{
    static bwc::sim::PrivateBus* b = [] {
        auto* p = new bwc::sim::PrivateBus();
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", p->address(), TRUE);
        debug_set_mode(0);
        return p;
    }();
    return *b;
}

inline bwc::sim::Control control() { return bwc::sim::Control(bus().conn.get()); }

// The simulator, started for one test.
struct Sim {
    explicit Sim(const std::vector<std::string>& args = {})
    {
        auto p = bus().start_sim(args);
        if (!p) ADD_FAILURE() << p.error().message();
        else process.emplace(std::move(*p));
    }
    std::optional<bwc::sim::Process> process;
};

inline std::vector<bwc::sim::Call> calls(const std::string& iface, const std::string& method = "")
{
    auto c = control().calls(iface, method);
    if (!c) ADD_FAILURE() << c.error().message();
    return c ? *c : std::vector<bwc::sim::Call>{};
}

// "Method(args)" with a one-element tuple written without its trailing comma.
inline std::string call_text(const std::string& method, const bwc::Variant& args)
{
    std::string a = args.print();
    if (a.size() > 2 && a.compare(a.size() - 2, 2, ",)") == 0) a.erase(a.size() - 2, 1);
    return method + a;
}

inline std::vector<std::string> strv(const bwc::Variant& v)
{
    std::vector<std::string> out;
    for (gsize i = 0; i < g_variant_n_children(v.get()); ++i) out.push_back(v.child(i).print());
    return out;
}

// Services owned on a connection and thread of their own, so the module's synchronous calls are
// answered while the test thread waits: com.norv.Plimsor and com.norv.bwc.Stoval, each call kept as
// "Method(args)".
class Peers {
public:
    Peers()
    {
        thread_ = std::thread([this] { run(); });
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return started_; });
    }
    ~Peers()
    {
        g_main_context_invoke(ctx_, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }
    std::vector<std::string> calls()
    {
        std::lock_guard l(m_);
        return calls_;
    }
    void clear()
    {
        std::lock_guard l(m_);
        calls_.clear();
    }

private:
    void run()
    {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        conn_.reset(g_dbus_connection_new_for_address_sync(
            bus().address(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        export_service("com.norv.Plimsor", "/com/norv/Plimsor", R"(<node><interface name="com.norv.Plimsor">
            <method name="Action"><arg type="s" direction="in"/></method><method name="EnableVibrator"/>
            <method name="DisableVibrator"/><method name="EnableBeeper"/><method name="DisableBeeper"/>
            </interface></node>)", "()");
        export_service("com.norv.bwc.Stoval", "/com/norv/bwc/Stoval", R"(<node><interface name="com.norv.bwc.Stoval">
            <method name="SetRQ5804LED"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
            </interface></node>)", "(b)");
        {
            std::lock_guard l(m_);
            started_ = true;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        objects_.clear();
        conn_.reset();
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    void export_service(const char* name, const char* path, const char* xml, const char* reply)
    {
        auto obj = bwc::dbus::ExportedObject::create(conn_.get(), path, xml, name);
        if (!obj) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        for (GDBusMethodInfo** m = info->interfaces[0]->methods; m && *m; ++m) {
            const std::string method = (*m)->name;
            (*obj)->on_method(method, [this, method, reply](GDBusMethodInvocation* inv, GVariant* p) {
                {
                    std::lock_guard l(m_);
                    calls_.push_back(call_text(method, bwc::Variant::borrow(p)));
                }
                g_dbus_method_invocation_return_value(inv, std::string(reply) == "(b)"
                                                               ? g_variant_new("(b)", TRUE) : nullptr);
            });
        }
        g_dbus_node_info_unref(info);
        (void)bwc::dbus::request_name(conn_.get(), name);
        objects_.push_back(std::move(*obj));
    }

    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bwc::GObjectPtr<GDBusConnection> conn_;
    std::vector<std::unique_ptr<bwc::dbus::ExportedObject>> objects_;
    std::vector<std::string> calls_;
};

// A settings file in a scratch directory and the parser over it.
class Settings {
public:
    explicit Settings(const std::string& lines = "")
    {
        dir_ = bwc::GCharPtr(g_dir_make_tmp("kestrove-conf-XXXXXX", nullptr)).get();
        path_ = dir_ + "/kestrove.cfg";
        std::ofstream(path_) << lines;
        parser_ = qsto_create_conf_parser(kestrove_conf_items, path_.c_str());
    }
    ~Settings()
    {
        qsto_destroy_conf_parser(parser_);
        g_unlink(path_.c_str());
        g_rmdir(dir_.c_str());
    }
    qsto_conf_parser* get() const { return parser_; }

private:
    std::string dir_, path_;
    qsto_conf_parser* parser_ = nullptr;
};

// A raised signal as "id/type" in hexadecimal.
inline std::string sig(guint32 id, guint32 type) { return bwc::strprintf("%x/%x", id, type); }

// A rule set in which every daemon signal has one feedback, recorded by `signals`.
class SignalRules {
public:
    SignalRules()
    {
        path_ = std::string(g_get_tmp_dir()) + "/kestrove-signals-" + std::to_string(getpid()) + ".xml";
        std::ofstream f(path_);
        f << "<kestrove_rules>\n";
        for (guint32 t = 0x201; t <= 0x21c; ++t)
            f << bwc::strprintf("<signal_rule id=\"201\" type=\"%x\"><feedback id=\"1\" pattern=\"1\"/></signal_rule>\n", t);
        for (guint32 t = 0x100; t <= 0x116; ++t)
            f << bwc::strprintf("<signal_rule id=\"101\" type=\"%x\"><feedback id=\"1\" pattern=\"1\"/></signal_rule>\n", t);
        f << "</kestrove_rules>\n";
        f.close();
        set_ = kestrove_create_rules(path_.c_str(), nullptr, nullptr);
        kestrove_set_rules_feedback_handler(set_, &SignalRules::feedback, this);
        kestrove_set_rules_action_handler(set_, &SignalRules::action, this);
    }
    ~SignalRules()
    {
        kestrove_destroy_rules(set_);
        g_unlink(path_.c_str());
    }
    kestrove_rule_set* set() const { return set_; }
    std::vector<std::string> signals;
    int action_result = KESTROVE_RESULT_DONE;
    std::vector<std::string> actions;

private:
    static void feedback(guint32, guint32, const kestrove_signal* s, gpointer self)
    {
        if (s) static_cast<SignalRules*>(self)->signals.push_back(sig(s->id, s->type));
    }
    static int action(guint32 id, guint32 method, const kestrove_trigger* t, gpointer data)
    {
        auto* self = static_cast<SignalRules*>(data);
        self->actions.push_back(bwc::strprintf("%x/%x by %x/%x", id, method, t ? t->input_id : 0, t ? t->status : 0));
        return self->action_result;
    }
    std::string path_;
    kestrove_rule_set* set_ = nullptr;
};

} // namespace kestrove_test
