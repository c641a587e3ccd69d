/*
 * Answers one JSON API request about recordings and bookmarks, turning the HTTP method and body
 * into the complete text of a CGI response. handle_request checks the body and the API version,
 * finds the method in a constant table and runs it. Methods that need the bus pack their
 * parameters into an a{sv} dictionary, call it through the SarvikBus they are given and convert
 * the reply to JSON. Each returns either the "data" value or a Failure, whose code decides between
 * a bare HTTP status and a JSON error body. Nothing is carried over from one request to the next.
 */
#include "recdb/recordings/cgi.h"

#include "base/dbus.h"
#include "recdb/schema/recdb_schema.h"

#include <glib.h>
#include <jansson.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace recordings {

namespace {

using bwc::Result;

// Lets a unique_ptr own one jansson reference. Functions that steal a reference (the "_new"
// setters and the "o" format of json_pack) must therefore be given release(), or the value would
// be dropped twice.
struct JsonDecref {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDecref>;

// A failure of the request: codes below 10000 are answered with an HTTP status only.
struct Failure {
    // Codes sent in a JSON body: 10000 unknown method, 10001 version, 10002 params that do not
    // unpack, 10003 a missing, unexpected or unacceptable parameter, 10004 nothing to update,
    // 10005 bus failure or unusable reply, 10006 unauthorized.
    int code;
    std::string message;
};
// The attribute lets the compiler check the arguments against `fmt`, as it does for printf.
Failure failure(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
Failure failure(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string m = bwc::vstrprintf(fmt, ap);
    va_end(ap);
    return {code, std::move(m)};
}

using MethodResult = std::expected<Json, Failure>;

// Both ends of the accepted range are inclusive. kHighest is also what getVersion reports and the
// upper limit of the methods still current, so raising it extends all of those together.
constexpr const char* kLowest = "1.0";
constexpr const char* kHighest = "1.1";

// Holds its own copies, so it does not depend on the parsed body staying alive.
struct Request {
    std::string api_version;
    std::string context;
    std::string method;
    // May be any JSON type: handle_request does not check it, so each method that reads it must
    // cope with a non-object.
    Json params;  // a copy; may be null
};

// Any code other than 400 and 405 becomes a 500.
std::string status_only(int code)
{
    if (code == 400) return "Status: 400 Bad Request\r\n\r\n";
    if (code == 405) return "Status: 405 Method Not Allowed\r\n\r\n";
    return "Status: 500 Internal Server Error\r\n\r\n";
}

// json_dumps returns an allocated string or NULL; the text is copied so that the buffer can be
// freed here.
std::optional<std::string> dump(json_t* obj)
{
    char* text = json_dumps(obj, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    if (!text) return std::nullopt;
    std::string s = text;
    free(text);
    return s;
}

// The members that success and error answers share, echoing the request so that the client can
// match the answer to it. Null when packing fails; the callers then answer 500.
Json envelope(const Request& req)
{
    json_error_t err;
    Json obj(json_pack_ex(&err, 0, "{s:s, s:s, s:s}", "apiVersion", req.api_version.c_str(), "context",
                          req.context.c_str(), "method", req.method.c_str()));
    if (!obj) g_warning("pack JSON failed (0x%x) %s", static_cast<unsigned>(json_error_code(&err)), err.text);
    return obj;
}

// Takes over `data`. json_object_set_new steals the reference even when it fails, so release()
// leaks nothing, and it rejects a null value, so a method whose json_pack failed ends as a 500
// here.
std::string success_response(const Request& req, Json data)
{
    Json obj = envelope(req);
    if (!obj) return status_only(500);
    if (json_object_set_new(obj.get(), "data", data.release()) != 0) {
        g_warning("object_update JSON failed");
        return status_only(500);
    }
    auto body = dump(obj.get());
    if (!body) {
        g_warning("dumps JSON failed");
        return status_only(500);
    }
    // The length counts the bytes of the UTF-8 text, not its characters.
    return bwc::strprintf("Status: 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %ld\r\n\r\n",
                          static_cast<long>(body->size())) +
           *body;
}

// The JSON form carries no Status header, which CGI treats as 200, so a client has to look for
// "error" in the body. `req` may be null when there is nothing to echo; the answer is then a
// status only.
std::string error_response(const Request* req, const Failure& f)
{
    if (f.code < 10000 || !req) return status_only(f.code);
    Json obj = envelope(*req);
    if (!obj) return status_only(500);
    json_t* error = json_pack("{s:i, s:s}", "code", f.code, "message", f.message.c_str());
    if (!error || json_object_set_new(obj.get(), "error", error) != 0) return status_only(500);
    auto body = dump(obj.get());
    if (!body) return status_only(500);
    return "Content-Type: application/json;charset=utf-8\r\n\r\n" + *body;
}

// ---------------------------------------------------------------------------------------------
// Conversions between bus dictionaries and JSON objects.

// One a{sv} dictionary as an object: strings, int32 and doubles; other entries are skipped.
Json dict_to_object(GVariant* dict, const char* unknown_warning)
{
    // `unknown_warning` is a printf format that must take two strings: the key, then the type of
    // the skipped entry.
    Json obj(json_object());
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the key from the dictionary, while "v" hands out a new reference to the unboxed
    // value. g_variant_iter_next does not release it on the next round, hence the unref at the end
    // of the loop.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        json_t* j = nullptr;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            j = json_string(g_variant_get_string(value, nullptr));
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
            j = json_integer(g_variant_get_int32(value));
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE))
            j = json_real(g_variant_get_double(value));
        else
            g_warning(unknown_warning, key, g_variant_get_type_string(value));
        // `j` is still null for an unsupported type, so that entry is left out of the object
        // rather than sent as a JSON null.
        if (j) json_object_set_new(obj.get(), key, j);
        g_variant_unref(value);
    }
    return obj;
}

// Each dictionary of an aa{sv} list as an object.
Json dicts_to_array(GVariant* list, const char* unknown_warning)
{
    Json arr(json_array());
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        bwc::Variant d(g_variant_get_child_value(list, i));
        // The array steals the reference given up by release().
        json_array_append_new(arr.get(), dict_to_object(d.get(), unknown_warning).release());
    }
    return arr;
}

