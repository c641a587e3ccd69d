/*
 * Answers the companion app's API calls for pairing, status and streaming access, through the
 * endpoints handed to the FastCGI layer. Pairing calls go from token text to connection id in the
 * pairing back end and from there to the pairing status in device_map. The other two identify the
 * phone by its client certificate through cert_index, which lumbrin_refresh_cli_cert_hash derives
 * from device_map. All of this is guarded by the state lock, taken before the back end's lock and
 * before the runtime lock. Handlers return either true with a response or false with an error.
 */
#include "companion/lumbrin/ldx_request_handler.h"

#include "companion/lumbrin/ldx_pair.h"
#include "companion/lumbrin/ldx_webserver.h"

#include <chrono>
#include <cstring>

namespace lumbrin {
namespace {

int64_t now_us(const lumbrin_state& s)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(s.clock->wall().time_since_epoch()).count();
}

// The handlers get their state as an untyped pointer, so what ldx_request_handler_init passes on
// must be a lumbrin_state that stays alive until ldx_request_handler_free.
lumbrin_state* state_of(void* user_data) { return static_cast<lumbrin_state*>(user_data); }

void keepalive(lumbrin_state* s)
{
    if (s->hooks) s->hooks->keepalive();
}

void feedback(lumbrin_state* s, uint32_t event)
{
    if (s->hooks) s->hooks->state_event(event);
}

void pairing_indication(lumbrin_state* s)
{
    if (s->hooks) s->hooks->pairing_indication();
}

// Drops its JSON value on every return path; release() gives the reference to the caller and
// leaves nothing to drop.
struct JsonRef {
    json_t* j = nullptr;
    ~JsonRef() { json_decref(j); }
    json_t* release() { return std::exchange(j, nullptr); }
};

// Tells the app whether a token could be used for pairing, without consuming it or counting an
// attempt. LDX_PAIR_ACCEPTED here means only that the token is fresh and the window open.
bool handle_token(lumbrin_state* s, const ldx_api_header* header, json_t** response, GError** error)
{
    keepalive(s);
    const char* text = nullptr;
    json_error_t jerr{};
    // Fails for a missing key or a wrong type and also for a request without params; further keys
    // are ignored. The unpacked text belongs to header->params and is not freed here.
    if (json_unpack_ex(header->params, &jerr, 0, "{s:s}", "pairingToken", &text) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_request_handler_quark(), LDX_API_INVALID_REQUEST, &jerr,
                                      "missing or invalid session token");
        return false;
    }
    // The window takes the back end's lock, which is never taken before the state lock.
    const bool window_open = check_pairing_window_locked();
    std::unique_lock lock(s->lock);
    uint32_t token = 0;
    PairingStatusRef ps = map_token_to_pairing_status(s->device_map, text, &token);
    uint32_t code;
    if (!ps) {
        code = LDX_PAIR_NO_SUCH_REQUEST;
    } else if (ps->result != LDX_PAIR_NONE) {
        // Any earlier outcome makes the answer "invalid token", even a mere wrong PIN that the
        // back end would still let the phone correct.
        code = LDX_PAIR_INVALID_TOKEN;
    } else if (window_open) {
        code = LDX_PAIR_ACCEPTED;
    } else {
        code = LDX_PAIR_SESSION_EXPIRED;
        // The expiry is remembered in the status, so it is reported as such once; the next check
        // finds a result other than LDX_PAIR_NONE and answers with LDX_PAIR_INVALID_TOKEN.
        ps->result = LDX_PAIR_SESSION_EXPIRED;
    }
    g_debug("Token status check conn=%s token=0x%06x: 0x%x (%s) ps->rc=0x%x", ps ? ps->connection_id.c_str() : "n/a",
            token, code, ldx_pair_result_name(code), ps ? ps->result : 255u);
    *response = json_pack("{s:i}", "code", int(code));
    lock.unlock();
    // status_changed is called only after the state lock is released, here as in handle_pair. A
    // new call to it should keep to that.
    if (code == LDX_PAIR_SESSION_EXPIRED && s->hooks) s->hooks->status_changed();
    return true;
}

