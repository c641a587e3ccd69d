/*
 * Writes the TLS files and the access-level file for the Apache2 unit and drives that unit,
 * judging its state by a marker file. ldx_webserver_backend_init must succeed first: it builds one
 * Webserver object and publishes it in g_ws, on which the other functions work. Requests to the
 * unit go through unit_control, which can then poll the marker. The object's mutex serialises
 * enabling, disabling, counting and registering clients. ldx_webserver_free does not take that
 * mutex, so no other call may be in progress when it runs.
 */
#include "companion/lumbrin/ldx_webserver.h"

#include "companion/lumbrin/ldx_util.h"
#include "platform/libpordane/pordane.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>

namespace lumbrin {
namespace {

enum class Action { Start, Restart, Stop };

const char* action_name(Action a)
{
    switch (a) {
    case Action::Start: return "start";
    case Action::Restart: return "restart";
    case Action::Stop: return "stop";
    }
    return "?";
}

// `clients` keeps the certificates in the order they were added, for writing the bundle;
// `client_set` holds the same pointers for a quick duplicate test. Both must change together.
// Identity is the pointer, so two objects with equal contents count as different certificates.
struct Webserver {
    std::mutex mutex;
    CertRef server_cert;
    std::vector<CertRef> clients;
    std::set<const lumbrin_cert*> client_set;
    std::string server_pem, server_key, bundle, access_file, marker;
    uint32_t access_level = 0;
};

Webserver* g_ws = nullptr;

bool marker_exists(const std::string& marker) { return g_file_test(marker.c_str(), G_FILE_TEST_EXISTS); }

// Success needs a good result from the platform call and, when `wait` is above 0, the marker in
// the wanted state: present after start or restart, absent after stop. `wait` counts marker tests,
// with a one-second sleep before each but the first, so 5 means tests after about 0, 1, 2, 3 and 4
// seconds. With 0 the marker is not looked at.
bool unit_control(const Webserver& ws, Action action, bool quiet, unsigned wait, GError** error)
{
    GError* err = nullptr;
    gboolean ok = FALSE;
    switch (action) {
    case Action::Start: ok = pordane_start_service(kHttpdUnit, &err); break;
    case Action::Restart: ok = pordane_restart_service(kHttpdUnit, &err); break;
    case Action::Stop: ok = pordane_stop_service(kHttpdUnit, &err); break;
    }
    if (wait > 0) {
        // Tested also after a failed call: the web server may have changed state all the same.
        const bool want = action != Action::Stop;
        bool reached = false;
        for (unsigned i = 0; i < wait; ++i) {
            if (i > 0) g_usleep(G_USEC_PER_SEC);
            if (marker_exists(ws.marker) == want) {
                reached = true;
                break;
            }
        }
        if (!reached) {
            if (err) {
                g_propagate_error(error, err);
            } else {
                g_set_error(error, ldx_webserver_quark(), kWebserverError, "webserver did not %s after %u seconds",
                            action_name(action), wait);
            }
            return false;
        }
    }
    // A marker in the wanted state does not turn a failed call into success.
    if (!ok) {
        g_propagate_error(error, err);
        return false;
    }
    // The suffix completes the action's name: "start" gives "started", "stop" gives "stopped".
    if (!quiet) g_message("Apache2 has been %s%s", action_name(action), action == Action::Stop ? "ped" : "ed");
    return true;
}

std::vector<lumbrin_cert*> raw(const std::vector<CertRef>& v)
{
    std::vector<lumbrin_cert*> out;
    for (const auto& c : v) out.push_back(c.get());
    return out;
}

void remove_files(const Webserver& ws)
{
    // Results are ignored, so files that do not exist are no problem and init can clean up after
    // whichever writing step failed.
    for (const std::string* p : {&ws.server_pem, &ws.server_key, &ws.bundle, &ws.access_file})
        if (!p->empty()) (void)g_unlink(p->c_str());
}

} // namespace

GQuark ldx_webserver_quark() { return g_quark_from_static_string(kWebserverDomain); }

bool ldx_webserver_backend_init(lumbrin_cert* server_cert, const std::vector<lumbrin_cert*>& client_certs,
                                uint32_t access_level, GError** error, const WebserverPaths& paths)
{
    // These refusals are only logged and leave `error` unset, so a caller must test it before
    // reading a message.
    if (!server_cert || g_ws || access_level > kMaxAccessLevel) {
        g_critical("%s: %s", G_STRFUNC,
                   !server_cert ? "no server certificate" : g_ws ? "initialised already" : "access level above 2");
        return false;
    }
    // Held locally until the last step has succeeded: an early return destroys it and leaves g_ws
    // null, so init can be tried again.
    auto ws = std::make_unique<Webserver>();
    ws->server_cert = CertRef::share(server_cert);
    ws->access_level = access_level;
    ws->marker = paths.marker;
    ws->access_file = paths.access_file.empty() ? kAccessLevelFile : paths.access_file;
    // 1.
    if (!unit_control(*ws, Action::Stop, true, 0, error)) return false;
    // 2.
    for (lumbrin_cert* c : client_certs) {
        if (!c || ws->client_set.count(c)) {
            g_set_error_literal(error, ldx_webserver_quark(), kWebserverCertError, "duplicate client cert");
            return false;
        }
        if (lumbrin_cert_get_type(c) != LUMBRIN_CERT_CLIENT) {
            g_set_error_literal(error, ldx_webserver_quark(), kWebserverCertError, "not a client certificate");
            return false;
        }
        ws->clients.push_back(CertRef::share(c));
        ws->client_set.insert(c);
    }
    // 3.
    // The key's directory keeps its mode also when an earlier run left it behind.
    if (g_mkdir_with_parents(paths.cert_dir.c_str(), 0740) != 0 || g_chmod(paths.cert_dir.c_str(), 0740) != 0) {
        g_set_error(error, ldx_webserver_quark(), kWebserverError, "could not create certificate basedir: %s",
                    g_strerror(errno));
        return false;
    }
    ws->server_pem = paths.cert_dir + "/server.pem";
    ws->server_key = paths.cert_dir + "/server.key";
    ws->bundle = paths.cert_dir + "/client-bundle.crt";
    // A bundle left by an earlier run must not let its phones in.
    (void)g_unlink(ws->bundle.c_str());
    if (!lumbrin_cert_write_server_cert(server_cert, ws->server_pem.c_str(), ws->server_key.c_str(), error)) {
        remove_files(*ws);
        return false;
    }
    GError* err = nullptr;
    int written = lumbrin_cert_write_client_certs(raw(ws->clients), ws->bundle.c_str(), &err);
    // Without a client bundle init still goes on, with a count of 0; `err` is cleared because the
    // next step uses it again.
    if (written < 0) {
        g_warning("Could not write client bundle: %s", err ? err->message : "unknown error");
        g_clear_error(&err);
        written = 0;
    }
    g_message("Wrote %s%d client certificate(s)", "server cert and ", written);
    // 4.
    if (!ldx_util_write_access_level_file(access_level, &err, ws->access_file.c_str())) {
        g_propagate_prefixed_error(error, err, "write access level file failed, ");
        remove_files(*ws);
        return false;
    }
    // 5.
    g_message("Lumbrin webserver (Apache2) initialised. Access level is: %s", ldx_util_access_level_name(access_level));
    g_ws = ws.release();
    return true;
}

bool ldx_webserver_enable(bool force, GError** error)
{
    g_return_val_if_fail(g_ws, false);
    if (marker_exists(g_ws->marker) && !force) {
        g_message("Apache2 is already running");
        return true;
    }
    std::lock_guard lock(g_ws->mutex);
    // The marker is tested again under the lock, since another call may have changed the state
    // while this one waited. `force` with the server down therefore gives a plain start.
    const Action a = marker_exists(g_ws->marker) ? Action::Restart : Action::Start;
    return unit_control(*g_ws, a, false, kUnitWaitTests, error);
}

bool ldx_webserver_disable(GError** error)
{
    g_return_val_if_fail(g_ws, false);
    std::lock_guard lock(g_ws->mutex);
    return unit_control(*g_ws, Action::Stop, false, kUnitWaitTests, error);
}

int ldx_webserver_registered_clients()
{
    if (!g_ws) return 0;
    std::lock_guard lock(g_ws->mutex);
    return int(g_ws->clients.size());
}

bool ldx_webserver_register_client(lumbrin_cert* cert, GError** error)
{
    g_return_val_if_fail(g_ws && cert, false);
    std::lock_guard lock(g_ws->mutex);
    // 1.
    if (g_ws->client_set.count(cert)) {
        g_set_error(error, ldx_webserver_quark(), kWebserverCertError, "client certificate 0x%p already exists",
                    static_cast<void*>(cert));
        return false;
    }
    // 2.
    g_ws->clients.push_back(CertRef::share(cert));
    g_ws->client_set.insert(cert);
    // 3.
    GError* err = nullptr;
    // The writer gets the complete list, not just the new certificate. The restart follows only
    // once the bundle is written, so that the server finds the new one.
    if (lumbrin_cert_write_client_certs(raw(g_ws->clients), g_ws->bundle.c_str(), &err) < 0) {
        g_propagate_prefixed_error(error, err, "%s client cert 0x%p: ", "add", static_cast<void*>(cert));
        return false;
    }
    // 4.
    if (!unit_control(*g_ws, Action::Restart, false, kUnitWaitTests, &err)) {
        g_propagate_prefixed_error(error, err, "restart apache after %s client cert 0x%p: ", "add",
                                   static_cast<void*>(cert));
        return false;
    }
    // 5.
    const char* name = lumbrin_cert_get_friendly_name(cert);
    g_message("Registered client certificate 0x%p (%s)", static_cast<void*>(cert), name ? name : "untitled");
    return true;
}

void ldx_webserver_free()
{
    if (!g_ws) return;
    // The paths live in the object, so the files go first. The unit is not touched: to stop the
    // server, call ldx_webserver_disable before this, as it refuses to work once g_ws is null.
    remove_files(*g_ws);
    delete g_ws;
    g_ws = nullptr;
}

} // namespace lumbrin
