// The companion app's JSON API: its error codes and error objects, the request header every call
// starts with, and API version texts.
#pragma once

#include <glib.h>
#include <jansson.h>

#include <cstdint>
#include <string>

namespace lumbrin {

inline constexpr const char* kJsonApiDomain = "ldx_json_api";
GQuark ldx_json_api_quark();

enum ldx_api_error : int {
    LDX_API_INVALID_METHOD = 1000,
    LDX_API_INVALID_VERSION = 1001,
    LDX_API_INVALID_REQUEST = 1002,
    LDX_API_INVALID_PARAMETER = 1003,
    LDX_API_MISSING_PARAMETERS = 1004,
    LDX_API_INTERNAL_ERROR = 1005,
    LDX_API_REQUEST_LIMIT = 1006,
    LDX_API_UNKNOWN_ERROR = 1007,
};
// Header problems that are no API error of their own (answered with the 400 page).
inline constexpr int kJsonApiBadHeader = 2;

inline constexpr int kServerApiMajor = 1;
inline constexpr int kServerApiMinor = 2;
inline constexpr const char* kServerApiVersion = "1.2";

// The code's name; "Unknown error" below 1000 and for 1007; null above 1007.
const char* ldx_json_api_error_name(int code);

// {"code": code, "message": text}: the code's name without `fmt`, else the formatted text. Codes
// above 1007 are refused (null, critical warning).
json_t* ldx_json_api_build_error(int code, const char* fmt, ...) G_GNUC_PRINTF(2, 3);

struct ldx_api_header {
    std::string api_version;
    std::string method;
    std::string context;
    json_t* params = nullptr;  // owned; null when the request had none
    ldx_api_header() = default;
    ldx_api_header(const ldx_api_header&) = delete;
    ldx_api_header& operator=(const ldx_api_header&) = delete;
    ~ldx_api_header() { json_decref(params); }
};

// The body must be a JSON object with exactly `apiVersion`, `context` and `method` (strings) and
// optionally `params`; the version must pass the version syntax. Errors: code 2 (not JSON, other
// keys or types), 1001 (version syntax).
bool ldx_json_api_parse_header(const char* body, size_t length, ldx_api_header* out, GError** error);

// Digit groups of 1 to 5 digits, each but the first after exactly one dot, at least one dot;
// a trailing dot passes.
bool ldx_json_api_version_syntax_ok(const char* text);
// The syntax and "%d.%d" with both parts read.
bool parse_version(const char* text, int* major, int* minor);

struct ldx_version {
    int major;
    int minor;
};
// 0 equal, 1 when a is older than b, 2 when a is newer, 3 when one is missing.
int ldx_compare_version(const ldx_version* a, const ldx_version* b);

} // namespace lumbrin