// The first child of a reply tuple, checked for its type.
std::optional<bwc::Variant> reply_value(const bwc::Variant& reply, const char* type)
{
    // The container test must come first, since g_variant_n_children may only be called on
    // containers. A reply of type (aa{sv}) yields its list, and an empty list is still a valid
    // value; an empty tuple or another type gives nullopt, which the methods report as 10005.
    if (!reply || !g_variant_is_container(reply.get()) || g_variant_n_children(reply.get()) < 1) return std::nullopt;
    bwc::Variant v = reply.child(0);
    if (!v.is_of_type(type)) return std::nullopt;
    return v;
}

// Keeps int32 ids honest: a JSON integer outside the int32 range is refused, never narrowed.
std::optional<int32_t> as_int32(json_int_t v)
{
    // For example, 2147483648 is refused here, where a plain cast would typically turn it into
    // -2147483648 and address another record.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

// Every key of `params` must be one of `allowed`; `fmt` names the first other one.
std::optional<Failure> check_keys(json_t* params, const std::set<std::string>& allowed, const char* fmt)
{
    // Absent or non-object params pass: there are no keys to check, and the caller has to deal
    // with the type itself.
    if (!json_is_object(params)) return std::nullopt;
    const char* key;
    json_t* value;
    json_object_foreach(params, key, value)
    {
        // `fmt` must take exactly one string, the offending key.
        if (!allowed.contains(key)) return Failure{10003, bwc::strprintf(fmt, key)};
    }
    return std::nullopt;
}

// For params that json_unpack_ex rejected; `err` must be the one that call filled in, as its text
// tells the client which item was missing or of the wrong type.
Failure param_type_failure(const json_error_t& err)
{
    return failure(10002, "Unable to parse JSON API params header (0x%x): %s",
                   static_cast<unsigned>(json_error_code(&err)), err.text);
}

Failure bus_failure(const bwc::Error& e) { return failure(10005, "DBus failure: %s", e.message().c_str()); }

// ---------------------------------------------------------------------------------------------
// Methods.

MethodResult get_version(const Request&, SarvikBus&)
{
    // Answered from the constant without a bus call, so it works even when the bus service is not
    // running.
    return Json(json_pack("{s:s}", "Version", kHighest));
}

MethodResult get_categories(const Request&, SarvikBus& bus)
{
    auto reply = bus.call("GetCategories", nullptr);
    // A 500 is below 10000, so the client sees only the status; handle_request logs the message.
    if (!reply) return std::unexpected(Failure{500, reply.error().message()});
    auto list = reply_value(*reply, "aa{sv}");
    if (!list) return std::unexpected(failure(10005, "Invalid DBus response"));
    Json arr(json_array());
    for (gsize i = 0; i < g_variant_n_children(list->get()); ++i) {
        bwc::Variant d = list->child(i);
        const gchar *id = nullptr, *name = nullptr;
        // The lookup fails when a key is missing or not a string, and that category is skipped
        // instead of failing the whole list. "&s" borrows from `d`, so `id` and `name` are valid
        // only within this round.
        if (!g_variant_lookup(d.get(), "category_id", "&s", &id) || !g_variant_lookup(d.get(), "category_name", "&s", &name))
            continue;
        json_array_append_new(arr.get(), json_pack("{s:s, s:s}", "category_id", id, "category_name", name));
    }
    // "o" steals the array's reference. With no categories the answer is an empty array, not an
    // error.
    Json data(json_pack("{s:o}", "categories", arr.release()));
    if (!data) return std::unexpected(failure(10005, "Create get_categories JSON response failed"));
    return data;
}

// Shared by getRecordings and retrieveRecordings, which differ only in the bus method they name;
// both put the list under "recordings".
MethodResult get_recordings(const char* dbus_method, SarvikBus& bus)
{
    auto reply = bus.call(dbus_method, nullptr);
    if (!reply) return std::unexpected(Failure{500, reply.error().message()});
    auto list = reply_value(*reply, "aa{sv}");
    if (!list) return std::unexpected(failure(10005, "Invalid DBus response"));
    Json arr = dicts_to_array(list->get(), "Unknown (name, type) (%s, %s)");
    Json data(json_pack("{s:o}", "recordings", arr.release()));
    if (!data) return std::unexpected(failure(10005, "Create get_recordings JSON response failed"));
    return data;
}

// Changes the description, the category or both of one recording. All checks come before the bus
// call, and on success the client gets its own params back as the data.
MethodResult update_recording(const Request& req, SarvikBus& bus)
{
    json_t* params = req.params.get();
    if (auto f = check_keys(params, {"id", "category_id", "description"}, "Invalid parameter '%s'"))
        return std::unexpected(*f);
    json_int_t id = 0;
    // json_unpack_ex leaves an optional target untouched when its key is absent, so nullptr means
    // "not given". The strings it does set belong to `params`.
    const char* category = nullptr;
    const char* description = nullptr;
    json_error_t err;
    // Stands in for absent or non-object params, so that the unpack fails on the missing "id" and
    // the client gets a 10002 that says so.
    Json empty(json_object());
    if (json_unpack_ex(json_is_object(params) ? params : empty.get(), &err, 0, "{s:I, s?:s, s?:s}", "id", &id,
                       "category_id", &category, "description", &description) != 0)
        return std::unexpected(param_type_failure(err));
    // An empty string counts as given, so {"id": 5, "description": ""} goes through.
    if (!category && !description) return std::unexpected(failure(10004, "No valid params specified"));
    auto id32 = as_int32(id);
    if (!id32) return std::unexpected(failure(10003, "Parameter '%s' is out of range", "id"));
    // Started only after the last check, because a return between init and g_variant_new would
    // leave the builder's memory unreleased.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "id", g_variant_new_int32(*id32));
    if (description) g_variant_builder_add(&b, "{sv}", "description", g_variant_new_string(description));
    if (category) g_variant_builder_add(&b, "{sv}", "category_id", g_variant_new_string(category));
    // g_variant_new ends the builder and returns a floating variant, which the bus call is
    // expected to take over.
    auto reply = bus.call("UpdateRecording", g_variant_new("(a{sv})", &b));
    if (!reply) return std::unexpected(bus_failure(reply.error()));
    // The result needs a reference of its own, since `params` still belongs to the request. The
    // content of the bus reply is not used.
    return Json(json_deep_copy(params));
}

// Creates a bookmark on a recording or updates an existing one. The client names the id
// "record_id" or "id" accordingly, but the bus dictionary calls it "id" in both cases:
// createBookmark with record_id 7 sends id 7.
MethodResult write_bookmark(const Request& req, SarvikBus& bus, bool create)
{
    const char* id_key = create ? "record_id" : "id";
    json_t* params = req.params.get();
    // Tested before the unpack so that an absent field is a 10003 naming the fields. A field that
    // is present with the wrong type, such as a null start_time, gets past this and becomes a
    // 10002 below.
    if (!json_is_object(params) || !json_object_get(params, id_key) || !json_object_get(params, "start_time"))
        return std::unexpected(failure(10003, "Missing one of the mandatory fields: '%s' or 'start_time'", id_key));
    // The id key of the other variant is not allowed: updateBookmark with an extra "record_id" is
    // refused.
    if (auto f = check_keys(params, {id_key, "start_time", "end_time", "tags", "description", "category_id"},
                            "Invalid parameter '%s'"))
        return std::unexpected(*f);
    json_int_t id = 0;
    const char *start = nullptr, *end = nullptr, *tags = nullptr, *description = nullptr, *category = nullptr;
    json_error_t err;
    if (json_unpack_ex(params, &err, 0, "{s:I, s:s, s?:s, s?:s, s?:s, s?:s}", id_key, &id, "start_time", &start,
                       "end_time", &end, "tags", &tags, "description", &description, "category_id", &category) != 0)
        return std::unexpected(param_type_failure(err));
    auto id32 = as_int32(id);
    if (!id32) return std::unexpected(failure(10003, "Parameter '%s' is out of range", id_key));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "id", g_variant_new_int32(*id32));
    g_variant_builder_add(&b, "{sv}", "start_time", g_variant_new_string(start));
    const std::pair<const char*, const char*> optional[] = {
        {"end_time", end}, {"tags", tags}, {"description", description}, {"category_id", category}};
    // Fields not given are left out of the dictionary, so the bus service can tell them from empty
    // strings.
    for (const auto& [k, v] : optional)
        if (v) g_variant_builder_add(&b, "{sv}", k, g_variant_new_string(v));
    auto reply = bus.call(create ? "CreateBookmark" : "UpdateBookmark", g_variant_new("(a{sv})", &b));
    if (!reply) {
        // The name of the remote error separates the client's mistakes from failures of the bus: a
        // refused or missing argument becomes 10003 like the local checks, a lack of rights 10006,
        // and any other name stays 10005.
        const std::string name = bwc::dbus::remote_error_name(reply.error());
        int code = 10005;
        if (name == "com.norv.bwc.Status.Error.Unauthorized") code = 10006;
        else if (name == "com.norv.bwc.Status.Error.InvalidArgument" ||
                 name == "com.norv.bwc.Status.Error.MissingArgument")
            code = 10003;
        return std::unexpected(failure(code, "DBus failure: %s", reply.error().message().c_str()));
    }
    auto dict = reply_value(*reply, "a{sv}");
    if (!dict) return std::unexpected(failure(10005, "Invalid DBus response"));
    // The bookmark's fields become "data" directly, with no key around them.
    return dict_to_object(dict->get(), "Ignoring unknown entry (name, type) (%s, %s)");
}

