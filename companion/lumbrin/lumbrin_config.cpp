/*
 * Reads the configuration and pairing status files into typed objects, merges the two, and writes
 * the status file back. Both readers load JSON with jansson, check the version first, and pass
 * their arrays to parse_entities_from_json_array, which picks one parser per entity type. Each
 * reader builds its result in locals and moves it to the caller at the end, so a failure leaves
 * the caller's data untouched. lumbrin_config_init_status_hash then joins requests, devices and
 * stored statuses into one map by connection ID. The files hold times in seconds, the objects in
 * microseconds.
 */
#include "companion/lumbrin/lumbrin_config.h"

#include "companion/lumbrin/ldx_util.h"
#include "docked/common/safeio/safeio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace lumbrin {

GQuark ldx_cfg_quark() { return g_quark_from_static_string(kCfgDomain); }

namespace {

// Drops one jansson reference. Objects obtained with "o" in json_unpack_ex are borrowed from their
// document and must not be wrapped in a JsonPtr.
struct JsonUnref {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonUnref>;

constexpr int64_t kUs = G_USEC_PER_SEC;

// Wall-clock time from the environment's clock, so that the time checks below can be run against a
// chosen time.
int64_t now_us(const ConfigEnv& env)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(env.clock->wall().time_since_epoch()).count();
}

// A timestamp that the daemon's date type can hold.
bool convertible(int64_t seconds)
{
    // GLib returns null outside the years 1 to 9999. The parsers below rely on this before they
    // multiply by kUs: the largest accepted value is about 2.5e11 seconds, or 2.5e17 microseconds,
    // well inside 64 bits.
    GDateTime* dt = g_date_time_new_from_unix_local(seconds);
    if (!dt) return false;
    g_date_time_unref(dt);
    return true;
}

// The format check sits on a separate declaration because GCC does not accept such an attribute on
// a function definition.
void cfg_error(GError** error, int code, const char* fmt, ...) G_GNUC_PRINTF(3, 4);
void cfg_error(GError** error, int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* s = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    // The text is already formatted, so it is set literally; a percent sign from a file value must
    // not be read as a format again.
    g_set_error_literal(error, ldx_cfg_quark(), code, s);
    g_free(s);
}

// A decoder-style error for a value of the wrong type.
void type_error(GError** error, int code, const char* key, const char* what, const char* context)
{
    json_error_t e{};
    e.line = -1;
    snprintf(e.text, sizeof e.text, "%s is not %s", key, what);
    if (context)
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), code, &e, "%s", context);
    else
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), code, &e, nullptr);
}

// A JSON string or null (or absent) as an optional text; false for any other type.
bool optional_string(json_t* v, std::optional<std::string>* out)
{
    out->reset();
    if (!v || json_is_null(v)) return true;
    if (!json_is_string(v)) return false;
    *out = std::string(json_string_value(v), json_string_length(v));
    return true;
}

// Wants at least one digit first, then optionally a point and more digits: "1", "1.0" and "1."
// pass, while ".5", "-1", "1e0" and an empty text do not.
bool is_plain_decimal(const char* s)
{
    const char* p = s;
    if (!g_ascii_isdigit(*p)) return false;
    while (g_ascii_isdigit(*p)) ++p;
    if (*p == '.') {
        ++p;
        while (g_ascii_isdigit(*p)) ++p;
    }
    return *p == '\0';
}

