// The companion app's FastCGI endpoints: registers them on the responder, checks every request
// (method, content type, size, JSON header, API method, call limit, API version, parameters,
// client certificate), calls the endpoint's handler and writes its JSON reply or an HTTP error page.
// One layer per process; requests are handled on the main context that registered it.
#pragma once

#include "companion/lumbrin/ldx_json_api.h"
#include "companion/lumbrin/lumbrin_cert.h"

#include <glib.h>
#include <jansson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbrin {

inline constexpr const char* kFcgiDomain = "ldx_fcgi";
GQuark ldx_fcgi_quark();
inline constexpr int kFcgiRegistrationError = 2;

inline constexpr const char* kFcgiSocket = "/run/lumbrin/lumbrin.socket";
inline constexpr const char* kFcgiAppName = "lumbrin";
inline constexpr const char* kFcgiGroup = "www";
inline constexpr int kFcgiBacklog = 20;
// The body buffer is the announced length plus one byte; this bounds it.
inline constexpr size_t kMaxRequestBody = 1048574;

struct ldx_client_info {
    std::optional<std::string> remote_addr;
    CertRef cert;  // none when the web server passed no certificate
    std::optional<std::string> tls_protocol;
};

// On true the handler sets `response` to a JSON object (the reply's "data"); on false it sets
// `error` with an API error code.
using ldx_fcgi_handler = bool (*)(const ldx_api_header* header, const ldx_client_info* client, json_t** response,
                                  void* user_data, GError** error);

struct ldx_fcgi_endpoint_def {
    const char* path;
    ldx_fcgi_handler handler;
    const char* methods;  // comma-separated
    bool params_required;
    bool cert_required;
    uint32_t call_limit;  // 0: none
    void* user_data;      // null: the layer's common user data
};

// Where the responder listens; the defaults are the daemon's.
struct FcgiSocketConfig {
    std::string socket_path = kFcgiSocket;
    std::string app_name = kFcgiAppName;
    std::string group = kFcgiGroup;
    int backlog = kFcgiBacklog;
};

// A second call is refused with a critical warning. Any failure releases what was registered.
bool ldx_fcgi_init(const std::vector<ldx_fcgi_endpoint_def>& endpoints, void* common_user_data, GError** error,
                   const FcgiSocketConfig& socket = {});
// Every endpoint's call counter back to 0.
void ldx_fcgi_reset_call_counters();
// Releases the responder (its socket goes) and the endpoint table.
void ldx_fcgi_free();

// The HTTP page for an error code: 3 → 405, 2 and 4 → 400, anything else → 500 with the code.
std::string ldx_fcgi_error_page(int code);

} // namespace lumbrin