// Fetches one bookmark by "bookmark_id", or those of a recording by "record_id"; either way the
// bus receives the number as "id".
MethodResult retrieve_bookmarks(const Request& req, SarvikBus& bus, bool single)
{
    const char* id_key = single ? "bookmark_id" : "record_id";
    json_t* params = req.params.get();
    if (auto f = check_keys(params, {id_key}, "invalid parameter '%s'")) return std::unexpected(*f);
    json_int_t id = 0;
    json_error_t err;
    Json empty(json_object());
    if (json_unpack_ex(json_is_object(params) ? params : empty.get(), &err, 0, "{s:I}", id_key, &id) != 0)
        return std::unexpected(param_type_failure(err));
    auto id32 = as_int32(id);
    if (!id32) return std::unexpected(failure(10003, "Parameter '%s' is out of range", id_key));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "id", g_variant_new_int32(*id32));
    auto reply = bus.call(single ? "RetrieveBookmark" : "RetrieveBookmarks", g_variant_new("(a{sv})", &b));
    // Answered with a bare 500 and logged, whereas write_bookmark passes the bus message on to the
    // client.
    if (!reply) return std::unexpected(Failure{500, reply.error().message()});
    const char* unknown = "Ignoring unknown entry (name, type) (%s, %s)";
    // The reply types differ: a single bookmark is one dictionary and becomes "data" itself, while
    // the list is wrapped under "bookmarks".
    if (single) {
        auto dict = reply_value(*reply, "a{sv}");
        if (!dict) return std::unexpected(failure(10005, "Invalid DBus response"));
        return dict_to_object(dict->get(), unknown);
    }
    auto list = reply_value(*reply, "aa{sv}");
    if (!list) return std::unexpected(failure(10005, "Invalid DBus response"));
    Json arr = dicts_to_array(list->get(), unknown);
    Json data(json_pack("{s:o}", "bookmarks", arr.release()));
    if (!data) return std::unexpected(failure(10005, "Generating JSON response for '%s' failed", req.method.c_str()));
    return data;
}