// Takes the modification time of the default-target symlink as the undocking time, in whole
// seconds scaled to microseconds. A link to another target than the operation one is only logged
// and does not fail the read.
bool read_undocking_time(const ConfigEnv& env, int64_t* out, GError** error)
{
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and give the time of the target file.
    if (lstat(env.default_target, &st) != 0) {
        const int err = errno;
        cfg_error(error, 1, "could not lstat() target file: %s", g_strerror(err));
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        cfg_error(error, 1, "target file is not a symlink");
        return false;
    }
    char link[256];
    // readlink adds no terminating zero, so one byte is kept free for the one stored below. A
    // longer link text is cut at 255 bytes.
    const ssize_t n = readlink(env.default_target, link, sizeof link - 1);
    if (n < 0) {
        const int err = errno;
        cfg_error(error, 1, "could not read symlink: %s", g_strerror(err));
        return false;
    }
    link[n] = '\0';
    // Skips the directory part, so only the text from "bwc-" onwards is compared.
    const char* target = std::strstr(link, "bwc-");
    if (!target || std::strcmp(target, kOperationTarget) != 0)
        g_warning("Lumbrin is not running in operation mode. Got '%s'", target ? target : "<no target found>");
    g_debug("mtime: %ld.%09ld  target: %s", static_cast<long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
            link);
    if (!convertible(st.st_mtim.tv_sec)) {
        cfg_error(error, 6, "could not parse docking time");
        return false;
    }
    *out = static_cast<int64_t>(st.st_mtim.tv_sec) * kUs;
    return true;
}

} // namespace

bool cfg_json_check_version(json_t* doc, double* version, GError** error)
{
    json_error_t jerr;
    const char* text = nullptr;
    // `text` points into `doc` and is valid only as long as the document.
    if (json_unpack_ex(doc, &jerr, 0, "{s:s}", "Version", &text) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 2, &jerr, "could not parse version");
        return false;
    }
    // A plain decimal number: no exponent, sign, hexadecimal form, infinity or NaN.
    char* end = nullptr;
    const double v = is_plain_decimal(text) ? g_ascii_strtod(text, &end) : 0;
    // `end` is still null when the text was not a plain decimal, so this one test covers both a
    // refused form and left-over characters.
    if (!end || *end != '\0') {
        cfg_error(error, 2, "version string is not valid");
        return false;
    }
    // Accepts each minor version of the supported major one: for a supported version N, N.0 and
    // N.99 pass and N+1 does not.
    if (v < kSupportedVersion || v >= kSupportedVersion + 1) {
        cfg_error(error, 3, "unsupported config version. Read: %.2f Required: %d.xx", v, kSupportedVersion);
        return false;
    }
    *version = v;
    return true;
}

ldx_scu_request* ldx_pairing_req_from_json(json_t* obj, GError** error, const ConfigEnv& env)
{
    json_error_t jerr;
    const char *conn = nullptr, *user = nullptr, *pin = nullptr;
    json_int_t expiry = 0, requested = 0, token = 0;
    // Keys marked "?" may be missing and then leave their variable at its initial value, so a
    // missing Expiry looks like 0 below.
    if (json_unpack_ex(obj, &jerr, 0, "{s:s, s?I, s:I, s:s, s:I, s:s}", "LDXConnectionID", &conn, "Expiry", &expiry,
                       "RequestTimestamp", &requested, "LDXUserID", &user, "PairingToken", &token, "ActivationPIN",
                       &pin) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 2, &jerr, nullptr);
        return nullptr;
    }
    // Checked while still 64 bits wide, since the cast to uint32_t at the end would silently wrap
    // a larger value.
    if (token < 0 || token > json_int_t(UINT32_MAX)) {
        cfg_error(error, 2, "pairing token %lld is out of range", static_cast<long long>(token));
        return nullptr;
    }
    if (requested == 0 || !convertible(requested)) {
        cfg_error(error, 2, "invalid activation timestamp");
        return nullptr;
    }
    int64_t expiry_us;
    if (expiry == 0) {
        // The default period runs from the current time, not from the time of the request.
        expiry_us = now_us(env) + int64_t(kDefaultExpiryHours) * 3600 * kUs;
        g_message("No expiry for SCU pairing req '%s', using default (%d hours)", conn, kDefaultExpiryHours);
    } else {
        if (!convertible(expiry)) {
            cfg_error(error, 2, "invalid expiry timestamp");
            return nullptr;
        }
        // An expiry equal to the request time is still accepted.
        if (expiry < requested) {
            cfg_error(error, 2, "request time is after expiry time");
            return nullptr;
        }
        expiry_us = int64_t(expiry) * kUs;
    }
    // Counts characters, not bytes: five two-byte characters are ten bytes and still too short.
    if (g_utf8_strlen(pin, -1) < 6) {
        cfg_error(error, 2, "Provided PIN is too short");
        return nullptr;
    }
    if (!g_uuid_string_is_valid(conn)) {
        cfg_error(error, 2, "Connection ID '%s' is not a valid UUID", conn);
        return nullptr;
    }
    return ldx_entity_new_scu_request(conn, static_cast<uint32_t>(token), int64_t(requested) * kUs, expiry_us, user, pin);
}

