/*
 * Decides pairing attempts against a table of controller requests, keyed by token and filled once
 * at start. ldx_pair_new_device takes a request through window, token, PIN and certificate checks
 * and records the outcome in its status, so that later calls with the same token get the stored
 * verdict. The window is not kept as a flag but read from the state of a timer that
 * ldx_pair_init_backend starts when undocking was recent enough. Functions lock the back end's
 * mutex themselves, which is not recursive, so none may be called with it held.
 */
#include "companion/lumbrin/ldx_pair.h"

#include "base/error.h"

#include <map>
#include <mutex>

namespace lumbrin {

GQuark ldx_pair_quark() { return g_quark_from_static_string(kPairDomain); }

namespace {

// A controller request and what has happened to it. `app` keeps what the phone sent first, and
// later calls are compared with it; `accepted` holds the certificate of a successful pairing and
// is what permits a reopening.
struct InternalRequest {
    uint32_t token = 0;
    uint32_t status = LDX_PAIR_NONE;
    ScuRequestRef scu;
    std::optional<ldx_app_request> app;
    CertRef accepted;
    std::optional<std::string> message;  // why the request can no longer be used
    uint32_t attempts = 0;
};

struct Backend {
    int64_t undocking_time = 0;
    uint32_t timeout_s = 0;
    uint32_t pin_attempts = 0;
    std::vector<ScuRequestRef> requests;
    ldx_util_timer* timer = nullptr;
    std::function<void()> on_window_closed;
    const bwc::Clock* clock = nullptr;
    std::mutex mu;
    std::map<uint32_t, InternalRequest> table;

    // Wall-clock microseconds since the epoch, the unit in which undocking, request and expiry
    // times are compared.
    int64_t now() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(clock->wall().time_since_epoch()).count();
    }
};

Backend* g_backend = nullptr;

// A disabled timer stands for a window without end (timeout 0). A timer that was never started
// stays ready and so counts as closed.
bool window_open(const Backend& b)
{
    const uint32_t state = ldx_util_timer_get_status(b.timer, nullptr);
    return state == LDX_TIMER_RUNNING || state == LDX_TIMER_DISABLED;
}

// Usable means untouched, or failed only by a wrong PIN with attempts left. With a limit of 3 the
// token is still usable after one and two wrong PINs; any other status is final until the request
// is reopened.
bool token_usable(const Backend& b, const InternalRequest& r)
{
    return r.status == LDX_PAIR_NONE ||
           (r.status == LDX_PAIR_INVALID_PIN && (b.pin_attempts == 0 || r.attempts < b.pin_attempts));
}

// The request must have been made strictly before now, while a request that expires exactly now
// still passes. ldx_pair_scu_requests repeats these two conditions and must be kept in step.
bool validate_scu_pair_req(const ldx_scu_request& r, int64_t now, GError** error)
{
    if (!(r.request_time < now)) {
        g_set_error_literal(error, ldx_pair_quark(), 3, "timestamp is invalid");
        return false;
    }
    if (r.expiry < now) {
        g_set_error_literal(error, ldx_pair_quark(), 3, "request token has expired");
        return false;
    }
    return true;
}

// Ends the use of a token. The message doubles as the mark that this has happened and is handed
// out again on later calls; a second invalidation logs a warning and overwrites the first reason
// and status.
void invalidate_pairing_token(InternalRequest& r, uint32_t result, std::optional<std::string> message)
{
    if (r.message) g_warning("token 0x%06x has already been invalidated?!", r.token);
    r.message = message ? std::move(*message) : bwc::strprintf("Token is not valid (0x%04x)", result);
    r.status = result;
}

gboolean window_expired(ldx_util_timer*, const char* name, gpointer)
{
    g_message("Timer '%s' has expired. Pairing will no longer be available", name);
    // The back end is not locked here: the daemon's update takes the lock itself.
    if (g_backend && g_backend->on_window_closed) g_backend->on_window_closed();
    return TRUE;
}

// Letter case is ignored. An empty PIN never matches, not even when the request itself carries an
// empty one.
bool pins_match(const std::string& given, const std::string& expected)
{
    return !given.empty() && g_ascii_strcasecmp(given.c_str(), expected.c_str()) == 0;
}

} // namespace

