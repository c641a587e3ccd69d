// The recordings API against a scripted bus: request-level failures, version and method checks,
// parameter checks before any bus call, the bus answers turned into JSON, and the exact bytes of
// each response.
#include "recdb/recordings/cgi.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using recordings::handle_request;

// Answers each call with the next scripted reply and remembers what was asked.
class FakeBus final : public recordings::SarvikBus {
public:
    // One recorded request. `params` holds the printed GVariant text, or an empty string when null
    // was passed, so a row can compare it as a plain string.
    struct Call {
        std::string method;
        std::string params;
    };
    bwc::Result<bwc::Variant> call(const char* method, GVariant* params) override
    {
        // Takes `params` over before any return, because the interface makes the callee consume
        // it, and keeps it alive for the printing in the next statement.
        bwc::Variant p(params);
        calls.push_back({method, p ? p.print() : ""});
        // An unscripted call is already recorded by now and gets an error, since front() on an
        // empty deque would be undefined behaviour.
        if (replies.empty()) return bwc::fail("no reply scripted");
        auto r = replies.front();
        replies.pop_front();
        return r;
    }
    // GLib parses `text` as a format string and aborts the program on a syntax error, so scripted
    // replies must be valid GVariant text with no stray percent sign.
    void reply(const char* text) { replies.push_back(bwc::Variant(g_variant_new_parsed(text))); }
    void reply_error(const char* name, const char* message)
    {
        // The D-Bus error name travels in the error's second argument behind the "dbus:" prefix,
        // apart from the readable message. The refusal rows depend on this, as they share one
        // message and differ in the name.
        replies.push_back(bwc::fail(message, std::string("dbus:") + name));
    }
    // Consumed from the front, so replies must be scripted in the order the calls are expected.
    std::deque<bwc::Result<bwc::Variant>> replies;
    std::vector<Call> calls;
};

