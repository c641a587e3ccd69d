/*
 * Runs a push-button WPS session through wpa_supplicant and keeps the new network if it connects,
 * or tries to go back to the previous one. attach() subscribes to the events and picks the main
 * context for the timeout, so it comes before start(). start() notes the network in use,
 * disconnects and begins WPS; a success event followed by a connected event starts a thread that
 * runs save(), while a timeout leads to fail(). These steps can run on different threads, so
 * mutex_ guards the session state and is released before requests and callbacks.
 */
#include "companion/nestavo/wps_session.h"

#include "companion/nestavo/nestavo_log.h"

#include <gio/gio.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <syslog.h>
#include <system_error>

namespace nestavo {

WpsSession::WpsSession(SupplicantMonitor& supplicant, std::function<void(bool)> on_session,
                       guint timeout_ms)
    : supplicant_(supplicant), on_session_(std::move(on_session)), timeout_ms_(timeout_ms)
{
}

// detach() comes first: the timeout callback and the save thread use this object, and a
// std::thread destroyed while joinable ends the program.
WpsSession::~WpsSession()
{
    detach();
    if (context_) g_main_context_unref(context_);
}

void WpsSession::attach()
{
    if (!context_) context_ = g_main_context_ref_thread_default();
    // on_event tells events apart by index alone, so the order of these names must stay in step
    // with kSuccess, kTimeout and kConnected.
    subscription_ = supplicant_.subscribe(
        [this](size_t index, const std::string& text) { on_event(index, text); },
        {"WPS-CRED-RECEIVED", "WPS-SUCCESS", "WPS-TIMEOUT", "WPS-AP-AVAILABLE",
         "CTRL-EVENT-CONNECTED"});
}

void WpsSession::detach()
{
    // The join below waits until a running save is through, its requests and D-Bus call included.
    cancel_timeout();
    if (subscription_ > 0) supplicant_.unsubscribe(subscription_);
    subscription_ = -1;
    if (save_thread_.joinable()) save_thread_.join();
}

bool WpsSession::active() const
{
    std::lock_guard lock(mutex_);
    return active_;
}

void WpsSession::start_timeout()
{
    std::lock_guard lock(mutex_);
    if (timeout_) {
        g_source_destroy(timeout_);
        g_source_unref(timeout_);
    }
    timeout_ = g_timeout_source_new(timeout_ms_);
    g_source_set_callback(
        timeout_,
        [](gpointer p) -> gboolean {
            auto* self = static_cast<WpsSession*>(p);
            {
                std::lock_guard l(self->mutex_);
                // Cancelled meanwhile from another thread: nothing to do.
                if (self->timeout_ != g_main_current_source()) return G_SOURCE_REMOVE;
                // timeout_ owns one reference and the main context another; this drops the first,
                // G_SOURCE_REMOVE the second.
                g_source_unref(self->timeout_);
                self->timeout_ = nullptr;
            }
            self->fail();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timeout_, context_);
}

void WpsSession::cancel_timeout()
{
    std::lock_guard lock(mutex_);
    if (!timeout_) return;
    g_source_destroy(timeout_);
    g_source_unref(timeout_);
    timeout_ = nullptr;
}

bool WpsSession::start()
{
    {
        std::lock_guard lock(mutex_);
        if (active_) {
            log(LOG_ERR, "WPS session already ongoing. No new session will be initiated.");
            return false;
        }
    }
    // -1 means no previous network, so fail() has nothing to enable. The list is read before
    // DISCONNECT, while it still marks the network in use as current; if it cannot be read, the
    // session goes on with -1.
    int previous = -1;
    auto list = supplicant_.request("LIST_NETWORKS", kListReplyMax);
    if (!list) {
        log(LOG_ERR, "Failed to get wpa_supplicant network list");
    } else {
        std::vector<std::string> warnings;
        previous = previous_network(parse_network_list(*list), &warnings);
        for (const auto& w : warnings) log(LOG_WARNING, "%s", w.c_str());
    }
    {
        // Clears what an earlier session left, so that its success cannot let a CONNECTED event
        // start a save.
        std::lock_guard lock(mutex_);
        previous_id_ = previous;
        new_id_ = -1;
        succeeded_ = false;
    }
    if (!supplicant_.request_ok("DISCONNECT"))
        log(LOG_ERR, "Failed running wpa_supplicant disconnect");
    bool started = supplicant_.request_ok("WPS_PBC");
    if (started) {
        log(LOG_INFO, "WPS session started (with a 2min walk time).");
    } else {
        log(LOG_ERR, "Failed running wpa_supplicant wps_pbc");
        log(LOG_ERR, "Failed to initiate WPS session.");
    }
    {
        std::lock_guard lock(mutex_);
        active_ = started;
    }
    // Even a refused start has taken the interface off its network: the timeout puts it back.
    start_timeout();
    // Called without mutex_, so the callback may call active().
    if (on_session_) on_session_(started);
    return started;
}

void WpsSession::on_event(size_t index, const std::string& text)
{
    std::unique_lock lock(mutex_);
    // Ordinary reconnections outside a session also send CONNECTED and are ignored here.
    if (!active_) return;
    switch (index) {
    case kSuccess:
        // The timeout keeps running until the save starts: a success whose network never
        // connects must not leave the session stuck.
        succeeded_ = true;
        return;
    case kTimeout:
        succeeded_ = false;
        lock.unlock();
        cancel_timeout();
        fail();
        return;
    case kConnected: {
        // Only a connection after WPS-SUCCESS is taken for the new network, and saving_ keeps a
        // second CONNECTED event from starting a second save.
        if (!succeeded_ || saving_) return;
        // "[id=7 id_str=]" gives 7. Without an id, new_id_ keeps its value, -1 at first, and
        // new_network_connected() then takes the id from STATUS.
        if (auto id = event_network_id(text)) new_id_ = *id;
        int id = new_id_;
        log(LOG_INFO, "New network from wps, id %d.", id);
        saving_ = true;
        lock.unlock();
        if (save_thread_.joinable()) save_thread_.join(); // an earlier save, finished
        try {
            save_thread_ = std::thread([this, id] {
                pthread_setname_np(pthread_self(), "wps_save");
                save(id);
            });
        } catch (const std::system_error& e) {
            log(LOG_ERR, "Failed to create thread: %s.", e.what());
            std::lock_guard l(mutex_);
            // save() never ran and so did not cancel the timeout, which can still end the session;
            // a later CONNECTED event can also try again.
            saving_ = false;
        }
        return;
    }
    default:
        return;
    }
}

// A failed request is logged and the remaining steps still run, so the session ends either way.
void WpsSession::fail()
{
    int previous;
    {
        std::lock_guard lock(mutex_);
        previous = previous_id_;
    }
    log(LOG_ERR, "WPS session failed.");
    if (!supplicant_.request_ok("DISCONNECT")) log(LOG_ERR, "Failed to disconnect the network");
    if (previous < 0) {
        log(LOG_ERR, "No previous network to connect to");
    } else {
        log(LOG_INFO, "Reenabling the previous network, id %d)", previous);
        // After DISCONNECT the supplicant stays idle until RECONNECT, so enabling the network
        // alone would not be enough.
        if (!supplicant_.request_ok("ENABLE_NETWORK " + std::to_string(previous)))
            log(LOG_ERR, "Failed to enable the previous network");
        if (!supplicant_.request_ok("RECONNECT"))
            log(LOG_ERR, "Failed to reconnect to the previous network");
    }
    end_session();
}

void WpsSession::end_session()
{
    {
        std::lock_guard lock(mutex_);
        // Cleared before the callback, which then sees active() as false.
        active_ = false;
        new_id_ = -1;
    }
    if (on_session_) on_session_(false);
}

// A negative *new_id is filled in from STATUS, and the caller sees the new value even when the
// result is false.
bool WpsSession::new_network_connected(int* new_id)
{
    auto status = supplicant_.request("STATUS", SupplicantMonitor::kStatusReplyMax);
    if (!status) {
        log(LOG_ERR, "Failed to get supplicant status.");
        return false;
    }
    auto id_text = reply_value(*status, "id");
    if (*new_id < 0) {
        if (!id_text)
            log(LOG_ERR, "Failed to get the enabled network id.");
        else
            *new_id = std::atoi(id_text->c_str());
    }
    if (*new_id < 0) return false;
    auto state = reply_value(*status, "wpa_state");
    // The id must match too: with new id 7, COMPLETED with id=0 means the supplicant is on another
    // network. A missing state compares unequal as well.
    if (state != "COMPLETED" || !id_text || *id_text != std::to_string(*new_id)) {
        log(LOG_ERR, "New network %d is not connected (%s); saved networks kept", *new_id,
            state ? state->c_str() : "no state");
        return false;
    }
    return true;
}

void WpsSession::save(int new_id)
{
    // Each way out of save() goes through here, or saving_ would stay set and the session active.
    // restore is true only before networks are removed; after that the previous one may be gone,
    // so the session just ends.
    auto finish = [this](bool restore) {
        {
            std::lock_guard lock(mutex_);
            saving_ = false;
        }
        if (restore)
            fail();
        else
            end_session();
    };
    // From here on the session is the save's; the timeout no longer runs.
    cancel_timeout();

    // 1. Only a network that works replaces the saved ones.
    if (!new_network_connected(&new_id)) {
        if (new_id < 0) {
            log(LOG_ERR, "Can not get config for invalid network %d", new_id);
            log(LOG_ERR, "Could not locate network with id %d.", new_id);
        }
        finish(true);
        return;
    }
    // 2. Keep only the new network.
    auto list = supplicant_.request("LIST_NETWORKS", kListReplyMax);
    if (!list) {
        log(LOG_ERR, "Failed to get wpa_supplicant network list");
    } else {
        // Removal changes only the running configuration; the file follows with SAVE_CONFIG below.
        for (const Network& n : parse_network_list(*list)) {
            if (n.id == new_id) continue;
            if (n.current) log(LOG_WARNING, "Pruning active network id %d.", n.id);
            if (!supplicant_.request_ok("REMOVE_NETWORK " + std::to_string(n.id)))
                log(LOG_ERR, "Failed to remove network %d.", n.id);
        }
    }
    // 3. Save.
    if (!supplicant_.request_ok("SAVE_CONFIG")) {
        log(LOG_ERR, "Failed saving wpa_supplicant config file");
        log(LOG_ERR, "Could not locate network with id %d.", new_id);
        finish(false);
        return;
    }
    // 4. and 5. The saved block must not be disabled.
    std::string content;
    {
        std::ifstream in(kConfigFile, std::ios::binary);
        if (!in) {
            log(LOG_ERR, "Failed reading wpa_supplicant config file: %s", kConfigFile);
            log(LOG_ERR, "Could not locate network with id %d.", new_id);
            finish(false);
            return;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        // An empty file is not a read error: content stays empty and the check for a found block
        // ends the save.
        if (in.bad()) {
            log(LOG_ERR, "Could not read '%s'", kConfigFile);
            log(LOG_ERR, "Could not locate network with id %d.", new_id);
            finish(false);
            return;
        }
        content = ss.str();
    }
    SavedNetwork saved = parse_saved_network(content);
    if (!saved.found) {
        log(LOG_ERR, "Could not find network number: %d", new_id);
        log(LOG_ERR, "Could not locate network with id %d.", new_id);
        finish(false);
        return;
    }
    if (saved.extra_networks) log(LOG_WARNING, "Extra networks in the supplicant configuration file.");
    // Only logged: disabled is false in this case, so the result is still handed on.
    if (saved.disabled_unterminated)
        log(LOG_ERR, "Could not find the end of the parameter %s element", "disabled");
    if (saved.disabled) {
        log(LOG_ERR, "The network was disabled: %d", new_id);
        finish(false);
        return;
    }
    // 6. The network daemon stores the result.
    std::string error;
    if (save_wps_pbc_config(kNetworkDaemonAddress, kSavedInterface, &error))
        log(LOG_INFO, "Successfully saved WPS settings");
    else
        log(LOG_ERR, "%s", error.c_str());
    // 7.
    finish(false);
}

// Blocks until a reply or an error comes. error must point to a string, as both failure paths
// write to it without a check.
bool save_wps_pbc_config(const char* address, const char* interface, std::string* error)
{
    GError* err = nullptr;
    // The flags ask for a direct connection to a peer, not to a message bus, which is why the call
    // below passes no bus name.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &err);
    if (!conn) {
        *error = std::string("Failed connect to carnowd: ") + err->message;
        g_error_free(err);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        conn, nullptr, "/", "com.norv.Net.Internal", "SaveWpsPbcConfig",
        g_variant_new("(s)", interface), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &err);
    bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    if (!ok) {
        *error = std::string("SaveWpsPbcConfig call failed: ") + err->message;
        g_error_free(err);
    }
    // Reached after a failed call too, so the connection is closed and released either way.
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return ok;
}

} // namespace nestavo
