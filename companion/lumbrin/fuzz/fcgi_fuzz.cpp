// libFuzzer target for the companion app's request layer: the JSON header every call starts with
// and the endpoint checks that follow it (method, content type, size, body length, API method,
// call limit, version, parameters, client certificate), without a socket. The responder is a
// stand-in that hands the layer one request and collects what it writes.
//
// Input: a flag byte, then the body (up to the first NUL byte) and, after it, the client
// certificate variable's text. Flags: bits 0-1 the endpoint (pairing, status, access, none of
// them), bit 2 a wrong content type, bit 3 GET, bit 4 a content length one byte longer than the
// body, bit 5 a handler that fails, bit 6 a handler that answers nothing, bit 7 the certificate
// variable is set.
// Every request must get exactly one response: a "Status:" line and headers, and for 200 a JSON
// envelope naming apiVersion, context and method.
#include "companion/lumbrin/ldx_fcgi.h"
#include "companion/lumbrin/ldx_json_api.h"

#include "platform/libhobrin/hobrin.h"

#include <glib.h>
#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

struct hobrin {
    std::map<std::string, std::pair<hobrin_request_cb, void*>> paths;
};

struct hobrin_request {
    const char* method;
    const char* type;
    gssize length;
    std::string body;
    size_t read = 0;
    std::map<std::string, std::string> params;
    int responses = 0;
    std::string out;
};

namespace {

hobrin* g_responder = nullptr;
uint8_t g_flags = 0;

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool handler(const lumbrin::ldx_api_header* header, const lumbrin::ldx_client_info*, json_t** response, void*,
             GError** error)
{
    if (g_flags & 0x20) {
        g_set_error_literal(error, g_quark_from_static_string("fuzz"), lumbrin::LDX_API_INVALID_PARAMETER,
                            "invalid parameter");
        return false;
    }
    if (g_flags & 0x40) return true;
    *response = json_pack("{s:s, s:b}", "method", header->method.c_str(), "params", header->params != nullptr);
    return true;
}

const char* const kPaths[] = {"/norv-cgi/bwc/pairing.cgi", "/norv-cgi/bwc/status.cgi", "/norv-cgi/bwc/access.cgi"};

} // namespace

extern "C" {

hobrin* hobrin_create(const char*, const char*, const char*, int, GError**)
{
    g_responder = new hobrin;
    return g_responder;
}

gboolean hobrin_add_path(hobrin* responder, const char* path, hobrin_request_cb callback, void* record, GError**)
{
    return responder->paths.emplace(path, std::make_pair(callback, record)).second;
}

void hobrin_release(hobrin* responder)
{
    if (responder == g_responder) g_responder = nullptr;
    delete responder;
}

char* hobrin_read_parameter(hobrin_request* request, const char* name)
{
    auto it = request->params.find(name);
    return it == request->params.end() ? nullptr : g_strdup(it->second.c_str());
}

const char* hobrin_request_method(hobrin_request* request) { return request->method; }
const char* hobrin_request_content_type(hobrin_request* request) { return request->type; }
gssize hobrin_request_content_length(hobrin_request* request) { return request->length; }

gssize hobrin_read_request_body(hobrin_request* request, char* buffer, gsize length)
{
    const size_t n = std::min<size_t>(length, request->body.size() - request->read);
    memcpy(buffer, request->body.data() + request->read, n);
    request->read += n;
    return static_cast<gssize>(n);
}

gssize hobrin_write_response(hobrin_request* request, const char* text, gssize length, GError**)
{
    const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    ++request->responses;
    request->out.append(text, n);
    return static_cast<gssize>(n);
}

} // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    const std::vector<lumbrin::ldx_fcgi_endpoint_def> endpoints = {
        {kPaths[0], handler, "pair,token", true, false, 20, nullptr},
        {kPaths[1], handler, "getStatus", false, false, 0, nullptr},
        {kPaths[2], handler, "streaming", true, true, 20, nullptr},
    };
    GError* error = nullptr;
    if (!lumbrin::ldx_fcgi_init(endpoints, nullptr, &error)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    g_flags = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    hobrin_request req;
    req.body = rest.substr(0, nul);
    req.method = g_flags & 0x08 ? "GET" : "POST";
    req.type = g_flags & 0x04 ? "text/plain" : "application/json";
    req.length = static_cast<gssize>(req.body.size()) + (g_flags & 0x10 ? 1 : 0);
    req.params["REMOTE_ADDR"] = "192.168.0.2";
    req.params["SSL_PROTOCOL"] = "TLSv1.3";
    if (g_flags & 0x80) req.params["SSL_CLIENT_CERT"] = nul == std::string::npos ? "" : rest.substr(nul + 1);

    // The header parser on its own, as the layer calls it.
    {
        lumbrin::ldx_api_header header;
        GError* error = nullptr;
        if (!lumbrin::ldx_json_api_parse_header(req.body.data(), req.body.size(), &header, &error)) {
            if (!error) abort();
            g_error_free(error);
        } else if (error) {
            abort();
        }
    }
    const int endpoint = g_flags & 0x03;
    if (endpoint == 3) return 0;
    // The call limits would end every pairing and access call after 20 inputs.
    if (endpoint != 1 && (g_flags & 0x1c) == 0) lumbrin::ldx_fcgi_reset_call_counters();
    const auto& [callback, record] = g_responder->paths.at(kPaths[endpoint]);
    callback(&req, record);

    if (req.responses != 1 || req.out.rfind("Status: ", 0) != 0) abort();
    const size_t end = req.out.find("\r\n\r\n");
    if (end == std::string::npos) abort();
    if (req.out.rfind("Status: 200 OK\r\n", 0) == 0) {
        json_error_t e;
        json_t* env = json_loads(req.out.c_str() + end + 4, 0, &e);
        if (!env || !json_is_string(json_object_get(env, "apiVersion")) ||
            !json_is_string(json_object_get(env, "context")) || !json_is_string(json_object_get(env, "method")))
            abort();
        json_decref(env);
    }
    return 0;
}