// Builds a successful response around the exact body. The length is counted in bytes, so a body of
// "{}" gives "Content-Length: 2".
std::string ok(const std::string& body)
{
    return "Status: 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
// API errors carry neither a Status line nor a Content-Length, and their content type has no space
// after the semicolon, unlike ok(). The comparison is byte for byte, so these differences are part
// of what is tested.
std::string err(const std::string& body) { return "Content-Type: application/json;charset=utf-8\r\n\r\n" + body; }
// The default context is the one answered when a request carries none, which holds for everything
// req() builds. `message` is inserted without JSON escaping, so expected messages must not contain
// double quotes or backslashes.
std::string error_body(const char* api, const char* method, int code, const std::string& message,
                       const char* context = "none")
{
    return bwc::strprintf("{\n  \"apiVersion\": \"%s\",\n  \"context\": \"%s\",\n  \"method\": \"%s\",\n  \"error\": {\n"
                          "    \"code\": %d,\n    \"message\": \"%s\"\n  }\n}",
                          api, context, method, code, message.c_str());
}
// `params` is pasted in as raw JSON, which lets a row send wrong types or out-of-range numbers.
// For example, req("1.1", "m", "{}") gives {"apiVersion": "1.1", "method": "m", "params": {}}.
std::string req(const char* api, const char* method, const char* params = nullptr)
{
    std::string s = bwc::strprintf("{\"apiVersion\": \"%s\", \"method\": \"%s\"", api, method);
    if (params) s += std::string(", \"params\": ") + params;
    return s + "}";
}

// The rows fix the order of the checks: body present, then request method, then JSON content. "GET
// with body" sends "{}", which lacks an apiVersion and would be a 400 under POST, yet it answers
// 405 because the method is looked at first.
TEST(RecordingsCgi, RequestLevelFailuresAnswerAStatusOnly)
{
    struct Case {
        const char* what;
        const char* method;
        const char* body;
        const char* out;
    };
    const Case cases[] = {
        {"no body", "POST", nullptr, "Status: 400 Bad Request\r\n\r\n"},
        {"empty body", "POST", "", "Status: 400 Bad Request\r\n\r\n"},
        // The body is checked before the method: a GET without data is a bad request.
        {"GET without body", "GET", nullptr, "Status: 400 Bad Request\r\n\r\n"},
        {"GET with body", "GET", "{}", "Status: 405 Method Not Allowed\r\n\r\n"},
        {"no method variable", nullptr, "{}", "Status: 405 Method Not Allowed\r\n\r\n"},
        {"not JSON", "POST", "{\"apiVersion\":", "Status: 400 Bad Request\r\n\r\n"},
        {"not an object", "POST", "[1]", "Status: 400 Bad Request\r\n\r\n"},
        {"no apiVersion", "POST", "{\"method\": \"getVersion\"}", "Status: 400 Bad Request\r\n\r\n"},
        {"method not a string", "POST", "{\"apiVersion\": \"1.0\", \"method\": 3}", "Status: 400 Bad Request\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the rows share the same two expectations.
        SCOPED_TRACE(c.what);
        FakeBus bus;
        EXPECT_EQ(handle_request(c.method, c.body, bus), c.out);
        // A request refused at this level must not have reached the daemon.
        EXPECT_TRUE(bus.calls.empty());
    }
}

// Failures inside a well-formed request come back as a JSON error that repeats the request's
// apiVersion and method, even when that version or method is the thing refused.
TEST(RecordingsCgi, VersionsMethodsAndParametersAreCheckedBeforeAnyCall)
{
    struct Case {
        std::string body;
        const char* api;
        const char* method;
        int code;
        std::string message;
    };
    // Both range rows sit just beyond 32 bits: 4294967297 is 2^32 + 1 and would become 1 if
    // truncated, and -2147483649 is one below the smallest int32 and would become 2147483647.
    // Without the check, a different record would be addressed. An update with only an `id` has
    // nothing to change and gets 10004, whereas a wrong JSON type gets 10002 and an unknown name
    // 10003.
    const Case cases[] = {
        {req("1.2", "getVersion"), "1.2", "getVersion", 10001, "'1.2' is an invalid API version"},
        {req("0.9", "getVersion"), "0.9", "getVersion", 10001, "'0.9' is an invalid API version"},
        {req("1.0x", "getVersion"), "1.0x", "getVersion", 10001, "Invalid format of version"},
        {req("1.000001", "getVersion"), "1.000001", "getVersion", 10001, "Invalid format of version"},
        {req("1.1", "nothing"), "1.1", "nothing", 10000, "Invalid method 'nothing'"},
        {req("1.1", "getRecordings"), "1.1", "getRecordings", 10001,
         "Error method: 'getRecordings' has been deprecated and can not be used in API version 1.1"},
        {req("1.0", "retrieveRecordings"), "1.0", "retrieveRecordings", 10001,
         "Invalid API version, 1.1 or later is required for executing method: 'retrieveRecordings'"},
        {req("1.0", "updateRecording", "{\"id\": 3}"), "1.0", "updateRecording", 10004, "No valid params specified"},
        {req("1.0", "updateRecording", "{\"id\": 3, \"tags\": \"x\"}"), "1.0", "updateRecording", 10003,
         "Invalid parameter 'tags'"},
        {req("1.0", "updateRecording", "{\"id\": \"3\", \"description\": \"x\"}"), "1.0", "updateRecording", 10002,
         "Unable to parse JSON API params header (0xa): Expected integer, got string"},
        {req("1.0", "updateRecording", "{\"id\": 4294967297, \"description\": \"x\"}"), "1.0", "updateRecording",
         10003, "Parameter 'id' is out of range"},
        {req("1.1", "createBookmark", "{\"record_id\": 3}"), "1.1", "createBookmark", 10003,
         "Missing one of the mandatory fields: 'record_id' or 'start_time'"},
        {req("1.1", "updateBookmark", "{\"id\": 3, \"start_time\": \"t\", \"colour\": \"red\"}"), "1.1",
         "updateBookmark", 10003, "Invalid parameter 'colour'"},
        {req("1.1", "createBookmark", "{\"record_id\": -2147483649, \"start_time\": \"t\"}"), "1.1",
         "createBookmark", 10003, "Parameter 'record_id' is out of range"},
        {req("1.1", "retrieveBookmarks", "{\"id\": 1}"), "1.1", "retrieveBookmarks", 10003, "invalid parameter 'id'"},
        {req("1.1", "retrieveBookmark", "{\"bookmark_id\": 1.5}"), "1.1", "retrieveBookmark", 10002,
         "Unable to parse JSON API params header (0xa): Expected integer, got real"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FakeBus bus;
        EXPECT_EQ(handle_request("POST", c.body.c_str(), bus), err(error_body(c.api, c.method, c.code, c.message)));
        // The bus has no reply scripted, but the handler could turn its error into a response, so
        // the absence of calls is checked separately.
        EXPECT_TRUE(bus.calls.empty());
    }
}

// Each row follows one request both ways: the method and arguments that reach the bus, and the
// bytes made from its answer.
TEST(RecordingsCgi, AnswersAreBuiltFromTheBusReplies)
{
    // A row sets `reply` or `error_name`, or neither when no call is expected. A null
    // `dbus_method` marks that last case, as for getVersion, which is answered without the daemon.
    struct Case {
        std::string body;
        const char* reply;  // GVariant text; null: scripted error below
        const char* error_name;
        const char* dbus_method;
        const char* dbus_params;  // printed form, "" for none
        std::string out;
    };
    // Names change on the way to the bus: `record_id` 3 and `bookmark_id` 9 are both sent as 'id',
    // printed as <3> and <9> because int32 is GVariant's default integer type. An empty dictionary
    // stays as {} among recordings, while categories drop it along with the entry that has no
    // name. In the refusal rows, Database gives error 10005 for updateRecording but a bare 500 for
    // retrieveBookmarks.
    const Case cases[] = {
        {req("1.0", "getVersion"), nullptr, nullptr, nullptr, nullptr,
         ok("{\n  \"apiVersion\": \"1.0\",\n  \"context\": \"none\",\n  \"method\": \"getVersion\",\n  \"data\": {\n"
            "    \"Version\": \"1.1\"\n  }\n}")},
        {"{\"apiVersion\": \"1.1\", \"context\": \"abc\", \"method\": \"retrieveRecordings\"}", "([@a{sv} {}],)",
         nullptr, "RetrieveRecordings", "",
         ok("{\n  \"apiVersion\": \"1.1\",\n  \"context\": \"abc\",\n  \"method\": \"retrieveRecordings\",\n"
            "  \"data\": {\n    \"recordings\": [\n      {}\n    ]\n  }\n}")},
        {req("1.0", "getRecordings"),
         "([{'id': <int32 7>, 'uuid': <'u-1'>, 'gps_start_latitude': <1.5>, 'odd': <uint32 3>}],)", nullptr,
         "GetRecordings", "",
         ok("{\n  \"apiVersion\": \"1.0\",\n  \"context\": \"none\",\n  \"method\": \"getRecordings\",\n"
            "  \"data\": {\n    \"recordings\": [\n      {\n        \"id\": 7,\n        \"uuid\": \"u-1\",\n"
            "        \"gps_start_latitude\": 1.5\n      }\n    ]\n  }\n}")},
        {req("1.0", "getCategories"),
         "([{'category_id': <'c1'>, 'category_name': <'Traffic'>}, @a{sv} {}, {'category_id': <'c2'>}],)", nullptr,
         "GetCategories", "",
         ok("{\n  \"apiVersion\": \"1.0\",\n  \"context\": \"none\",\n  \"method\": \"getCategories\",\n"
            "  \"data\": {\n    \"categories\": [\n      {\n        \"category_id\": \"c1\",\n"
            "        \"category_name\": \"Traffic\"\n      }\n    ]\n  }\n}")},
        {req("1.0", "updateRecording", "{\"id\": 3, \"category_id\": \"c1\"}"), "()", nullptr, "UpdateRecording",
         "({\'id\': <3>, 'category_id': <'c1'>},)",
         ok("{\n  \"apiVersion\": \"1.0\",\n  \"context\": \"none\",\n  \"method\": \"updateRecording\",\n"
            "  \"data\": {\n    \"id\": 3,\n    \"category_id\": \"c1\"\n  }\n}")},
        {req("1.1", "createBookmark", "{\"record_id\": 3, \"start_time\": \"T1\", \"tags\": \"a\"}"),
         "({'created_bookmark_id': <int32 9>},)", nullptr, "CreateBookmark",
         "({\'id\': <3>, 'start_time': <'T1'>, 'tags': <'a'>},)",
         ok("{\n  \"apiVersion\": \"1.1\",\n  \"context\": \"none\",\n  \"method\": \"createBookmark\",\n"
            "  \"data\": {\n    \"created_bookmark_id\": 9\n  }\n}")},
        {req("1.1", "retrieveBookmark", "{\"bookmark_id\": 9}"), "({\'id\': <9>, 'tags': <'a'>},)", nullptr,
         "RetrieveBookmark", "({\'id\': <9>},)",
         ok("{\n  \"apiVersion\": \"1.1\",\n  \"context\": \"none\",\n  \"method\": \"retrieveBookmark\",\n"
            "  \"data\": {\n    \"id\": 9,\n    \"tags\": \"a\"\n  }\n}")},
        // Bus refusals by name.
        {req("1.1", "updateBookmark", "{\"id\": 3, \"start_time\": \"T1\"}"), nullptr,
         "com.norv.bwc.Status.Error.Unauthorized", "UpdateBookmark", "({\'id\': <3>, 'start_time': <'T1'>},)",
         err(error_body("1.1", "updateBookmark", 10006, "DBus failure: refused"))},
        {req("1.1", "createBookmark", "{\"record_id\": 3, \"start_time\": \"T1\"}"), nullptr,
         "com.norv.bwc.Status.Error.InvalidArgument", "CreateBookmark", "({\'id\': <3>, 'start_time': <'T1'>},)",
         err(error_body("1.1", "createBookmark", 10003, "DBus failure: refused"))},
        {req("1.1", "createBookmark", "{\"record_id\": 3, \"start_time\": \"T1\"}"), nullptr,
         "com.norv.bwc.Status.Error.Internal", "CreateBookmark", "({\'id\': <3>, 'start_time': <'T1'>},)",
         err(error_body("1.1", "createBookmark", 10005, "DBus failure: refused"))},
        {req("1.0", "updateRecording", "{\"id\": 3, \"description\": \"d\"}"), nullptr,
         "com.norv.bwc.Status.Error.Database", "UpdateRecording", "({\'id\': <3>, 'description': <'d'>},)",
         err(error_body("1.0", "updateRecording", 10005, "DBus failure: refused"))},
        {req("1.1", "retrieveBookmarks", "{\"record_id\": 3}"), nullptr, "com.norv.bwc.Status.Error.Database",
         "RetrieveBookmarks", "({\'id\': <3>},)", "Status: 500 Internal Server Error\r\n\r\n"},
        {req("1.0", "getCategories"), nullptr, "org.freedesktop.DBus.Error.ServiceUnknown", "GetCategories", "",
         "Status: 500 Internal Server Error\r\n\r\n"},
        // A reply of the wrong shape.
        {req("1.0", "getCategories"), "('x',)", nullptr, "GetCategories", "",
         err(error_body("1.0", "getCategories", 10005, "Invalid DBus response"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FakeBus bus;
        if (c.reply) bus.reply(c.reply);
        if (c.error_name) bus.reply_error(c.error_name, "refused");
        EXPECT_EQ(handle_request("POST", c.body.c_str(), bus), c.out);
        // Without an expected call there is no calls[0] to look at, so the row ends here.
        if (!c.dbus_method) {
            EXPECT_TRUE(bus.calls.empty());
            continue;
        }
        // ASSERT leaves the test at once, which keeps the indexing below from reading an empty
        // vector. The exact count also catches a repeated call.
        ASSERT_EQ(bus.calls.size(), 1u);
        EXPECT_EQ(bus.calls[0].method, c.dbus_method);
        EXPECT_EQ(bus.calls[0].params, c.dbus_params);
    }
}

} // namespace