ldx_paired_device* ldx_paired_device_from_json(json_t* obj, GError** error, const ConfigEnv& env)
{
    json_error_t jerr;
    const char *conn = nullptr, *user = nullptr, *cert_text = nullptr;
    json_int_t paired = 0, last_access = 0;
    json_t* name_v = nullptr;
    // The name is fetched as a plain value because "s" would fail on a JSON null, which is allowed
    // here; optional_string sorts out the types afterwards.
    if (json_unpack_ex(obj, &jerr, 0, "{s:s, s:I, s:s, s?o, s:s, s?I}", "LDXConnectionID", &conn, "PairingTimestamp",
                       &paired, "LDXUserID", &user, "DeviceFriendlyName", &name_v, "LDXClientCert", &cert_text,
                       "LastAccessTimestamp", &last_access) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 2, &jerr, nullptr);
        return nullptr;
    }
    std::optional<std::string> name;
    if (!optional_string(name_v, &name)) {
        type_error(error, 2, "DeviceFriendlyName", "a string", nullptr);
        return nullptr;
    }
    if (!convertible(paired)) {
        cfg_error(error, 2, "could not parse unix timestamp '%ld'", static_cast<long>(paired));
        return nullptr;
    }
    // The pairing must lie strictly in the past, so a device paired by a clock that ran ahead is
    // refused until the current time has passed it.
    if (int64_t(paired) * kUs >= now_us(env)) {
        cfg_error(error, 2, "provided unix timestamp '%ld' is not valid", static_cast<long>(paired));
        return nullptr;
    }
    // 0 stands for no access yet, the same as a missing key, and leaves last_access unset.
    // lumbrin_config_status_text writes 0 for that case.
    if (last_access != 0 && !convertible(last_access)) {
        cfg_error(error, 2, "could not parse unix timestamp '%ld'", static_cast<long>(last_access));
        return nullptr;
    }
    if (!g_uuid_string_is_valid(conn)) {
        cfg_error(error, 2, "Connection ID '%s' is not a valid UUID", conn);
        return nullptr;
    }
    // Client certificates come as base64 of the PEM and without a key. The local CertRef drops its
    // reference on return, so a device that keeps the certificate needs one of its own.
    CertRef cert(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, true, cert_text, nullptr, name ? name->c_str() : nullptr, error));
    if (!cert) return nullptr;
    auto* d = ldx_entity_new_paired_device(conn, int64_t(paired) * kUs, name ? name->c_str() : nullptr, user, cert.get());
    if (last_access != 0) d->last_access = int64_t(last_access) * kUs;
    g_message("Parsed paired device '%s' (%s) paired %s", conn, name ? name->c_str() : "<unnamed device>",
              ldx_util_date_str(d->pairing_time).c_str());
    return d;
}

// Reads one entry of the status file. For an accepted pairing the device's fields lie in the same
// object beside the status, so `obj` is parsed a second time as a paired device.
ldx_pairing_status* ldx_pairing_status_from_json(json_t* obj, GError** error, const ConfigEnv& env)
{
    json_error_t jerr;
    const char* conn = nullptr;
    json_int_t result = 0;
    json_t* info_v = nullptr;
    if (json_unpack_ex(obj, &jerr, 0, "{s:s, s:I, s?o}", "LDXConnectionID", &conn, "PairingStatus", &result,
                       "AdditionalInfo", &info_v) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 6, &jerr, "could not unpack status entry");
        return nullptr;
    }
    std::optional<std::string> info;
    if (!optional_string(info_v, &info)) {
        type_error(error, 6, "AdditionalInfo", "a string", "could not unpack status entry");
        return nullptr;
    }
    // Tested before the cast to uint32_t, where a negative value would turn into a large positive
    // one.
    if (result < 0 || result > json_int_t(kMaxStoredPairResult)) {
        cfg_error(error, 2, "invalid pairing result code 0x%x", static_cast<unsigned>(result));
        return nullptr;
    }
    PairedDeviceRef device;
    // Only an accepted entry must carry the device fields; with any other result they are ignored
    // if present.
    if (result == LDX_PAIR_ACCEPTED) {
        device = PairedDeviceRef(ldx_paired_device_from_json(obj, error, env));
        if (!device) {
            g_prefix_error(error, "parse device details: ");
            return nullptr;
        }
    }
    return ldx_entity_new_pairing_status(conn, static_cast<uint32_t>(result), info ? info->c_str() : nullptr, nullptr,
                                         device.get());
}