bool ldx_pair_init_backend(const PairBackendConfig* config, GError** error)
{
    g_return_val_if_fail(g_backend == nullptr, false);
    g_return_val_if_fail(config != nullptr && config->undocking_time.has_value(), false);
    auto* b = new Backend;
    b->undocking_time = *config->undocking_time;
    b->timeout_s = config->pairing_timeout_s;
    b->pin_attempts = config->pin_attempts;
    b->requests = config->requests;
    b->on_window_closed = config->on_window_closed;
    b->clock = config->clock ? config->clock : &bwc::SystemClock::instance();
    if (b->pin_attempts == 0) g_warning("Pairing PIN code attempt counter is disabled");

    b->timer = ldx_util_timer_new(kPairingTimerName, LDX_TIMER_READY, kPairingTimerDefaultMs, false, window_expired,
                                  nullptr, config->loop ? *config->loop : glib_timer_loop());
    const int64_t now = b->now();
    if (!b->timer) {
        g_warning("Could not create the pairing timer. Pairing disabled");
    } else if (b->timeout_s == 0) {
        // With timeout 0 the undocking time plays no part; the disabled state alone keeps the
        // window open.
        ldx_util_timer_disable(b->timer);
        g_message("LDX Pairing timeout is disabled");
    } else if (b->undocking_time > now) {
        g_warning("Undocking time is %s after current time. Pairing disabled",
                  ldx_util_duration_str((b->undocking_time - now) / G_USEC_PER_SEC).c_str());
    } else {
        // The window counts from undocking, not from process start, so a restart does not extend
        // it. With a timeout of 300 s and undocking 100 s ago, 200 s remain and the timer is set
        // to 200000 ms. If the time is already over, or undocking lies in the future, the timer is
        // simply not started.
        const int64_t expiry = b->undocking_time + int64_t(b->timeout_s) * G_USEC_PER_SEC;
        if (expiry <= now) {
            g_message("LDX pairing window expired %s ago", ldx_util_duration_str((now - expiry) / G_USEC_PER_SEC).c_str());
        } else {
            const int64_t remaining_ms = (expiry - now) / 1000;
            // A remainder below the timer's minimum keeps the default interval.
            if (remaining_ms >= kTimerMinIntervalMs && remaining_ms <= int64_t(UINT32_MAX))
                ldx_util_timer_set_interval(b->timer, static_cast<uint32_t>(remaining_ms));
            ldx_util_timer_start(b->timer);
            g_message("LDX Paring requests will be valid for the next %s (%d minutes after undocking)",
                      ldx_util_duration_str((expiry - now) / G_USEC_PER_SEC).c_str(), static_cast<int>(b->timeout_s / 60));
        }
    }

    int n = 0;
    for (const auto& r : b->requests) {
        InternalRequest ir;
        ir.token = r->pairing_token;
        ir.scu = r;
        // Of several requests with the same token the last one in the list wins. Expired ones are
        // entered too, so that a phone using one is told why it fails.
        b->table.insert_or_assign(r->pairing_token, std::move(ir));
        g_message("[%02d] Initialised SCU Pairing request with token=0x%06x: Created: %s %s: %s", n++, r->pairing_token,
                  ldx_util_date_str(r->request_time).c_str(), r->expiry >= now ? "Expiry" : "Expired",
                  ldx_util_date_str(r->expiry).c_str());
    }
    g_backend = b;
    g_debug("Lumbrin pairing backend initialised");
    (void)error;
    return true;
}

void ldx_pair_free_backend()
{
    Backend* b = g_backend;
    if (!b) return;
    {
        // The inner block releases the lock before the back end is deleted, since a mutex must not
        // be destroyed while held.
        std::lock_guard lock(b->mu);
        b->table.clear();
        ldx_util_timer_destroy(b->timer);
        b->timer = nullptr;
        b->requests.clear();
    }
    g_backend = nullptr;
    delete b;
}

bool check_pairing_window_locked()
{
    Backend* b = g_backend;
    if (!b) return false;
    std::lock_guard lock(b->mu);
    return window_open(*b);
}

int ldx_pair_scu_requests(bool only_valid)
{
    Backend* b = g_backend;
    if (!b) return -1;
    std::lock_guard lock(b->mu);
    if (!only_valid) return static_cast<int>(b->table.size());
    const int64_t now = b->now();
    int n = 0;
    // The pairing window is not considered here; a caller that needs both asks
    // check_pairing_window_locked as well.
    for (const auto& [token, r] : b->table)
        if (token_usable(*b, r) && r.scu->request_time < now && r.scu->expiry >= now) ++n;
    return n;
}

std::optional<std::string> ldx_pair_connection_id_from_token(uint32_t token)
{
    Backend* b = g_backend;
    if (!b) return std::nullopt;
    std::lock_guard lock(b->mu);
    // Status and expiry are not checked, so a consumed or expired token still leads to its
    // connection. The caller needs this to find the pairing status of a token that was used
    // before.
    auto it = b->table.find(token);
    if (it == b->table.end()) return std::nullopt;
    return it->second.scu->connection_id;
}

