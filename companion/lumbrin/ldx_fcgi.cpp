/*
 * Answers the companion app's POST requests: a table of endpoints is registered on the responder,
 * and a request passes a fixed chain of checks before the endpoint's handler sees it.
 * ldx_fcgi_init builds the table, gives the responder a pointer to each Endpoint as the record
 * that handle gets back, and publishes the table in g_layer. Refusals before the JSON header is
 * parsed are HTTP error pages; later ones are mostly JSON envelopes that repeat the request's
 * context and method. Once init has succeeded, ldx_fcgi_free must run before init can succeed
 * again.
 */
#include "companion/lumbrin/ldx_fcgi.h"

#include "platform/libhobrin/hobrin.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace lumbrin {
namespace {

constexpr const char* kPage400 =
    "Status: 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>400 Bad Request, The request had "
    "bad syntax or was inherently impossible to be satisfied.</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\nThe "
    "request had bad syntax or was inherently impossible to be satisfied.\n</BODY></HTML>\n";
constexpr const char* kPage405 =
    "Status: 405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>405 Method "
    "Not Allowed, The method specified is not allowed.</TITLE></HEAD>\n<BODY><H1>405 Method Not Allowed</H1>\nThe "
    "method specified is not allowed.\n</BODY></HTML>\n";
constexpr const char* kPage413 =
    "Status: 413 Request Entity Too Large\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>413 Request Entity "
    "Too Large.</TITLE></HEAD>\n<BODY><H1>413 Request Entity Too Large</H1>\nThe server will not accept the "
    "request, because the request \nentity is too large.\n</BODY></HTML>\n";
constexpr const char* kPage415 =
    "Status: 415 Unsupported Media Type\r\nAllow: POST \r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>415 "
    "Unsupported Media Type, The request is not in a format acceptable for processing by this "
    "resource.</TITLE></HEAD>\n<BODY><H1>415 Unsupported Media Type</H1>\nThe request is not in a format "
    "acceptable for processing by this resource.\n</BODY></HTML>\n";
constexpr const char* kPage500 =
    "Status: 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>500 Internal Server "
    "Error</TITLE></HEAD>\n<BODY><H1>500 Internal Server Error</H1>\nThe server encountered an unexpected "
    "condition which prevented it from fulfilling the request.\nCode: 0x%06x</BODY></HTML>\n";

// One registered path with its rules. The responder keeps a raw pointer to it, so it must not move
// or be freed while the responder exists.
struct Endpoint {
    std::string path;
    ldx_fcgi_handler handler;
    std::string methods;
    bool params_required;
    bool cert_required;
    uint32_t call_limit;
    void* user_data;
    // The names split out of methods at registration; handle looks the request's method up here by
    // exact match.
    std::set<std::string> method_set;
    // Calls since registration or the last ldx_fcgi_reset_call_counters, compared with call_limit.
    uint32_t call_counter = 0;
};

struct Layer {
    // Held through unique_ptr so that an Endpoint's address, known to the responder, stays the
    // same when ownership moves into the map.
    std::map<std::string, std::unique_ptr<Endpoint>> endpoints;
    hobrin* responder = nullptr;
    void* common_user_data = nullptr;
};

// Null until ldx_fcgi_init has fully succeeded and again after ldx_fcgi_free; this is what refuses
// a second registration.
Layer* g_layer = nullptr;

// Drops its one reference at scope end. json_decref accepts null, so an empty holder needs no
// test.
struct JsonPtr {
    json_t* j = nullptr;
    ~JsonPtr() { json_decref(j); }
};

void write_text(hobrin_request* req, const std::string& text)
{
    GError* err = nullptr;
    gssize n = hobrin_write_response(req, text.c_str(), -1, &err);
    // A failed write is only logged; no second reply is tried.
    if (n < 0) {
        g_warning("Unable to send FCGI response: %s", err ? err->message : "unknown error");
        g_clear_error(&err);
        return;
    }
    g_debug("Wrote %zi to fastCGI response socket %p", n, static_cast<void*>(req));
}

void write_error_page(hobrin_request* req, int code) { write_text(req, ldx_fcgi_error_page(code)); }

// The envelope: apiVersion, context, method, then data or error.
void write_envelope(hobrin_request* req, const char* version, const ldx_api_header& header, const char* member,
                    json_t* value /* stolen */)
{
    // Takes over the caller's reference at once, so that every return below releases it.
    // json_object_set adds a reference of its own for the envelope, so both holders can let go
    // independently.
    JsonPtr owned{value};
    GError* err = nullptr;
    JsonPtr env{json_pack("{s:s, s:s, s:s}", "apiVersion", version, "context", header.context.c_str(), "method",
                          header.method.c_str())};
    if (!env.j) {
        g_set_error_literal(&err, ldx_fcgi_quark(), LDX_API_INTERNAL_ERROR, "could not pack header");
    } else if (!value || json_object_set(env.j, member, value) != 0) {
        g_set_error(&err, ldx_fcgi_quark(), LDX_API_INTERNAL_ERROR, "could not pack JSON %s response", member);
    }
    // JSON_PRESERVE_ORDER keeps the order of insertion, so data or error comes last.
    char* text = err ? nullptr : json_dumps(env.j, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    if (!err && !text)
        g_set_error_literal(&err, ldx_fcgi_quark(), LDX_API_INTERNAL_ERROR, "could convert JSON response to string");
    if (err) {
        g_warning("%s", err->message);
        write_error_page(req, err->code);
        g_error_free(err);
        return;
    }
    write_text(req, std::string("Status: 200 OK\r\nContent-Type: application/json\r\n\r\n") + text);
    free(text);
}

// An API error as a JSON reply: the code's name, or "<name> '<detail>'".
void write_api_error(hobrin_request* req, const char* version, const ldx_api_header& header, int code,
                     const char* detail)
{
    // With detail "foo", LDX_API_INVALID_METHOD reads "Invalid method 'foo'"; without a detail the
    // null format makes the builder use the plain name.
    json_t* e = detail ? ldx_json_api_build_error(code, "%s '%s'", ldx_json_api_error_name(code), detail)
                       : ldx_json_api_build_error(code, nullptr);
    write_envelope(req, version, header, "error", e);
}

// Keeps an unset variable (nullopt) apart from one set to an empty string, which the certificate
// check in handle relies on.
std::optional<std::string> param(hobrin_request* req, const char* name)
{
    char* v = hobrin_read_parameter(req, name);
    if (!v) return std::nullopt;
    std::string s = v;
    g_free(v);
    return s;
}

// Each failed check writes one reply and returns, so the order decides which error the app sees.
// The size checks must come before the body buffer is allocated, and the header must be parsed
// before any check that reads it.
void handle(hobrin_request* req, void* record)
{
    auto* ep = static_cast<Endpoint*>(record);
    // 1. Every call counts, also those refused below; the counter stops at its top.
    if (ep->call_counter < UINT32_MAX) ++ep->call_counter;
    const char* method = hobrin_request_method(req);
    const char* type = hobrin_request_content_type(req);
    const gssize length = hobrin_request_content_length(req);
    g_debug("method: %s  content_type: %s content_len: %zi  call_cntr: %u", method ? method : "none",
            type ? type : "none", length, ep->call_counter);

    // 2.
    if (!method || g_strcmp0(method, "POST") != 0 || g_strcmp0(type, "application/json") != 0) {
        g_warning("Ignoring invalid request of type '%s' with content type '%s'", method ? method : "none",
                  type ? type : "none");
        write_text(req, kPage415);
        return;
    }
    // 3.
    if (length == 0) {
        g_warning("Ignoring zero-length content (%lu)", static_cast<unsigned long>(length));
        write_text(req, kPage400);
        return;
    }
    // A negative length passes this test and is refused after the read below. The largest accepted
    // body, 1048574 bytes, needs a buffer of 1048575.
    if (length > gssize(kMaxRequestBody)) {
        g_warning("Ignoring too large request (%zi bytes)", length);
        write_text(req, kPage413);
        return;
    }
    // 4. A length the web server did not write as a number cannot match any body.
    std::string body(length > 0 ? size_t(length) + 1 : 1, '\0');
    const gssize got = hobrin_read_request_body(req, body.data(), body.size());
    // Past this check got equals a length above 0, so its cast to size_t below cannot wrap.
    if (length < 0 || got != length) {
        g_warning("Content length mis-match (got %zi, expect %zi)", got, length);
        write_text(req, kPage400);
        return;
    }
    // Cuts off the spare zero byte, since the JSON parser would refuse it as trailing data.
    body.resize(size_t(got));
    // The body carries PINs and pairing tokens: only its size is logged.
    g_debug("Request body: %zi bytes", got);

    // 5.
    ldx_api_header header;
    GError* err = nullptr;
    if (!ldx_json_api_parse_header(body.data(), body.size(), &header, &err)) {
        // The error code selects the page. No envelope is possible yet, because context and method
        // may be missing.
        write_error_page(req, err->code);
        g_error_free(err);
        return;
    }
    // Points into header, so header.method must stay unchanged until the last log line.
    const char* m = header.method.c_str();
    // 6.
    if (!ep->method_set.count(header.method)) {
        g_warning("Illegal method '%s' for endpoint '%s'", m, ep->path.c_str());
        // Errors up to the version check repeat the app's own API version; replies after it carry
        // the server's.
        write_api_error(req, header.api_version.c_str(), header, LDX_API_INVALID_METHOD, m);
        return;
    }
    // 7.
    if (ep->call_limit != 0 && ep->call_counter >= ep->call_limit) {
        write_api_error(req, header.api_version.c_str(), header, LDX_API_REQUEST_LIMIT, m);
        return;
    }
    // 8.
    ldx_version app{};
    const ldx_version server{kServerApiMajor, kServerApiMinor};
    const bool parsed = parse_version(header.api_version.c_str(), &app.major, &app.minor);
    if (!parsed) g_warning("Failed to parse app API version string");
    // An unparsed version is passed as null, which compares as 3 and is therefore refused below.
    const int cmp = ldx_compare_version(parsed ? &app : nullptr, &server);
    if (cmp == 3) g_warning("Error comparing app and LDX API versions");
    // Only the major number has to match. If the server were 1.2, an app with 1.0 (cmp 1) or 1.9
    // (cmp 2) would pass, and one with 2.0 would not.
    if (!(cmp == 0 || ((cmp == 1 || cmp == 2) && app.major == kServerApiMajor))) {
        g_warning("Unsupported version '%s' for method '%s' on endpoint '%s'", header.api_version.c_str(), m,
                  ep->path.c_str());
        write_api_error(req, header.api_version.c_str(), header, LDX_API_INVALID_VERSION,
                        header.api_version.c_str());
        return;
    }
    // 9.
    if (ep->params_required && !header.params) {
        g_warning("Missing arguments for method '%s' on endpoint '%s'", m, ep->path.c_str());
        write_api_error(req, kServerApiVersion, header, LDX_API_MISSING_PARAMETERS, nullptr);
        return;
    }
    // 10.
    ldx_client_info client;
    client.remote_addr = param(req, "REMOTE_ADDR");
    if (client.remote_addr) g_debug("Remote address: %s", client.remote_addr->c_str());
    client.tls_protocol = param(req, "SSL_PROTOCOL");
    if (client.tls_protocol) g_debug("Remote TLS version: %s", client.tls_protocol->c_str());
    // An empty variable is how the web server says that the client sent no certificate.
    if (auto pem = param(req, "SSL_CLIENT_CERT"); pem && !pem->empty()) {
        g_debug("Got SSL client certificate: '%s'", pem->c_str());
        client.cert = CertRef(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, false, pem->c_str(), nullptr, nullptr, &err));
        // A certificate that was sent but cannot be read ends the request even where the endpoint
        // does not require one.
        if (!client.cert) {
            g_warning("Could not extract client certificate: %s", err ? err->message : "unknown error");
            write_error_page(req, LDX_API_UNKNOWN_ERROR);
            g_clear_error(&err);
            return;
        }
    }
    // 11.
    if (ep->cert_required && !client.cert) {
        g_warning("Missing client cert for method '%s' on endpoint '%s'", m, ep->path.c_str());
        write_api_error(req, kServerApiVersion, header, LDX_API_UNKNOWN_ERROR, nullptr);
        return;
    }
    // 12.
    json_t* response = nullptr;
    // Both earlier uses of err return on failure, so the handler starts with an empty error, as
    // GLib expects.
    const bool ok = ep->handler(&header, &client, &response, ep->user_data, &err);
    if (ok && response) {
        // write_envelope takes over the handler's reference to response, so it must not be
        // released here.
        write_envelope(req, kServerApiVersion, header, "data", response);
    } else if (!ok && err) {
        g_warning("Callback '%s' failed: %s", m, err->message);
        // The "%s" keeps percent signs in the message literal. A code without a name builds no
        // error object, and the app then gets an error page.
        write_envelope(req, kServerApiVersion, header, "error", ldx_json_api_build_error(err->code, "%s", err->message));
    } else {
        // A handler that broke its contract still gets the request answered.
        g_warning("Callback '%s' returned %s without %s", m, ok ? "success" : "failure", ok ? "a response" : "an error");
        // Does nothing for a null response, but releases one that came with a failure lacking an
        // error.
        json_decref(response);
        write_error_page(req, LDX_API_INTERNAL_ERROR);
    }
    g_clear_error(&err);
    g_debug("Handled method '%s' for client '%s' (ret=%d)", m,
            client.remote_addr ? client.remote_addr->c_str() : "unknown", ok ? 1 : 0);
}

void free_layer(Layer* l)
{
    if (!l) return;
    // The responder goes first because it holds raw pointers to the endpoints, which the delete
    // frees.
    hobrin_release(l->responder);
    delete l;
}

} // namespace

