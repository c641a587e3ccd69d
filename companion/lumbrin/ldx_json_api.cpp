/*
 * Reads the JSON header of an app request, builds JSON error objects and checks and compares API
 * versions. ldx_json_api_parse_header accepts a version by its syntax only; the caller then turns
 * it into numbers with parse_version and judges them with ldx_compare_version. The functions share
 * no changing state, and JSON objects they hand out belong to the caller.
 */
#include "companion/lumbrin/ldx_json_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace lumbrin {

GQuark ldx_json_api_quark() { return g_quark_from_static_string(kJsonApiDomain); }

const char* ldx_json_api_error_name(int code)
{
    switch (code) {
    case LDX_API_INVALID_METHOD: return "Invalid method";
    case LDX_API_INVALID_VERSION: return "Invalid API version";
    case LDX_API_INVALID_REQUEST: return "Invalid request";
    case LDX_API_INVALID_PARAMETER: return "Invalid parameter";
    case LDX_API_MISSING_PARAMETERS: return "Required parameters are missing";
    case LDX_API_INTERNAL_ERROR: return "Internal error";
    case LDX_API_REQUEST_LIMIT: return "Request limit reached";
    // Codes above LDX_API_UNKNOWN_ERROR without a case have no name and give null, so callers must
    // test for it; the other codes read "Unknown error".
    default: return code > LDX_API_UNKNOWN_ERROR ? nullptr : "Unknown error";
    }
}

json_t* ldx_json_api_build_error(int code, const char* fmt, ...)
{
    const char* name = ldx_json_api_error_name(code);
    if (!name) {
        g_critical("%s: no API error code %d", G_STRFUNC, code);
        return nullptr;
    }
    std::string message = name;
    // A formatted text replaces the name instead of being added to it.
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        char* s = g_strdup_vprintf(fmt, ap);
        va_end(ap);
        message = s;
        g_free(s);
    }
    return json_pack("{s:i, s:s}", "code", code, "message", message.c_str());
}

bool ldx_json_api_version_syntax_ok(const char* text)
{
    if (!text) return false;
    int digits = 0;
    int dots = 0;
    for (const char* p = text; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            // Five digits a part at most, so a number is 99999 or less and fits the int that
            // parse_version reads.
            if (++digits > 5) return false;
        } else if (*p == '.') {
            if (digits == 0) return false;  // a leading dot or two dots in a row
            digits = 0;
            ++dots;
        } else {
            return false;
        }
    }
    // "1.0" passes, "10" does not, for want of a dot.
    return dots > 0;
}

bool parse_version(const char* text, int* major, int* minor)
{
    if (!ldx_json_api_version_syntax_ok(text)) return false;
    int a = -1, b = -1;
    // The syntax check lets "1." through, but sscanf then finds one number and it fails here. For
    // "1.2.3" the first two numbers count. The outputs are written only on success.
    if (std::sscanf(text, "%d.%d", &a, &b) != 2 || a < 0 || b < 0) return false;
    if (major) *major = a;
    if (minor) *minor = b;
    return true;
}

int ldx_compare_version(const ldx_version* a, const ldx_version* b)
{
    // Result 0 means equal, 1 that a is older, 2 that a is newer and 3 that one is missing. The
    // major number decides first: 1.9 against 2.0 gives 1.
    if (!a || !b) return 3;
    if (a->major != b->major) return a->major < b->major ? 1 : 2;
    if (a->minor != b->minor) return a->minor < b->minor ? 1 : 2;
    return 0;
}

bool ldx_json_api_parse_header(const char* body, size_t length, ldx_api_header* out, GError** error)
{
    g_return_val_if_fail(body && out, false);
    json_error_t jerr{};
    // The length is explicit, so the body needs no terminating zero. Where a key occurs twice, the
    // last value wins.
    json_t* doc = json_loadb(body, length, 0, &jerr);
    if (!doc) {
        g_debug("Could not parse API header (JSON L%d:%d - %s", jerr.line, jerr.column, jerr.text);
        g_set_error_literal(error, ldx_json_api_quark(), kJsonApiBadHeader, "invalid or illegal JSON");
        return false;
    }
    bool ok = json_is_object(doc);
    const char* version = nullptr;
    const char* context = nullptr;
    const char* method = nullptr;
    json_t* params = nullptr;
    if (ok) {
        const char* key = nullptr;
        json_t* value = nullptr;
        // An unknown key, or one of the three strings with another JSON type, fails the whole
        // header; params may have any type.
        json_object_foreach(doc, key, value) {
            if (!std::strcmp(key, "apiVersion") && json_is_string(value)) version = json_string_value(value);
            else if (!std::strcmp(key, "context") && json_is_string(value)) context = json_string_value(value);
            else if (!std::strcmp(key, "method") && json_is_string(value)) method = json_string_value(value);
            else if (!std::strcmp(key, "params")) params = value;
            else ok = false;
        }
        ok = ok && version && context && method;
    }
    if (!ok) {
        json_decref(doc);
        g_set_error_literal(error, ldx_json_api_quark(), kJsonApiBadHeader, "invalid or missing parameters");
        return false;
    }
    if (!ldx_json_api_version_syntax_ok(version)) {
        json_decref(doc);
        g_set_error_literal(error, ldx_json_api_quark(), LDX_API_INVALID_VERSION, "API version format is invalid");
        return false;
    }
    // The three pointers lead into doc, so they are copied before it is released. Until here out
    // is untouched, and a failure leaves it as it was.
    out->api_version = version;
    out->context = context;
    out->method = method;
    // Drops the params of an earlier parse, so out->params must be null or an owned reference on
    // entry.
    json_decref(out->params);
    // An explicit null carries no parameters.
    out->params = params && !json_is_null(params) ? json_incref(params) : nullptr;
    json_decref(doc);
    return true;
}

} // namespace lumbrin