// One entry of the API. `lowest` and `highest` are inclusive and must be parsable versions,
// because cmp does not check them.
struct Method {
    const char* name;
    const char* lowest;
    const char* highest;
    // A std::function, so that plain functions and lambdas that fix an extra argument fit the same
    // table.
    std::function<MethodResult(const Request&, SarvikBus&)> run;
};

// Built on the first call and constant from then on, so a pointer to an entry stays valid after
// the lookup.
const std::vector<Method>& methods()
{
    // A method that was replaced keeps its entry with a lower upper limit: getRecordings ends at
    // 1.0 and retrieveRecordings starts at 1.1. A new method needs only a row here, with a name
    // not used by another row.
    static const std::vector<Method> table = {
        {"getCategories", "1.0", kHighest, get_categories},
        {"getRecordings", "1.0", "1.0", [](const Request&, SarvikBus& b) { return get_recordings("GetRecordings", b); }},
        {"retrieveRecordings", "1.1", kHighest,
         [](const Request&, SarvikBus& b) { return get_recordings("RetrieveRecordings", b); }},
        {"updateRecording", "1.0", "1.0", update_recording},
        {"createBookmark", "1.1", kHighest, [](const Request& r, SarvikBus& b) { return write_bookmark(r, b, true); }},
        {"updateBookmark", "1.1", kHighest, [](const Request& r, SarvikBus& b) { return write_bookmark(r, b, false); }},
        {"retrieveBookmarks", "1.1", kHighest,
         [](const Request& r, SarvikBus& b) { return retrieve_bookmarks(r, b, false); }},
        {"retrieveBookmark", "1.1", kHighest, [](const Request& r, SarvikBus& b) { return retrieve_bookmarks(r, b, true); }},
        {"getVersion", "1.0", kHighest, get_version},
    };
    return table;
}