GQuark ldx_fcgi_quark() { return g_quark_from_static_string(kFcgiDomain); }

std::string ldx_fcgi_error_page(int code)
{
    switch (code) {
    case 3: return kPage405;
    case 2:
    case 4: return kPage400;
    default:
        // The name can be null for a code outside the API's range, so a fallback text is logged.
        // On the page, code 31 appears as 0x00001f.
        g_warning("Unhandled err code 0x%x (%s) -> HTTP 500", unsigned(code),
                  ldx_json_api_error_name(code) ? ldx_json_api_error_name(code) : "unknown");
        char* s = g_strdup_printf(kPage500, unsigned(code));
        std::string page = s;
        g_free(s);
        return page;
    }
}

// Builds the whole table privately and publishes it last, so a failure leaves g_layer null and a
// later call may try again. When a layer already exists, error is left untouched.
bool ldx_fcgi_init(const std::vector<ldx_fcgi_endpoint_def>& endpoints, void* common_user_data, GError** error,
                   const FcgiSocketConfig& socket)
{
    if (g_layer) {
        g_critical("%s: the FastCGI endpoints are registered already", G_STRFUNC);
        return false;
    }
    auto layer = std::make_unique<Layer>();
    layer->common_user_data = common_user_data;
    GError* err = nullptr;
    layer->responder = hobrin_create(socket.socket_path.c_str(), socket.app_name.c_str(), socket.group.c_str(),
                                     socket.backlog, &err);
    if (!layer->responder) {
        g_propagate_prefixed_error(error, err, "init hobrin: ");
        return false;
    }
    for (const auto& def : endpoints) {
        if (!def.path) {
            g_set_error_literal(error, ldx_fcgi_quark(), kFcgiRegistrationError, "missing CGI endpoint");
            // The unique_ptr alone would delete the Layer without releasing its responder, so
            // ownership passes to free_layer from here on.
            free_layer(layer.release());
            return false;
        }
        if (layer->endpoints.count(def.path)) {
            g_set_error(error, ldx_fcgi_quark(), kFcgiRegistrationError, "duplicate CGI path '%s'", def.path);
            free_layer(layer.release());
            return false;
        }
        // Null methods become an empty string, which splits into no parts and is refused below.
        // The final braces start method_set empty.
        auto ep = std::make_unique<Endpoint>(Endpoint{def.path, def.handler, def.methods ? def.methods : "",
                                                      def.params_required, def.cert_required, def.call_limit,
                                                      def.user_data ? def.user_data : common_user_data, {}});
        gchar** parts = g_strsplit(ep->methods.c_str(), ",", -1);
        for (gchar** p = parts; *p; ++p) {
            // "a,,b" has an empty part and "a, b" has a part with a space; both are refused, since
            // such names would hardly match a request.
            if (!**p || std::strchr(*p, ' ')) {
                // The message quotes the part, so it has to be built before the list is freed.
                g_set_error(error, ldx_fcgi_quark(), kFcgiRegistrationError, "bad method '%s'", *p);
                g_strfreev(parts);
                free_layer(layer.release());
                return false;
            }
            ep->method_set.insert(*p);
        }
        g_strfreev(parts);
        if (ep->method_set.empty() || !def.handler) {
            g_set_error(error, ldx_fcgi_quark(), kFcgiRegistrationError, "bad method '%s'", ep->methods.c_str());
            free_layer(layer.release());
            return false;
        }
        // The pointer stays valid when ep moves into the map below. If adding fails, ep is still
        // owned here and outlives the responder that free_layer releases.
        if (!hobrin_add_path(layer->responder, ep->path.c_str(), handle, ep.get(), &err)) {
            g_propagate_prefixed_error(error, err, "add path '%s': ", def.path);
            free_layer(layer.release());
            return false;
        }
        g_debug("Registered FCGI endpoint '%s' with %d supported method(s)", def.path, int(ep->method_set.size()));
        layer->endpoints.emplace(def.path, std::move(ep));
    }
    g_message("Registered %u CGI enpoints(s)", unsigned(layer->endpoints.size()));
    g_layer = layer.release();
    return true;
}

void ldx_fcgi_reset_call_counters()
{
    // Counters are plain integers without a lock, so this belongs on the context that handles the
    // requests.
    if (!g_layer) return;
    for (auto& [path, ep] : g_layer->endpoints) ep->call_counter = 0;
    g_debug("Reset FCGI call counter(s)");
}

void ldx_fcgi_free()
{
    free_layer(g_layer);
    // Makes a second call harmless and lets ldx_fcgi_init register again.
    g_layer = nullptr;
}

} // namespace lumbrin