// Lets the back end decide, merges the decision into the stored status, and on acceptance
// registers the certificate with the web server. Two results are in play: `result` is the answer
// to this call, ps->result the lasting state of the connection. A refused pairing is still a
// successful call whose response carries the code; only bad parameters, an unknown token or a
// failed registration return an error.
bool handle_pair(lumbrin_state* s, const ldx_api_header* header, const ldx_client_info* client, json_t** response,
                 GError** error)
{
    keepalive(s);
    const char *text = nullptr, *pin = nullptr, *name = nullptr, *cert = nullptr;
    json_error_t jerr{};
    if (json_unpack_ex(header->params, &jerr, 0, "{s:s, s:s, s:s, s:s}", "pairingToken", &text, "activationPIN",
                       &pin, "deviceFriendlyName", &name, "LDXClientCert", &cert) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_request_handler_quark(), LDX_API_INVALID_REQUEST, &jerr,
                                      "invalid pairing parameters");
        return false;
    }
    std::unique_lock lock(s->lock);
    uint32_t token = 0;
    PairingStatusRef ps = map_token_to_pairing_status(s->device_map, text, &token);
    if (!ps) {
        g_set_error(error, ldx_request_handler_quark(), LDX_API_INVALID_REQUEST,
                    "no connection match for token 0x%06x found", token);
        return false;
    }
    ldx_app_request request{token, name, pin, cert};
    PairedDeviceRef device;
    std::string details;
    // Called with the state lock held, which sets the order of the two locks: state first, back
    // end second.
    const uint32_t result = ldx_pair_new_device(&request, &device, &details);
    const bool has_details = !details.empty();
    g_message("Pairing request for client '%s' with token 0x%06x rc=0x%x (%s) details: %s",
              client && client->remote_addr ? client->remote_addr->c_str() : "unknown", token, result,
              ldx_pair_result_name(result), has_details ? details.c_str() : "N/A");

    const uint32_t before = ps->result;
    // The status file follows every change, so a crash cannot forget an accepted phone nor let
    // its consumed request be used again.
    auto changed = [&] {
        // On the success path the lock is already released when this runs, on the others it is
        // still held.
        if (lock.owns_lock()) lock.unlock();
        if (s->hooks) s->hooks->status_changed();
    };
    // An accepted connection keeps its status when the same token comes again. The back end has
    // consumed the token by then, so the response reports a refusal while the paired phone stays
    // paired.
    if (ps->result == LDX_PAIR_ACCEPTED) {
        g_warning("Caller tried to pair the same request again");
    } else if (ps->result == LDX_PAIR_NONE || ps->result == LDX_PAIR_INVALID_PIN ||
               ps->result == LDX_PAIR_INTERNAL_ERROR) {
        // An internal error is left behind by a registration that failed; the back end reopened
        // the request, so the phone's retry decides anew.
        ps->result = result;
        if (has_details) ps->additional_info = details;
    }
    JsonRef data{json_pack("{s:s, s:i, s:o}", "status", ldx_pair_result_name(result), "code", int(result), "details",
                           has_details ? json_string(details.c_str()) : json_null())};

    // Both are needed: on a repeated call ps->result is still LDX_PAIR_ACCEPTED from before, but
    // `result` is not, and nothing may be registered again.
    if (result == LDX_PAIR_ACCEPTED && ps->result == LDX_PAIR_ACCEPTED) {
        GError* err = nullptr;
        const bool registered = s->hooks ? s->hooks->register_client(device ? device->cert.get() : nullptr, &err)
                                         : ldx_webserver_register_client(device ? device->cert.get() : nullptr, &err);
        if (!registered) {
            g_set_error(error, ldx_request_handler_quark(), LDX_API_INTERNAL_ERROR, "register client certificate: %s",
                        err ? err->message : "unknown error");
            g_clear_error(&err);
            // This value is one of those that the next attempt may overwrite; together with the
            // reopened request it lets the phone repeat the call with the same token, name and
            // certificate.
            ps->result = LDX_PAIR_INTERNAL_ERROR;
            // The web server does not know the phone: let its retry pair with the same token.
            if (!ldx_pair_reopen_request(token)) g_warning("Could not reopen pairing request 0x%06x", token);
            feedback(s, LDX_EVENT_APP_ERROR);
            changed();
            return false;
        }
        feedback(s, LDX_EVENT_PAIRING_SUCCESS);
        pairing_indication(s);
        // The index is rebuilt from ps->device, so the device has to be stored before the refresh.
        ps->device = device;
        // lumbrin_refresh_cli_cert_hash takes the state lock itself, so it must be free by now.
        // The refresh comes before the response, so the phone's next call already finds its
        // certificate in the index.
        lock.unlock();
        lumbrin_refresh_cli_cert_hash(s);
        changed();
        *response = data.release();
        return true;
    }
    feedback(s, LDX_EVENT_PAIRING_FAILURE);
    pairing_indication(s);
    // A second wrong PIN leaves LDX_PAIR_INVALID_PIN as it was and causes no status update; the
    // first one does.
    if (ps->result != before) changed();
    *response = data.release();
    return true;
}