// Negative, zero or positive as `a` is lower than, equal to or higher than `b`. The result is
// dereferenced unchecked, so both must parse: handle_request calls this only after parse_version
// has accepted the request's version.
int cmp(const std::string& a, const char* b) { return *recdb::compare_versions(a, b); }

} // namespace

Result<bwc::Variant> SystemSarvikBus::call(const char* method, GVariant* params)
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) {
        // The params usually arrive floating, owned by nobody. Sinking and then dropping that
        // reference frees them when there is no connection to pass them to, so the caller need not
        // clean up after a failure.
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return std::unexpected(bus.error());
    }
    return bwc::dbus::call(bus->get(), "com.norv.bwc.Sarvik", "/com/norv/bwc/Sarvik", "com.norv.bwc.Sarvik", method,
                           params, nullptr, 5000);
}

std::string handle_request(const char* request_method, const char* body, SarvikBus& bus)
{
    // Comes before the method check, so a GET without a body is answered with 400, not 405.
    if (!body || !*body) return status_only(400);
    if (!request_method || std::string_view(request_method) != "POST") return status_only(405);
    json_error_t err;
    Json root(json_loads(body, 0, &err));
    // json_loads also accepts an array at the top level, hence the test for an object.
    if (!root || !json_is_object(root.get())) return status_only(400);
    json_t* api = json_object_get(root.get(), "apiVersion");
    json_t* method = json_object_get(root.get(), "method");
    // Up to here there is no valid version and method to echo, so these errors are a bare status;
    // later ones can use the JSON form.
    if (!json_is_string(api) || !json_is_string(method)) return status_only(400);
    Request req;
    req.api_version = json_string_value(api);
    req.method = json_string_value(method);
    json_t* context = json_object_get(root.get(), "context");
    // A missing or non-string context is not an error; the answer then carries "none".
    req.context = json_is_string(context) ? json_string_value(context) : "none";
    // Copied because `root` owns the original.
    if (json_t* p = json_object_get(root.get(), "params")) req.params.reset(json_deep_copy(p));

    auto parsed = recdb::parse_version(req.api_version);
    if (!parsed) {
        std::string m = parsed.error().message();
        // Cuts the message to its fixed part, so the details that follow it are not sent.
        if (m.starts_with("Unable to parse version string")) m = "Unable to parse version string";
        return error_response(&req, {10001, m});
    }
    // The range of the whole API comes first: "1.2" is refused here whatever the method, even an
    // unknown one.
    if (cmp(req.api_version, kLowest) < 0 || cmp(req.api_version, kHighest) > 0)
        return error_response(&req, failure(10001, "'%s' is an invalid API version", req.api_version.c_str()));
    const Method* m = nullptr;
    // Names are compared exactly, including case.
    for (const Method& candidate : methods())
        if (req.method == candidate.name) m = &candidate;
    if (!m) return error_response(&req, failure(10000, "Invalid method '%s'", req.method.c_str()));
    // For example, retrieveBookmark in version 1.0 is told that 1.1 or later is required, while
    // getRecordings in version 1.1 passes this check and is reported as deprecated by the next
    // one.
    if (cmp(req.api_version, m->lowest) < 0)
        return error_response(&req, failure(10001, "Invalid API version, %s or later is required for executing method: '%s'",
                                            m->lowest, m->name));
    if (cmp(req.api_version, m->highest) > 0)
        return error_response(&req, failure(10001, "Error method: '%s' has been deprecated and can not be used in API version %s",
                                            m->name, req.api_version.c_str()));
    auto result = m->run(req, bus);
    if (!result) {
        // These codes reach the client as a status without text, so the log is the only place
        // where the message appears.
        if (result.error().code < 10000) g_warning("%s: %s", req.method.c_str(), result.error().message.c_str());
        return error_response(&req, result.error());
    }
    return success_response(req, std::move(*result));
}

} // namespace recordings