// Parses all entries or none: the first bad one ends the call, its position counted from 0 in the
// message, and `out` keeps its old content. An empty array succeeds with an empty list.
bool parse_entities_from_json_array(std::vector<EntityRef<ldx_entity>>* out, uint32_t type, json_t* array,
                                    GError** error, const ConfigEnv& env)
{
    if (!json_is_array(array)) {
        cfg_error(error, 2, "object is not an array");
        return false;
    }
    std::vector<EntityRef<ldx_entity>> parsed;
    size_t i;
    json_t* v;
    json_array_foreach(array, i, v)
    {
        ldx_entity* e = nullptr;
        switch (type) {
        case LDX_ENTITY_SCU_REQUEST: e = ldx_pairing_req_from_json(v, error, env); break;
        case LDX_ENTITY_PAIRED_DEVICE: e = ldx_paired_device_from_json(v, error, env); break;
        case LDX_ENTITY_PAIRING_STATUS: e = ldx_pairing_status_from_json(v, error, env); break;
        // Sets the error itself, because the shared failure path below only adds a prefix to an
        // existing one.
        default: cfg_error(error, 2, "unknown entity type %u", type); break;
        }
        if (!e) {
            g_prefix_error(error, "%s at pos #%lu: ", ldx_entity_type_name(type), static_cast<unsigned long>(i));
            return false;
        }
        parsed.emplace_back(e);
    }
    g_debug("Iterated over %lu %s entr%s", static_cast<unsigned long>(parsed.size()), ldx_entity_type_name(type),
            parsed.size() == 1 ? "y" : "ies");
    *out = std::move(parsed);
    return true;
}

// Turns the generic list into one of a concrete type by handing each pointer over to a new
// reference. The cast is unchecked, so T must match the type that was given to
// parse_entities_from_json_array.
template <class T>
static std::vector<EntityRef<T>> narrow(std::vector<EntityRef<ldx_entity>>&& in)
{
    std::vector<EntityRef<T>> out;
    for (auto& e : in) out.emplace_back(static_cast<T*>(e.release()));
    return out;
}