// Adds the holster keys unless there is no holster status file.
bool add_holster_info(json_t* data, const ldx_runtime_info& rt, GError** error)
{
    if (rt.holster_status == LDX_HOLSTER_NO_FILE) return true;
    if (json_object_set_new(data, "holsterConnectionStatus", json_integer(rt.holster_status)) != 0) {
        g_set_error_literal(error, ldx_request_handler_quark(), LDX_API_INTERNAL_ERROR,
                            "Failed to add holsterConnectionStatus to JSON object");
        return false;
    }
    // The battery level is sent only for a connected holster. If adding it fails, the connection
    // status added above stays in the object.
    if (rt.holster_status == LDX_HOLSTER_CONNECTED &&
        json_object_set_new(data, "holsterBatteryLevel", json_integer(rt.holster_battery)) != 0) {
        g_set_error_literal(error, ldx_request_handler_quark(), LDX_API_INTERNAL_ERROR,
                            "Failed to add holsterBatteryLevel to JSON object");
        return false;
    }
    return true;
}

// Adds lastKnownLocation with all its fields or, on any failure, nothing at all.
bool add_gps_data(json_t* data, const ldx_runtime_info& rt, int64_t now_s, GError** error)
{
    auto fail = [&](const char* text) {
        g_set_error_literal(error, ldx_request_handler_quark(), LDX_API_INTERNAL_ERROR, text);
        return false;
    };
    // GLib returns null for a time outside the range it can represent, which is also the only
    // purpose of building `now` below.
    GDateTime* fix = g_date_time_new_from_unix_utc(rt.fix_time);
    if (!fix) return fail("Failed to create UTC time from GPS fix timestamp");
    gchar* stamp = g_date_time_format_iso8601(fix);
    g_date_time_unref(fix);
    if (!stamp) return fail("Failed to format GPS fix timestamp");
    std::string timestamp = stamp;
    g_free(stamp);
    GDateTime* now = g_date_time_new_from_unix_utc(now_s);
    if (!now) return fail("Could not get current time");
    g_date_time_unref(now);
    // Keeps the age from becoming negative, as it could after the clock was set back. A fix at
    // 1000 s seen at 1060 s gives age 60; equal times give 0.
    if (rt.fix_time > now_s) return fail("GPS sample time is newer than current time");
    // The age is cast because the "I" format reads a json_int_t from the variable arguments, and a
    // narrower type there would be undefined behaviour.
    json_t* loc = json_pack("{s:s, s:I, s:f, s:f, s:f}", "timestamp", timestamp.c_str(), "age",
                            json_int_t(now_s - rt.fix_time), "longitude", rt.longitude, "latitude", rt.latitude,
                            "eph", rt.eph);
    if (!loc) return fail("Failed to create GPS data JSON object");
    if (json_object_set_new(data, "lastKnownLocation", loc) != 0) return fail("Failed to add lastKnownLocation to JSON object");
    return true;
}

// The caller's paired device; under the state lock.
PairedDeviceRef device_of(lumbrin_state& s, const ldx_client_info& client, GError** error)
{
    return map_client_cert_to_paired_device(s.cert_index, client.cert.get(), now_us(s), error);
}

} // namespace