uint32_t ldx_pair_new_device(const ldx_app_request* app, PairedDeviceRef* device_out, std::string* details_out)
{
    Backend* b = g_backend;
    g_return_val_if_fail(b != nullptr && app != nullptr && device_out != nullptr, LDX_PAIR_MISSING_ARGUMENTS);
    std::string details;
    // The lambda holds the lock for the whole decision and gives all outcomes one exit, where the
    // reason is copied out after unlocking.
    const uint32_t result = [&]() -> uint32_t {
        std::lock_guard lock(b->mu);
        auto it = b->table.find(app->pairing_token);
        if (it == b->table.end()) {
            details = bwc::strprintf("no available SCU requests for token 0x%06x", app->pairing_token);
            return LDX_PAIR_NO_SUCH_REQUEST;
        }
        InternalRequest& r = it->second;
        // A closed window is reported without touching the request: no attempt is counted and the
        // token keeps its status.
        if (!window_open(*b)) {
            details = "pairing session window has expired";
            return LDX_PAIR_SESSION_EXPIRED;
        }
        if (!token_usable(*b, r)) {
            details = r.message.value_or("");
            return r.status;
        }
        // The first call fixes name and certificate for this token; only the PIN may differ on a
        // retry. Anything else changed makes the token invalid for good, whatever the PIN.
        if (!r.app) {
            r.app = *app;
        } else if (r.app->friendly_name != app->friendly_name || r.app->client_cert != app->client_cert) {
            invalidate_pairing_token(r, LDX_PAIR_INVALID_TOKEN, "app request has changed between calls");
            details = *r.message;
            return r.status;
        } else {
            r.app->pin = app->pin;
        }
        GError* err = nullptr;
        if (!validate_scu_pair_req(*r.scu.get(), b->now(), &err)) {
            invalidate_pairing_token(r, LDX_PAIR_TOKEN_EXPIRED, std::string(err->message));
            g_error_free(err);
            details = *r.message;
            return r.status;
        }
        // Each call that gets this far counts, a correct PIN included. With a limit of 3 the first
        // two wrong PINs give LDX_PAIR_INVALID_PIN, the third LDX_PAIR_MAX_PIN_ATTEMPTS; a correct
        // third PIN still passes, because the count is looked at only after a mismatch.
        ++r.attempts;
        if (!pins_match(r.app->pin, r.scu->pin)) {
            if (b->pin_attempts != 0 && r.attempts >= b->pin_attempts)
                invalidate_pairing_token(r, LDX_PAIR_MAX_PIN_ATTEMPTS, "maximum PIN code attempts exceeded");
            else
                r.status = LDX_PAIR_INVALID_PIN;
            details = r.message.value_or("");
            return r.status;
        }
        if (r.app->client_cert.empty()) {
            invalidate_pairing_token(r, LDX_PAIR_BAD_CLIENT_CERT, "missing client certificate");
            details = *r.message;
            return r.status;
        }
        CertRef cert(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, true, r.app->client_cert.c_str(), nullptr,
                                           r.app->friendly_name.c_str(), &err));
        if (!cert) {
            invalidate_pairing_token(r, LDX_PAIR_BAD_CLIENT_CERT, bwc::strprintf("bad client cert (%s)", err->message));
            g_error_free(err);
            details = *r.message;
            return r.status;
        }
        if (!lumbrin_cert_validity_ok(cert.get(), *b->clock)) {
            invalidate_pairing_token(r, LDX_PAIR_BAD_CLIENT_CERT, "client certifcate is not valid");
            details = *r.message;
            return r.status;
        }
        // Kept beyond the acceptance as the proof ldx_pair_reopen_request asks for.
        r.accepted = cert;
        g_debug("Validated pairing request 0x%x (%s) for device '%s' successfully", r.token, r.scu->connection_id.c_str(),
                r.app->friendly_name.c_str());
        *device_out = PairedDeviceRef(ldx_entity_new_paired_device(r.scu->connection_id.c_str(), b->now(),
                                                                   r.app->friendly_name.c_str(),
                                                                   r.scu->user_id.c_str(), cert.get()));
        r.status = LDX_PAIR_ACCEPTED;
        // The request is left as expired although the caller gets LDX_PAIR_ACCEPTED, so the same
        // token cannot pair a second phone.
        invalidate_pairing_token(r, LDX_PAIR_TOKEN_EXPIRED, "token has been consumed");
        return LDX_PAIR_ACCEPTED;
    }();
    if (details_out) *details_out = result == LDX_PAIR_ACCEPTED ? std::string() : details;
    return result;
}

bool ldx_pair_reopen_request(uint32_t token)
{
    Backend* b = g_backend;
    if (!b) return false;
    std::lock_guard lock(b->mu);
    auto it = b->table.find(token);
    if (it == b->table.end() || !it->second.accepted) return false;
    InternalRequest& r = it->second;
    r.accepted = CertRef();
    // Without this reset a later wrong PIN would be answered with the old "token has been
    // consumed". `app` and `attempts` stay, so the retry must bring the same name and certificate.
    r.message.reset();
    r.status = LDX_PAIR_NONE;
    g_message("Pairing request 0x%06x is usable again after a failed registration", token);
    return true;
}

} // namespace lumbrin