bool lumbrin_config_parse(const char* path, lumbrin_config* out, GError** error, const ConfigEnv& env)
{
    g_return_val_if_fail(path && out, false);
    struct stat st {};
    // Only a regular file, or a link to one, is accepted; a directory or device node is refused
    // before anything is opened.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        cfg_error(error, 1, "configuration file is missing or invalid");
        return false;
    }
    // Everything is gathered here and moved to `out` as the last step. An early return destroys it
    // and releases the certificate and entities read so far.
    lumbrin_config cfg;
    if (!read_undocking_time(env, &cfg.undocking_time, error)) return false;

    json_error_t jerr;
    JsonPtr doc(json_load_file(path, 0, &jerr));
    if (!doc) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 1, &jerr, "unable to parse config file '%s'", path);
        return false;
    }
    // The version comes before the other fields, so a file of another major version is reported as
    // unsupported and not as having a missing field.
    if (!cfg_json_check_version(doc.get(), &cfg.version, error)) return false;

    int enabled = 0;
    json_t *user = nullptr, *ap = nullptr, *requests = nullptr, *devices = nullptr;
    // The three optional parts stay null only when their key is missing. A key with a JSON null
    // gives a non-null value, which the later checks refuse as the wrong type.
    if (json_unpack_ex(doc.get(), &jerr, 0, "{s:b, s:o, s?o, s?o, s?o}", "Enabled", &enabled, "BWCUser", &user,
                       "AccessPoint", &ap, "PairingRequests", &requests, "PairedDevices", &devices) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 2, &jerr, nullptr);
        return false;
    }
    cfg.enabled = enabled;

    const char *id = nullptr, *shown = nullptr, *cert = nullptr, *key = nullptr;
    // These strings belong to `doc`, so whatever has to outlast this call is copied into cfg.
    if (json_unpack_ex(user, &jerr, 0, "{s:s, s?s, s:s, s:s}", "ID", &id, "ShownID", &shown, "Cert", &cert, "CertKey",
                       &key) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 2, &jerr, nullptr);
        return false;
    }
    // The user's ID also serves as the certificate's friendly name.
    cfg.server_cert = CertRef(lumbrin_cert_from_pem(LUMBRIN_CERT_SERVER, true, cert, key, id, error));
    if (!cfg.server_cert) return false;
    cfg.user_id = id;
    // A missing and an empty ShownID both leave shown_id unset; they differ only in the log.
    if (shown && *shown) cfg.shown_id = shown;
    else g_message("%s nice-name for BWC user '%s'", shown ? "Empty" : "No", id);

    if (ap) {
        const char *ssid = nullptr, *psk = nullptr;
        json_int_t channel = 0;
        int hidden = 0;
        // A missing Channel stays 0, which the access point module takes as a request to the
        // channel service, and a missing Hidden means visible.
        if (json_unpack_ex(ap, &jerr, 0, "{s:s, s:s, s?I, s?b}", "SSID", &ssid, "WPA2Key", &psk, "Channel", &channel,
                           "Hidden", &hidden) != 0) {
            ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 2, &jerr, "parse WiFi AP");
            return false;
        }
        // Only the fit into int32_t is tested here, so that the cast below keeps the value.
        if (channel < INT32_MIN || channel > INT32_MAX) {
            type_error(error, 2, "Channel", "a 32-bit number", "parse WiFi AP");
            return false;
        }
        // The limit is on bytes, so an SSID with multi-byte characters may hold fewer characters
        // than the limit.
        const size_t len = std::strlen(ssid);
        if (len < 1 || len > kMaxSsidBytes) {
            cfg_error(error, 2, "invalid SSID length");
            return false;
        }
        cfg.has_access_point = true;
        cfg.ssid = ssid;
        cfg.passphrase = psk;
        cfg.channel = static_cast<int32_t>(channel);
        cfg.hidden = hidden;
    }
    // Used for both arrays in turn. The parser assigns the whole list on success, so nothing of
    // the first array carries over into the second.
    std::vector<EntityRef<ldx_entity>> list;
    if (requests) {
        if (!parse_entities_from_json_array(&list, LDX_ENTITY_SCU_REQUEST, requests, error, env)) return false;
        cfg.requests = narrow<ldx_scu_request>(std::move(list));
    }
    if (devices) {
        if (!parse_entities_from_json_array(&list, LDX_ENTITY_PAIRED_DEVICE, devices, error, env)) return false;
        cfg.devices = narrow<ldx_paired_device>(std::move(list));
    }
    g_message("Parsed config file '%s' with version %.2f, undocking time: %s", path, cfg.version,
              ldx_util_date_str(cfg.undocking_time).c_str());
    g_message("BWC assigned user: '%s' (Shown ID: '%s')", cfg.user_id.c_str(), cfg.shown_id ? cfg.shown_id->c_str() : "");
    *out = std::move(cfg);
    return true;
}

// Assigns a fresh value, which releases the references held by the old one. Null is ignored.
void lumbrin_config_clear(lumbrin_config* config)
{
    if (config) *config = lumbrin_config{};
}