GQuark ldx_request_handler_quark() { return g_quark_from_static_string(kRequestHandlerDomain); }

bool DaemonHooks::register_client(lumbrin_cert* cert, GError** error)
{
    return ldx_webserver_register_client(cert, error);
}

// Rebuilds the index from fingerprint to pairing status from scratch, so devices that have left
// device_map vanish from it too. Must be called without the state lock and after each change of a
// paired device. If two connections hold the same certificate, the one visited later wins. The
// entries share their status objects with device_map.
bool lumbrin_refresh_cli_cert_hash(lumbrin_state* state)
{
    g_return_val_if_fail(state, false);
    std::lock_guard lock(state->lock);
    state->cert_index.clear();
    for (const auto& [id, ps] : state->device_map) {
        if (!ps || !ps->device) continue;
        if (!ps->device->cert) {
            g_warning("Paired device of connection '%s' has no client certificate", id.c_str());
            continue;
        }
        state->cert_index[ps->device->cert->fingerprint] = ps;
    }
    const size_t n = state->cert_index.size();
    g_debug("Updated client cert hash with %d entr%s", int(n), n == 1 ? "y" : "ies");
    return true;
}

// Reads 1 to 8 hexadecimal digits in either case, the most that fit 32 bits, so the shift cannot
// lose a digit. A "0x" prefix, sign or blank is refused.
std::optional<uint32_t> ldx_parse_pairing_token(const char* text)
{
    if (!text) return std::nullopt;
    const size_t n = std::strlen(text);
    if (n == 0 || n > 8) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = g_ascii_xdigit_value(text[i]);
        if (d < 0) return std::nullopt;
        // "1f" gives 1 first, then 1 << 4 | 15 = 31.
        value = value << 4 | uint32_t(d);
    }
    return value;
}

// Besides the lookup this records the access time in the shared device, so callers need the state
// lock held for writing, even for a call that only reads. A null certificate is treated like an
// unknown one.
PairedDeviceRef map_client_cert_to_paired_device(const CertIndex& index, const lumbrin_cert* cert, int64_t now_us,
                                                 GError** error)
{
    auto it = cert ? index.find(cert->fingerprint) : index.end();
    if (it == index.end() || !it->second) {
        g_set_error_literal(error, ldx_request_handler_quark(), LDX_API_UNKNOWN_ERROR,
                            "no pairing match for client certificate");
        return {};
    }
    if (!it->second->device) {
        g_set_error_literal(error, ldx_request_handler_quark(), LDX_API_INVALID_PARAMETER,
                            "no paired device mapped to certificate");
        return {};
    }
    it->second->device->last_access = now_us;
    return it->second->device;
}

// Goes from text to number, from number to connection id in the back end, and from id to status.
// An empty result covers an unreadable token, one the back end does not know, and a connection
// that is not in the map. token_out is 0 for unreadable text, otherwise the parsed number even
// when no connection matches, for use in messages.
PairingStatusRef map_token_to_pairing_status(const DeviceMap& map, const char* token_text, uint32_t* token_out)
{
    auto token = ldx_parse_pairing_token(token_text);
    if (token_out) *token_out = token.value_or(0);
    if (!token) {
        g_debug("No connection map registered for token '%s'", token_text ? token_text : "");
        return {};
    }
    auto id = ldx_pair_connection_id_from_token(*token);
    auto it = id ? map.find(*id) : map.end();
    if (it == map.end()) {
        g_debug("No connection map registered for token 0x%06x", *token);
        return {};
    }
    return it->second;
}

bool handle_pairing_request(const ldx_api_header* header, const ldx_client_info* client, json_t** response,
                            void* user_data, GError** error)
{
    lumbrin_state* s = state_of(user_data);
    if (header->method == "token") return handle_token(s, header, response, error);
    // The endpoint table names only "pair" and "token" for this handler, so whatever is not
    // "token" is treated as "pair"; a third method there needs its own branch here.
    return handle_pair(s, header, client, response, error);
}

bool handle_status_request(const ldx_api_header*, const ldx_client_info* client, json_t** response, void* user_data,
                           GError** error)
{
    lumbrin_state* s = state_of(user_data);
    keepalive(s);
    std::lock_guard lock(s->lock);
    PairedDeviceRef device = device_of(*s, *client, error);
    if (!device) return false;
    const int64_t now_s = now_us(*s) / 1000000;
    // Readers share the runtime lock; it is taken second, after the state lock, and held until the
    // response is built so that the values belong together.
    std::shared_lock rlock(s->runtime.lock);
    const ldx_runtime_info& rt = s->runtime;
    json_t* data = json_pack("{s:i, s:i}", "batteryLevel", int(rt.battery_level), "storageAvailable",
                             int(rt.storage_available));
    if (!data) {
        g_set_error_literal(error, ldx_request_handler_quark(), LDX_API_INTERNAL_ERROR, "could not pack response");
        return false;
    }
    GError* err = nullptr;
    // Holster and GPS data are extras: a failure is logged and the answer goes out without them.
    // `err` has to be cleared each time, as GLib expects a null error for the next call.
    if (!add_holster_info(data, rt, &err)) {
        g_message("%s", err->message);
        g_warning("Could not add holster info: %s", err->message);
        g_clear_error(&err);
    }
    if (rt.gps_enabled && rt.gps_fix_recorded && !add_gps_data(data, rt, now_s, &err)) {
        g_warning("Could not add GPS data: %s", err->message);
        g_clear_error(&err);
    }
    *response = data;
    return true;
}

bool handle_access_request(const ldx_api_header*, const ldx_client_info* client, json_t** response, void* user_data,
                           GError** error)
{
    lumbrin_state* s = state_of(user_data);
    keepalive(s);
    std::lock_guard lock(s->lock);
    PairedDeviceRef device = device_of(*s, *client, error);
    if (!device) return false;
    std::string path;
    GError* err = nullptr;
    // The session token is a file in token_dir, created for the paired device's user. Only its
    // base name is sent to the phone, so the directory stays unknown to it.
    if (!ldx_util_generate_session_token(s->token_dir.c_str(), device->user_id, &path, &err)) {
        g_set_error_literal(error, ldx_request_handler_quark(), LDX_API_INTERNAL_ERROR,
                            err ? err->message : "could not create session token");
        g_clear_error(&err);
        return false;
    }
    g_message("Generated session token for user '%s' on device '%s' (%s)", device->user_id.c_str(),
              device->friendly_name ? device->friendly_name->c_str() : "<unnamed device>",
              client->remote_addr ? client->remote_addr->c_str() : "unknown");
    gchar* name = g_path_get_basename(path.c_str());
    *response = json_pack("{s:s, s:i, s:b, s:s}", "sessionToken", name, "accessLevel", int(s->access_level),
                          "locationData", s->location_data ? 1 : 0, "shownUserID",
                          s->config.shown_id ? s->config.shown_id->c_str() : "");
    // Freed only after packing, which copies the string into the JSON value.
    g_free(name);
    if (!*response) {
        g_set_error_literal(error, ldx_request_handler_quark(), LDX_API_INTERNAL_ERROR, "could not pack response");
        return false;
    }
    return true;
}

// The status and access handlers look up the device by client->cert and refuse a caller without a
// known one; the pairing handler does not, as a phone has no registered certificate before it is
// paired.
std::vector<ldx_fcgi_endpoint_def> ldx_request_handler_endpoints()
{
    return {
        {kPairingPath, handle_pairing_request, "pair,token", true, false, kPairingCallLimit, nullptr},
        {kStatusPath, handle_status_request, "getStatus", false, true, 0, nullptr},
        {kAccessPath, handle_access_request, "streaming", false, true, kAccessCallLimit, nullptr},
    };
}

bool ldx_request_handler_init(lumbrin_state* state, GError** error, const FcgiSocketConfig& socket)
{
    g_return_val_if_fail(state, false);
    return ldx_fcgi_init(ldx_request_handler_endpoints(), state, error, socket);
}

void ldx_request_handler_free() { ldx_fcgi_free(); }

} // namespace lumbrin