// Reads the file that lumbrin_config_write_status produces. A missing Devices key gives an empty
// list, and `out` is replaced only on success.
bool lumbrin_config_read_status(const char* path, std::vector<PairingStatusRef>* out, GError** error,
                                const ConfigEnv& env)
{
    g_return_val_if_fail(path && out, false);
    json_error_t jerr;
    JsonPtr doc(json_load_file(path, 0, &jerr));
    if (!doc) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 1, &jerr, "could not read status file");
        return false;
    }
    double version = 0;
    if (!cfg_json_check_version(doc.get(), &version, error)) return false;
    json_int_t created = 0;
    json_t* devices = nullptr;
    if (json_unpack_ex(doc.get(), &jerr, 0, "{s:I, s?o}", "CreationTime", &created, "Devices", &devices) != 0) {
        ldx_util_json_error_to_gerror(error, ldx_cfg_quark(), 1, &jerr, "could not parse JSON fields");
        return false;
    }
    if (!convertible(created)) {
        cfg_error(error, 1, "could not parse creation date");
        return false;
    }
    // The writer drops the fraction of a second, so a file can be read back at once: written at
    // 100.4 s it holds 100, and at 100.5 s that compares as 100000000 below 100500000.
    if (int64_t(created) * kUs >= now_us(env)) {
        cfg_error(error, 1, "creation date of config file is later than the current time");
        return false;
    }
    std::vector<PairingStatusRef> entries;
    if (devices) {
        std::vector<EntityRef<ldx_entity>> list;
        if (!parse_entities_from_json_array(&list, LDX_ENTITY_PAIRING_STATUS, devices, error, env)) return false;
        entries = narrow<ldx_pairing_status>(std::move(list));
    }
    g_debug("Parsed %u status entries from '%s'", static_cast<unsigned>(entries.size()), path);
    *out = std::move(entries);
    return true;
}

// Builds the whole text in memory; one entry that cannot be packed fails the call and leaves `out`
// unchanged. `now_s` is in seconds.
bool lumbrin_config_status_text(const std::vector<PairingStatusRef>& entries, int64_t now_s, std::string* out,
                                GError** error)
{
    JsonPtr array(json_array());
    if (!array) {
        cfg_error(error, 6, "could not create status object");
        return false;
    }
    for (const auto& s : entries) {
        // Refuses what ldx_pairing_status_from_json would not read back.
        if (!s || s->result > kMaxStoredPairResult) {
            cfg_error(error, 6, "could not pack status entry");
            return false;
        }
        // "o" hands the new value over to the object. json_string returns null for text that is
        // not valid UTF-8, which makes json_pack fail and ends in the error below.
        JsonPtr o(json_pack("{s:s, s:I, s:o}", "LDXConnectionID", s->connection_id.c_str(), "PairingStatus", json_int_t(s->result),
                            "AdditionalInfo",
                            s->additional_info ? json_string(s->additional_info->c_str()) : json_null()));
        if (!o) {
            cfg_error(error, 6, "could not pack status entry");
            return false;
        }
        if (const ldx_paired_device* d = s->device.get()) {
            // Such an entry is still written with its device fields, but the reader ignores them
            // unless the result is accepted.
            if (s->result != LDX_PAIR_ACCEPTED)
                g_warning("Device entry '%s' has pairing status %u (%s)", s->connection_id.c_str(), s->result,
                          ldx_pair_result_name(s->result));
            std::string cert;
            // No error is requested from the certificate code because a GError may be set only
            // once and cfg_error sets it here.
            if (!d->cert || !lumbrin_cert_to_pem(d->cert.get(), true, &cert, nullptr)) {
                cfg_error(error, 6, "could not pack status (device) entry");
                return false;
            }
            // Times go back to whole seconds: 1700000000500000 is stored as 1700000000. The key
            // names must match those in ldx_paired_device_from_json.
            JsonPtr dev(json_pack("{s:I, s:I, s:o, s:s, s:s}", "PairingTimestamp", json_int_t(d->pairing_time / kUs),
                                  "LastAccessTimestamp", json_int_t(d->last_access ? *d->last_access / kUs : 0),
                                  "DeviceFriendlyName",
                                  d->friendly_name ? json_string(d->friendly_name->c_str()) : json_null(), "LDXUserID",
                                  d->user_id.c_str(), "LDXClientCert", cert.c_str()));
            if (!dev) {
                cfg_error(error, 6, "could not pack status (device) entry");
                return false;
            }
            // Copies the device's keys into the entry itself, giving the flat object that
            // ldx_pairing_status_from_json parses twice.
            if (json_object_update(o.get(), dev.get()) != 0) {
                cfg_error(error, 6, "could not update status object");
                return false;
            }
        }
        // json_array_append takes a reference of its own, so `o` can drop its one at the end of
        // the round.
        if (json_array_append(array.get(), o.get()) != 0) {
            cfg_error(error, 6, "could not append object to JSON array");
            return false;
        }
    }
    // "O" adds a reference, since `array` still releases its own at the end; "o" would take that
    // one over and it would be released twice. The version text has to pass cfg_json_check_version
    // when the file is read.
    JsonPtr doc(json_pack("{s:s, s:I, s:O}", "Version", "1.0", "CreationTime", json_int_t(now_s), "Devices", array.get()));
    if (!doc) {
        cfg_error(error, 6, "could not create status object");
        return false;
    }
    char* text = json_dumps(doc.get(), JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    if (!text) {
        cfg_error(error, 6, "could not dump JSON to string");
        return false;
    }
    out->assign(text);
    // json_dumps allocates with malloc by default, so free and not g_free is the match.
    free(text);
    return true;
}

bool lumbrin_config_write_status(const char* path, const std::vector<PairingStatusRef>& entries, GError** error,
                                 const ConfigEnv& env)
{
    g_return_val_if_fail(path != nullptr, false);
    std::string text;
    // The text is complete before the file is touched, so an entry that cannot be packed leaves
    // the old file in place.
    if (!lumbrin_config_status_text(entries, now_us(env) / kUs, &text, error)) return false;
    auto st = bwc::safeio::WriteFile(path, std::string_view(text), 0640, true);
    if (!st) {
        g_set_error_literal(error, ldx_cfg_quark(), 6, st.error().message().c_str());
        return false;
    }
    g_message("Wrote %zi device status %s to '%s'", static_cast<ssize_t>(entries.size()),
              entries.size() == 1 ? "entry" : "entries", path);
    return true;
}

// Fills the map in order of rising precedence: requests, then paired devices, then the status
// file. An ID found only in the status file gets an entry too. The map is built locally, so a
// conflict leaves `out` as it was.
bool lumbrin_config_init_status_hash(DeviceMap* out, const lumbrin_config& config,
                                     const std::vector<PairingStatusRef>& status, GError** error)
{
    g_return_val_if_fail(out != nullptr, false);
    DeviceMap map;
    for (const auto& r : config.requests) {
        PairingStatusRef s(ldx_entity_new_pairing_status(r->connection_id.c_str(), LDX_PAIR_NONE, nullptr, r.get(), nullptr));
        // For requests with the same ID the last one in the file wins.
        auto [it, inserted] = map.insert_or_assign(r->connection_id, s);
        if (!inserted) g_warning("Replaced duplicate SCU pairing request '%s'", r->connection_id.c_str());
    }
    for (const auto& d : config.devices) {
        auto it = map.find(d->connection_id);
        if (it != map.end()) {
            // An entry with a request came from the loop above, so this ID is both waiting and
            // paired, which is refused. An entry without one is an earlier device of the same list
            // and is replaced with a warning.
            if (it->second->request) {
                cfg_error(error, 2, "found both a paired device and request for ID '%s'", d->connection_id.c_str());
                return false;
            }
            g_warning("Replacing duplicate paired device '%s'", d->connection_id.c_str());
        }
        map.insert_or_assign(d->connection_id, PairingStatusRef(ldx_entity_new_pairing_status(
                                                   d->connection_id.c_str(), LDX_PAIR_ACCEPTED, nullptr, nullptr, d.get())));
    }
    for (const auto& s : status) {
        auto it = map.find(s->connection_id);
        if (it != map.end())
            g_message("Updated entry for '%s' (%s -> %s) from status file", s->connection_id.c_str(),
                      ldx_pair_result_name(it->second->result), ldx_pair_result_name(s->result));
        // Replaces the whole entry, not just its result, so the request or device taken from the
        // configuration gives way to what the status entry holds.
        map.insert_or_assign(s->connection_id, s);
    }
    *out = std::move(map);
    return true;
}

} // namespace lumbrin
