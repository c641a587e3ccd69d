// The companion app's endpoints straight through their FastCGI socket, as the web server would
// reach them: the exact bytes of every page and JSON reply, the order of the request checks, the
// call limits, and the four methods on the daemon's state with recording doubles for what the
// daemon does around them (keepalive, feedback, pairing indication, the web server).
#include "companion/lumbrin/ldx_fcgi.h"
#include "companion/lumbrin/ldx_pair.h"
#include "companion/lumbrin/ldx_request_handler.h"
#include "companion/lumbrin/tests/fake_loop.h"
#include "companion/lumbrin/tests/testutil.h"
#include "platform/libhobrin/tests/fcgi_client.h"
#include "tests/harness/pki/pki.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace lumbrin;
using lumbrin::testing::b64;
using lumbrin::testing::FakeLoop;
using lumbrin::testing::read_file;

constexpr int64_t kS = 1000000;
// In microseconds like the other times the tests hand over. The seconds part, 1798365600, is
// 2026-12-27 10:00:00 UTC, which is why a fix taken 30 s earlier is expected as 09:59:30 in the
// status reply.
constexpr int64_t kNow = 1798365600 * kS;
constexpr const char* kConnA = "conn-a";
constexpr const char* kConnB = "conn-b";
constexpr const char* kConnPaired = "conn-paired";

// Doubles as the test for a JSON reply: call() parses the rest of the output when it starts with
// exactly these bytes, so a changed header line shows up as a null doc.
const std::string kJsonHead = "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n";
// Compared as one string with the raw output, so the line breaks inside the HTML, and the places
// that have none, are part of the expectation.
const std::string kPage400 =
    "Status: 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>400 Bad Request, The request had "
    "bad syntax or was inherently impossible to be satisfied.</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\nThe "
    "request had bad syntax or was inherently impossible to be satisfied.\n</BODY></HTML>\n";
const std::string kPage413 =
    "Status: 413 Request Entity Too Large\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>413 Request Entity "
    "Too Large.</TITLE></HEAD>\n<BODY><H1>413 Request Entity Too Large</H1>\nThe server will not accept the "
    "request, because the request \nentity is too large.\n</BODY></HTML>\n";
const std::string kPage415 =
    "Status: 415 Unsupported Media Type\r\nAllow: POST \r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>415 "
    "Unsupported Media Type, The request is not in a format acceptable for processing by this "
    "resource.</TITLE></HEAD>\n<BODY><H1>415 Unsupported Media Type</H1>\nThe request is not in a format "
    "acceptable for processing by this resource.\n</BODY></HTML>\n";
// The code is six hex digits in the page but decimal in the JSON envelope: "0x0003e9" here is the
// same number as error code 1001 there, 0x0003ed is 1005 and 0x0003ef is 1007.
std::string page500(const char* code)
{
    return std::string("Status: 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>500 "
                       "Internal Server Error</TITLE></HEAD>\n<BODY><H1>500 Internal Server Error</H1>\nThe server "
                       "encountered an unexpected condition which prevented it from fulfilling the request.\nCode: ") +
           code + "</BODY></HTML>\n";
}

// Builds a request body by plain concatenation. params goes in as raw JSON, so a test can pass
// "null" or "{}"; an empty string leaves the member out altogether, which is a different case from
// null. The context is fixed to "ctx-1", which the replies must echo.
std::string header(const char* method, const std::string& params = "", const char* version = "1.2")
{
    std::string s = std::string(R"({"apiVersion": ")") + version + R"(", "context": "ctx-1", "method": ")" + method + "\"";
    if (!params.empty()) s += ", \"params\": " + params;
    return s + "}";
}

// The daemon's operations as the handlers call them, recorded.
struct Recorder : DaemonHooks {
    int keepalives = 0;
    int indications = 0;
    std::vector<uint32_t> events;
    // Plain pointers for counting calls; no reference is taken here, so do not look into the
    // certificates after the call that delivered them.
    std::vector<lumbrin_cert*> registered;
    // Counts down: that many registrations fail, then later ones succeed. With 1, the first "pair"
    // gets an error and its retry goes through.
    int fail_registrations = 0;
    void keepalive() override { ++keepalives; }
    bool state_event(uint32_t e) override
    {
        events.push_back(e);
        return true;
    }
    void pairing_indication() override { ++indications; }
    void status_changed() override { ++status_changes; }
    int status_changes = 0;
    // The call is recorded before the outcome is decided, so failed attempts are in registered
    // too. On failure the error is set along with the false return, as GLib callers expect.
    bool register_client(lumbrin_cert* cert, GError** error) override
    {
        registered.push_back(cert);
        if (fail_registrations > 0) {
            --fail_registrations;
            // The reply is expected to carry this text behind the prefix "register client
            // certificate: " and with code 1005, so neither this domain nor the 6 may reach the
            // app.
            g_set_error_literal(error, g_quark_from_static_string("test"), 6, "webserver did not restart after 5 seconds");
            return false;
        }
        return true;
    }
};

// One answer, raw and parsed. It owns one reference to doc and gives it up in the destructor;
// declaring the move constructor also removes copying, which would release the same reference
// twice. doc stays null for HTML pages and for failed requests, and the accessors below accept
// that.
struct Reply {
    std::string raw;
    json_t* doc = nullptr;
    Reply() = default;
    // The source is left with a null doc, so its destructor releases nothing.
    Reply(Reply&& o) noexcept : raw(std::move(o.raw)), doc(std::exchange(o.doc, nullptr)) {}
    ~Reply() { json_decref(doc); }
    // The envelope's member (data or error), or null.
    json_t* member(const char* name) const { return doc ? json_object_get(doc, name) : nullptr; }
    // A missing member or a value that is no integer reads as 0. The expectations in these tests
    // are nonzero, so an absent value cannot pass for a correct one.
    long long integer(const char* m, const char* key) const { return json_integer_value(json_object_get(member(m), key)); }
    std::string text(const char* m, const char* key) const
    {
        const char* s = json_string_value(json_object_get(member(m), key));
        // The placeholder tells a missing or non-string value apart from a string that is present
        // but empty, which the shownUserID check depends on.
        return s ? s : "<none>";
    }
    // Returns the names in the order in which they stand in the reply, so comparing the vector
    // checks presence, absence and order together. A null member gives an empty list.
    std::vector<std::string> keys(const char* m) const
    {
        std::vector<std::string> out;
        const char* k;
        json_t* v;
        json_object_foreach(member(m), k, v) out.push_back(k);
        return out;
    }
};

// Fixture that runs the real request handler on a socket in a temporary directory, with a manual
// clock, a fake loop and the recording hooks underneath. Server and test share one thread, so
// tests may read and change state_ directly between two calls. start() and stop() are separate
// from SetUp and TearDown so that a test can restart everything between its cases.
class Endpoints : public ::testing::Test {
protected:
    // The certificates are made once for all tests of the fixture, since none of them depends on
    // server state.
    static void SetUpTestSuite()
    {
        auto ca = bwc::pki::make_ca("controller");
        ASSERT_TRUE(ca);
        // Distance from the real time to the fixture's fixed time. The validity limits below are
        // given relative to the real time, so adding this puts them around kNow: to_now - 3600
        // lands one hour before it, to_now + 86400 one day after it.
        const long to_now = static_cast<long>(kNow / kS - time(nullptr));
        // All three get the same common name and the same issuer, so a test that tells the phones
        // apart cannot be doing it by subject.
        for (auto* out : {&phone_, &second_, &paired_}) {
            auto c = bwc::pki::issue(*ca, {.common_name = "phone", .client = true, .not_before_s = to_now - 3600,
                                           .not_after_s = to_now + 86400});
            ASSERT_TRUE(c);
            *out = c->cert_pem;
        }
    }

    void SetUp() override
    {
        // The process id keeps test processes running side by side out of each other's
        // directories; the removal below clears what an aborted run with the same id may have
        // left.
        dir_ = fs::path(::testing::TempDir()) / ("lumbrin-fcgi-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tokens");
        start();
    }
    void TearDown() override
    {
        // The server goes first, while its socket and token files still have their directory.
        stop();
        fs::remove_all(dir_);
    }

    // Brings up the backend, then the state, then the certificate index, and the socket last, so
    // that no request can arrive before what it needs exists. Failed ASSERTs leave this function
    // but do not end the calling test by themselves.
    void start(uint32_t timeout_s = 300)
    {
        PairBackendConfig cfg;
        // The unit counts as undocked one minute before kNow, well inside the 300 s window, so
        // pairing is open when a test begins.
        cfg.undocking_time = kNow - 60 * kS;
        cfg.pairing_timeout_s = timeout_s;
        // The third wrong PIN is the one that closes the request: two answers with code 6, then
        // code 9.
        cfg.pin_attempts = 3;
        // The token numbers are what the app sends as hex text: "1001" stands for 0x1001, not for
        // decimal 1001. The second one uses all eight digits and letters, for the width and letter
        // case checks. Both requests are valid for an hour either side of kNow.
        auto a = ScuRequestRef(ldx_entity_new_scu_request(kConnA, 0x1001, kNow - 3600 * kS, kNow + 3600 * kS, "user-a", "Ab12cd"));
        auto b = ScuRequestRef(ldx_entity_new_scu_request(kConnB, 0xabcdef12, kNow - 3600 * kS, kNow + 3600 * kS, "user-b", "222222"));
        cfg.requests = {a, b};
        cfg.clock = &clock_;
        cfg.loop = &loop_;
        ASSERT_TRUE(ldx_pair_init_backend(&cfg, nullptr));

        state_ = std::make_unique<lumbrin_state>();
        state_->hooks = &hooks_;
        state_->clock = &clock_;
        // The trailing slash is part of the value; the streaming test expects each token file
        // directly inside this directory.
        state_->token_dir = (dir_ / "tokens").string() + "/";
        state_->access_level = 2;
        state_->location_data = true;
        state_->config.shown_id = "Officer 7";
        // Entries A and B start with result 0 and no device: requested but not yet tried. The
        // request objects are the same ones the backend was configured with.
        state_->device_map[kConnA] = PairingStatusRef(ldx_entity_new_pairing_status(kConnA, 0, nullptr, a.get(), nullptr));
        state_->device_map[kConnB] = PairingStatusRef(ldx_entity_new_pairing_status(kConnB, 0, nullptr, b.get(), nullptr));
        GError* err = nullptr;
        // Made from the same PEM that tests later send as SSL_CLIENT_CERT, so the paired phone is
        // recognised by its certificate.
        CertRef cert(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, false, paired_.c_str(), nullptr, nullptr, &err));
        ASSERT_TRUE(cert) << err->message;
        paired_device_ = PairedDeviceRef(ldx_entity_new_paired_device(kConnPaired, kNow - 86400 * kS, "Pixel", "user-p", cert.get()));
        // The third connection is the opposite of the other two: result 1, a device and no open
        // request, as after a completed pairing.
        state_->device_map[kConnPaired] =
            PairingStatusRef(ldx_entity_new_pairing_status(kConnPaired, 1, nullptr, nullptr, paired_device_.get()));
        // Has to follow the device map entries. Without the index the certificate in paired_ would
        // belong to nobody and the status and streaming calls would answer 1007.
        ASSERT_TRUE(lumbrin_refresh_cli_cert_hash(state_.get()));

        socket_ = (dir_ / "run" / "lumbrin.socket").string();
        FcgiSocketConfig sc;
        sc.socket_path = socket_;
        // The test's own group, since an unprivileged process may give a file to a group it
        // belongs to but not to an arbitrary one.
        sc.group = getgrgid(getegid())->gr_name;
        ASSERT_TRUE(ldx_request_handler_init(state_.get(), &err, sc)) << err->message;
    }
    // Takes things down in the reverse order of start(): the handler holds a pointer to the state
    // and its methods use the backend, so it must be gone before either of them.
    void stop()
    {
        ldx_request_handler_free();
        ldx_pair_free_backend();
        state_.reset();
    }

    // One request through the socket; the responder runs on this thread's main context.
    Reply call(const bwc::fcgi::Request& req)
    {
        Reply r;
        // Set after resp has been written and polled by the loop below; it has to be atomic
        // because two threads touch it.
        std::atomic<bool> done{false};
        std::string error;
        std::optional<bwc::fcgi::Response> resp;
        // The client blocks until it has its answer, and the answer is produced by this thread's
        // main context. Calling it directly here would wait for itself, so it runs in a thread of
        // its own.
        std::thread t([&] {
            resp = bwc::fcgi::request(socket_, req, &error);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // Does not block: the end of the request is signalled by the flag, not by a main
            // context event, so a blocking iteration could sleep on after the client has finished.
            // The short sleep keeps the polling from taking a whole core.
            g_main_context_iteration(nullptr, FALSE);
            usleep(100);
        }
        // Must come before resp and error are read; joining makes the client thread's writes
        // visible here.
        t.join();
        if (!resp) {
            // Records the failure without leaving the test and returns an empty Reply, so callers
            // that need a parsed answer assert on doc or member() themselves.
            ADD_FAILURE() << error;
            return r;
        }
        r.raw = resp->out;
        if (r.raw.rfind(kJsonHead, 0) == 0) r.doc = json_loads(r.raw.c_str() + kJsonHead.size(), 0, nullptr);
        return r;
    }
    Reply call(const char* path, const std::string& body, const std::string& cert_pem = "")
    {
        // These are the parameters a web server adds for a TLS connection. The certificate is left
        // out when there is none rather than sent empty.
        std::vector<std::pair<std::string, std::string>> extra{{"SSL_PROTOCOL", "TLSv1.3"}};
        if (!cert_pem.empty()) extra.emplace_back("SSL_CLIENT_CERT", cert_pem);
        return call(bwc::fcgi::post(path, body, "application/json", extra));
    }
    // Sends the four strings of the "pair" method. No client certificate goes with the transport;
    // the phone's certificate travels inside params, as base64 of the PEM text. For an empty
    // cert_pem the key is still sent, with an empty string, which is how the missing certificate
    // result is reached.
    Reply pair(const char* token, const char* pin, const char* name, const std::string& cert_pem)
    {
        json_t* p = json_pack("{s:s, s:s, s:s, s:s}", "pairingToken", token, "activationPIN", pin, "deviceFriendlyName",
                              name, "LDXClientCert", cert_pem.empty() ? "" : b64(cert_pem).c_str());
        char* text = json_dumps(p, 0);
        std::string params = text;
        // json_dumps hands over a malloc'ed string, so it is released with free after the copy
        // into params.
        free(text);
        json_decref(p);
        return call(kPairingPath, header("pair", params));
    }
    // The text is put between the quotes unescaped, so it must not contain quotes or backslashes.
    Reply token(const std::string& text) { return call(kPairingPath, header("token", "{\"pairingToken\": \"" + text + "\"}")); }

    static inline std::string phone_, second_, paired_;
    fs::path dir_;
    std::string socket_;
    // Stands still at kNow unless a test moves it, which makes exact ages and access times
    // possible.
    bwc::ManualClock clock_{bwc::WallTime(std::chrono::microseconds(kNow))};
    FakeLoop loop_;
    Recorder hooks_;
    std::unique_ptr<lumbrin_state> state_;
    // Kept next to the device map's entry so that tests can compare identity and watch
    // last_access. start() replaces it.
    PairedDeviceRef paired_device_;
};

TEST_F(Endpoints, TransportAndHeaderProblemsGetTheirPagesByteForByte)
{
    // Replaces a parameter instead of adding a second one of the same name; a null value just
    // removes it. The request is taken by value, so the caller's stays as it was.
    auto with = [](bwc::fcgi::Request r, const char* name, const char* value) {
        std::erase_if(r.params, [&](const auto& p) { return p.first == name; });
        if (value) r.params.emplace_back(name, value);
        return r;
    };
    const std::string ok = header("getStatus");
    // A body of exactly the largest size is read: it gets as far as the certificate check.
    std::string largest = R"({"apiVersion": "1.2", "context": "c", "method": "getStatus", "params": ")";
    // The 2 is for the closing quote and brace appended after the padding, which brings the whole
    // body to exactly kMaxRequestBody.
    largest += std::string(kMaxRequestBody - largest.size() - 2, 'x') + "\"}";
    ASSERT_EQ(largest.size(), kMaxRequestBody);
    // Getting this envelope shows the full body was read and parsed: the missing certificate is
    // refused with 1007 only after that. The string in params does no harm on the way.
    const std::string largest_reply = kJsonHead + "{\n  \"apiVersion\": \"1.2\",\n  \"context\": \"c\",\n  \"method\": "
                                                  "\"getStatus\",\n  \"error\": {\n    \"code\": 1007,\n    \"message\": "
                                                  "\"Unknown error\"\n  }\n}";
    // The rows walk through the checks before a method is called. The plain body has 64 bytes, so
    // 200 announces too many and 20 too few. The body that is one byte too long only gains a
    // trailing blank and is still valid JSON, so nothing but its size can refuse it. Versions of
    // the wrong form get the 500 page; well-formed but unsupported ones get a JSON error, shown in
    // the next test.
    struct Case {
        const char* what;
        bwc::fcgi::Request request;
        std::string want;
    } cases[] = {
        {"GET", with(bwc::fcgi::post(kStatusPath, ok), "REQUEST_METHOD", "GET"), kPage415},
        {"a charset in the content type", bwc::fcgi::post(kStatusPath, ok, "application/json; charset=utf-8"), kPage415},
        {"no content type", with(bwc::fcgi::post(kStatusPath, ok), "CONTENT_TYPE", nullptr), kPage415},
        {"zero length", bwc::fcgi::post(kStatusPath, ""), kPage400},
        {"shorter body than announced", with(bwc::fcgi::post(kStatusPath, ok), "CONTENT_LENGTH", "200"), kPage400},
        {"longer body than announced", with(bwc::fcgi::post(kStatusPath, ok), "CONTENT_LENGTH", "20"), kPage400},
        {"a length that is no number", with(bwc::fcgi::post(kStatusPath, ok), "CONTENT_LENGTH", "-1"), kPage400},
        {"not JSON", bwc::fcgi::post(kStatusPath, "{\"apiVersion\": "), kPage400},
        {"JSON but no object", bwc::fcgi::post(kStatusPath, "[1, 2]"), kPage400},
        {"an extra header key",
         bwc::fcgi::post(kStatusPath, R"({"apiVersion": "1.2", "context": "c", "method": "getStatus", "id": 1})"), kPage400},
        {"a version that is a number",
         bwc::fcgi::post(kStatusPath, R"({"apiVersion": 1.2, "context": "c", "method": "getStatus"})"), kPage400},
        {"no context", bwc::fcgi::post(kStatusPath, R"({"apiVersion": "1.2", "method": "getStatus"})"), kPage400},
        {"one byte too many", bwc::fcgi::post(kStatusPath, largest + " "), kPage413},
        {"the largest body", bwc::fcgi::post(kStatusPath, largest), largest_reply},
        {"version without a dot", bwc::fcgi::post(kStatusPath, header("getStatus", "", "1")), page500("0x0003e9")},
        {"version with a letter", bwc::fcgi::post(kStatusPath, header("getStatus", "", "1.2a")), page500("0x0003e9")},
        {"version with a six-digit group", bwc::fcgi::post(kStatusPath, header("getStatus", "", "1.123456")), page500("0x0003e9")},
        {"an unreadable certificate",
         bwc::fcgi::post(kStatusPath, ok, "application/json", {{"SSL_CLIENT_CERT", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}}),
         page500("0x0003ef")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call(c.request).raw, c.want);
    }
    // A method call would have counted here, as the pairing and streaming tests show.
    EXPECT_EQ(hooks_.keepalives, 0) << "no handler ran";
}

TEST_F(Endpoints, ApiErrorsAndVersionsInTheEnvelope)
{
    // The whole reply once: key order, two-space indentation, the app's version echoed before
    // the version check accepted it.
    EXPECT_EQ(call(kPairingPath, header("token", R"({"pairingToken": "1001"})", "2.0")).raw,
              kJsonHead + "{\n  \"apiVersion\": \"2.0\",\n  \"context\": \"ctx-1\",\n  \"method\": \"token\",\n  \"error\": "
                          "{\n    \"code\": 1001,\n    \"message\": \"Invalid API version '2.0'\"\n  }\n}");
    // A higher minor version is accepted, and the reply then names 1.2 instead of echoing 1.7.
    EXPECT_EQ(call(kPairingPath, header("token", R"({"pairingToken": "1001"})", "1.7")).raw,
              kJsonHead + "{\n  \"apiVersion\": \"1.2\",\n  \"context\": \"ctx-1\",\n  \"method\": \"token\",\n  \"data\": "
                          "{\n    \"code\": 1\n  }\n}");
    // Refused versions are echoed as sent, accepted ones are answered with 1.2. The pairing calls
    // of this test add up to 12, which stays below the call limit, so no counter reset is needed.
    struct Case {
        const char* what;
        const char* path;
        std::string body;
        std::string cert;
        const char* version;  // apiVersion of the reply
        const char* member;
        int code;
        const char* message;
    } cases[] = {
        {"1.0 is served", kPairingPath, header("token", R"({"pairingToken": "1001"})", "1.0"), "", "1.2", "data", 1, nullptr},
        {"1.2.9 is 1.2", kPairingPath, header("token", R"({"pairingToken": "1001"})", "1.2.9"), "", "1.2", "data", 1, nullptr},
        {"0.9 is too old", kPairingPath, header("token", R"({"pairingToken": "1001"})", "0.9"), "", "0.9", "error", 1001, "Invalid API version '0.9'"},
        {"a trailing dot", kPairingPath, header("token", R"({"pairingToken": "1001"})", "1."), "", "1.", "error", 1001, "Invalid API version '1.'"},
        {"a method of another endpoint", kPairingPath, header("getStatus", "{}"), "", "1.2", "error", 1000, "Invalid method 'getStatus'"},
        {"method names are exact", kStatusPath, header("getstatus"), paired_, "1.2", "error", 1000, "Invalid method 'getstatus'"},
        {"no params", kPairingPath, header("token"), "", "1.2", "error", 1004, "Required parameters are missing"},
        {"null params", kPairingPath, header("token", "null"), "", "1.2", "error", 1004, "Required parameters are missing"},
        {"status without certificate", kStatusPath, header("getStatus"), "", "1.2", "error", 1007, "Unknown error"},
        {"streaming without certificate", kAccessPath, header("streaming"), "", "1.2", "error", 1007, "Unknown error"},
        {"status with a certificate of nobody", kStatusPath, header("getStatus"), phone_, "1.2", "error", 1007,
         "no pairing match for client certificate"},
        {"token without its string", kPairingPath, header("token", R"({"pairingToken": 4097})"), "", "1.2", "error", 1002, nullptr},
        {"pair without the four strings", kPairingPath, header("pair", R"({"pairingToken": "1001"})"), "", "1.2", "error", 1002, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(c.path, c.body, c.cert);
        // Also catches an HTML page where an envelope was expected; the lines below need a parsed
        // document.
        ASSERT_NE(r.doc, nullptr) << r.raw;
        EXPECT_EQ(json_string_value(json_object_get(r.doc, "apiVersion")), std::string(c.version));
        EXPECT_EQ(json_string_value(json_object_get(r.doc, "context")), std::string("ctx-1"));
        ASSERT_NE(r.member(c.member), nullptr) << r.raw;
        if (std::string(c.member) == "error") {
            EXPECT_EQ(r.integer("error", "code"), c.code);
            // A null message means the text is not compared, because part of it comes from the
            // JSON library.
            if (c.message) {
                EXPECT_EQ(r.text("error", "message"), c.message);
            }
        } else {
            EXPECT_EQ(r.integer("data", "code"), c.code);
        }
    }
    // 4097 is 0x1001, so the number would match a request; it is refused for being a number and
    // not a string.
    Reply bad_token = call(kPairingPath, header("token", R"({"pairingToken": 4097})"));
    // Checks the beginning alone, leaving the library's own wording after the colon open.
    EXPECT_EQ(bad_token.text("error", "message").rfind("missing or invalid session token (JSON error:", 0), 0u)
        << bad_token.raw;
}

TEST_F(Endpoints, CallLimitCountsRefusedCallsAndResets)
{
    // 19 calls to pairing.cgi, a third of them refused before the API.
    for (int i = 1; i <= 19; ++i) {
        // Calls 3, 6, 9, 12, 15 and 18 are broken JSON and get the 400 page. They must count all
        // the same, or the 20th call below would still be served.
        SCOPED_TRACE(i);
        if (i % 3 == 0) {
            EXPECT_EQ(call(kPairingPath, "{").raw, kPage400);
        } else {
            EXPECT_EQ(token("1001").integer("data", "code"), 1);
        }
    }
    // The 20th call: the method name was read, since the message quotes it, but the method did not
    // run.
    Reply limited = token("1001");
    EXPECT_EQ(limited.integer("error", "code"), 1006) << limited.raw;
    EXPECT_EQ(limited.text("error", "message"), "Request limit reached 'token'");
    // A refused call does not open the limit again; it stays closed until the counters are reset.
    EXPECT_EQ(token("1001").integer("error", "code"), 1006);
    // Other endpoints count on their own; status.cgi has no limit.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(call(kStatusPath, header("getStatus"), paired_).member("data")) << i;
    ldx_fcgi_reset_call_counters();
    EXPECT_EQ(token("1001").integer("data", "code"), 1);
}

// The text must be one to eight hex digits and nothing else; letter case and leading zeros within
// the eight do not matter. Signs, blanks and a 0x prefix, which the usual C number functions
// accept, make it a token that matches nothing (code 2).
TEST_F(Endpoints, PairingTokenText)
{
    struct Case {
        const char* text;
        int code;  // of "token"
    } cases[] = {
        {"1001", 1}, {"00001001", 1}, {"abcdef12", 1}, {"ABCDEF12", 1},
        {"0abcdef12", 2},    // a ninth digit
        {"100001001", 2},    // would wrap to 0x1001 in 32 bits
        {"0x1001", 2}, {"+1001", 2}, {"-1001", 2}, {" 1001", 2}, {"1001 ", 2}, {"1001x", 2}, {"", 2}, {"1002", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(token(c.text).integer("data", "code"), c.code);
        // Keeps the call limit out of this test, however many rows the table gets.
        ldx_fcgi_reset_call_counters();
    }
    // "pair" answers a token that is no match with an API error.
    Reply r = pair("0x1001", "Ab12cd", "phone", phone_);
    EXPECT_EQ(r.integer("error", "code"), 1002);
    EXPECT_EQ(r.text("error", "message"), "no connection match for token 0x000000 found");
    EXPECT_TRUE(hooks_.registered.empty());
}

// Each case is a series of "pair" calls against a fresh server. The answer of one call depends on
// what the earlier ones left in the entry for connection A, so the order of the steps is the point
// of the table.
TEST_F(Endpoints, PairSequences)
{
    struct Step {
        const char* pin;
        const char* name;
        int cert;           // 0 none, 1 the phone's, 2 another
        int code;           // data.code, or the error code when `error`
        bool error;
        const char* details;  // nullptr: null
        // In the table 4 goes with an accepted pairing, 5 with a refusal and 7 with a failed
        // registration.
        uint32_t event;     // feedback event of the step
    };
    struct Case {
        const char* what;
        int fail_registrations;
        std::vector<Step> steps;
        // The result stored at the end, which can differ from the last answer: a second "pair"
        // after acceptance answers 3 while the entry keeps 1.
        uint32_t entity_result;
        bool paired;
        // Repeating a result does not count. For wrong, wrong, right the entry goes 0 to 6, stays
        // 6, then goes to 1: two changes in three calls.
        int status_changes;  // the status file follows every changed result
    } cases[] = {
        {"wrong, wrong, right", 0,
         {{"000000", "phone", 1, 6, false, nullptr, 5}, {"111111", "phone", 1, 6, false, nullptr, 5},
          {"Ab12cd", "phone", 1, 1, false, nullptr, 4}},
         1, true, 2},
        {"three wrong, then right", 0,
         {{"000000", "phone", 1, 6, false, nullptr, 5}, {"000000", "phone", 1, 6, false, nullptr, 5},
          {"000000", "phone", 1, 9, false, "maximum PIN code attempts exceeded", 5},
          {"Ab12cd", "phone", 1, 9, false, "maximum PIN code attempts exceeded", 5}},
         9, false, 2},
        {"changed name", 0,
         {{"000000", "phone", 1, 6, false, nullptr, 5},
          {"Ab12cd", "other", 1, 4, false, "app request has changed between calls", 5}},
         4, false, 2},
        {"no certificate, final", 0,
         {{"Ab12cd", "phone", 0, 7, false, "missing client certificate", 5},
          {"Ab12cd", "phone", 1, 7, false, "missing client certificate", 5}},
         7, false, 1},
        {"after acceptance", 0,
         {{"Ab12cd", "phone", 1, 1, false, nullptr, 4}, {"Ab12cd", "phone", 1, 3, false, "token has been consumed", 5}},
         1, true, 1},
        {"registration fails, the retry pairs", 1,
         {{"Ab12cd", "phone", 1, 1005, true, nullptr, 7}, {"Ab12cd", "phone", 1, 1, false, nullptr, 4}},
         1, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything is rebuilt so that attempts, remembered names and final results do not leak
        // into the next case. The recorder is assigned in place between stop and start, so its
        // address stays the one the state is given.
        stop();
        hooks_ = Recorder{};
        hooks_.fail_registrations = c.fail_registrations;
        start();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(i);
            Reply r = pair("1001", s.pin, s.name, s.cert == 0 ? "" : s.cert == 1 ? phone_ : second_);
            ASSERT_NE(r.doc, nullptr) << r.raw;
            if (s.error) {
                EXPECT_EQ(r.integer("error", "code"), s.code) << r.raw;
                EXPECT_EQ(r.text("error", "message"), "register client certificate: webserver did not restart after 5 seconds");
                // Can be read without a lock: the request is finished and the responder runs on
                // this same thread. The internal error is stored but not final, since the retry in
                // this case still pairs.
                EXPECT_EQ(state_->device_map[kConnA]->result, uint32_t(LDX_PAIR_INTERNAL_ERROR));
            } else {
                // details is present in every non-error answer, as null when there is nothing to
                // say.
                EXPECT_EQ(r.keys("data"), (std::vector<std::string>{"status", "code", "details"}));
                EXPECT_EQ(r.integer("data", "code"), s.code) << r.raw;
                EXPECT_EQ(r.text("data", "status"), ldx_pair_result_name(uint32_t(s.code)));
                json_t* d = json_object_get(r.member("data"), "details");
                // A missing key would give a null pointer, which json_is_null reports as false, so
                // absence does not pass as JSON null.
                if (s.details) EXPECT_EQ(r.text("data", "details"), s.details);
                else EXPECT_TRUE(json_is_null(d)) << r.raw;
            }
            // One feedback event for each call, whatever its outcome. It is an ASSERT because
            // back() needs a non-empty vector.
            ASSERT_EQ(hooks_.events.size(), i + 1);
            EXPECT_EQ(hooks_.events.back(), s.event);
        }
        EXPECT_EQ(hooks_.keepalives, int(c.steps.size()));
        EXPECT_EQ(state_->device_map[kConnA]->result, c.entity_result);
        EXPECT_EQ(bool(state_->device_map[kConnA]->device), c.paired);
        EXPECT_EQ(hooks_.status_changes, c.status_changes);
        // The index was rebuilt after the lock: the new phone's status call is served at once.
        Reply status = call(kStatusPath, header("getStatus"), phone_);
        // For the cases that end unpaired, the same certificate must still be turned away.
        EXPECT_EQ(status.member("data") != nullptr, c.paired) << status.raw;
    }
}

TEST_F(Endpoints, TokenCodesFollowTheRequestAndTheWindow)
{
    // Nobody has this token: 2. An untouched request answers 1, and asking does not use it up.
    EXPECT_EQ(token("5555").integer("data", "code"), 2);
    EXPECT_EQ(token("1001").integer("data", "code"), 1);
    // The wrong PIN leaves result 6 in the entry, and any stored result makes "token" answer 4
    // from then on.
    ASSERT_EQ(pair("1001", "000000", "phone", phone_).integer("data", "code"), 6);
    EXPECT_EQ(token("1001").integer("data", "code"), 4) << "used once with a wrong PIN";
    EXPECT_EQ(pair("1001", "Ab12cd", "phone", phone_).integer("data", "code"), 1) << "a further attempt still pairs";

    // Once the window has closed, an unused request answers 5 and records it.
    loop_.advance_ms(400 * 1000);
    // Guards the premise of the rest: if the window were still open, the unused request would
    // answer 1.
    ASSERT_FALSE(check_pairing_window_locked());
    // The pairing above has already changed the status, so the following checks count from here.
    const int changes = hooks_.status_changes;
    EXPECT_EQ(token("abcdef12").integer("data", "code"), 5);
    EXPECT_EQ(state_->device_map[kConnB]->result, uint32_t(LDX_PAIR_SESSION_EXPIRED));
    EXPECT_EQ(hooks_.status_changes, changes + 1);
    // The first query stored the expiry as the entry's result, so the request now counts as used:
    // 4 instead of 5, with no further status change.
    EXPECT_EQ(token("abcdef12").integer("data", "code"), 4);
    EXPECT_EQ(hooks_.status_changes, changes + 1);
}

// Which keys appear depends on the state: without a holster file there is no holster key at all,
// the battery key needs a connected holster, and the location needs GNSS switched on and a fix
// that is not in the future. Battery and storage are always there in these rows.
TEST_F(Endpoints, StatusRows)
{
    struct Case {
        const char* what;
        uint32_t holster;
        int32_t holster_battery;
        uint32_t gps_enabled;
        int64_t fix_offset_s;  // fix time relative to now
        std::vector<std::string> keys;
    } cases[] = {
        {"no holster file, GNSS off", LDX_HOLSTER_NO_FILE, -1, 0, -30, {"batteryLevel", "storageAvailable"}},
        {"holster disconnected", LDX_HOLSTER_DISCONNECTED, -1, 0, -30,
         {"batteryLevel", "storageAvailable", "holsterConnectionStatus"}},
        {"holster unreadable", LDX_HOLSTER_UNREADABLE, -1, 0, -30,
         {"batteryLevel", "storageAvailable", "holsterConnectionStatus"}},
        {"holster connected, GNSS on", LDX_HOLSTER_CONNECTED, 64, 1, -30,
         {"batteryLevel", "storageAvailable", "holsterConnectionStatus", "holsterBatteryLevel", "lastKnownLocation"}},
        {"a fix in the future", LDX_HOLSTER_CONNECTED, 64, 1, 5,
         {"batteryLevel", "storageAvailable", "holsterConnectionStatus", "holsterBatteryLevel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Held for this block alone. The handler runs on this same thread inside call(), so a
            // lock still held there could never be released for it.
            std::unique_lock w(state_->runtime.lock);
            state_->runtime.battery_level = 81;
            // A negative value is passed on as it is; the key is not dropped.
            state_->runtime.storage_available = -1;
            state_->runtime.holster_status = c.holster;
            state_->runtime.holster_battery = c.holster_battery;
            state_->runtime.gps_enabled = c.gps_enabled;
            state_->runtime.gps_fix_recorded = 1;
            // Fix times are in seconds, unlike the clock's microseconds.
            state_->runtime.fix_time = kNow / kS + c.fix_offset_s;
            state_->runtime.longitude = 9.5;
            state_->runtime.latitude = 47.25;
            state_->runtime.eph = 3.5;
        }
        Reply r = call(kStatusPath, header("getStatus"), paired_);
        ASSERT_TRUE(r.member("data")) << r.raw;
        EXPECT_EQ(r.keys("data"), c.keys);
        EXPECT_EQ(r.integer("data", "batteryLevel"), 81);
        EXPECT_EQ(r.integer("data", "storageAvailable"), -1);
        if (c.holster != LDX_HOLSTER_NO_FILE) {
            EXPECT_EQ(r.integer("data", "holsterConnectionStatus"), c.holster);
        }
        if (c.holster == LDX_HOLSTER_CONNECTED) {
            EXPECT_EQ(r.integer("data", "holsterBatteryLevel"), 64);
        }
    }
    // The location's keys, values and order.
    {
        std::unique_lock w(state_->runtime.lock);
        // The last row left the fix 5 s in the future, which hides the location, so it is moved
        // back first.
        state_->runtime.fix_time = kNow / kS - 30;
    }
    Reply r = call(kStatusPath, header("getStatus"), paired_);
    json_t* loc = json_object_get(r.member("data"), "lastKnownLocation");
    char* text = json_dumps(loc, 0);
    // 30 s before 10:00:00 gives both the timestamp and the age. The comparison of the dumped text
    // fixes the order of the keys and the number format too.
    EXPECT_STREQ(text, R"({"timestamp": "2026-12-27T09:59:30Z", "age": 30, "longitude": 9.5, "latitude": 47.25, "eph": 3.5})");
    free(text);
    EXPECT_EQ(paired_device_->last_access, kNow) << "the call is the device's last access";
}

TEST_F(Endpoints, StreamingGivesANewTokenEachCall)
{
    // The same phone asks twice with the clock standing still, so the tokens cannot get their
    // difference from the time.
    Reply a = call(kAccessPath, header("streaming"), paired_);
    Reply b = call(kAccessPath, header("streaming"), paired_);
    ASSERT_TRUE(a.member("data") && b.member("data")) << a.raw << b.raw;
    EXPECT_EQ(a.keys("data"), (std::vector<std::string>{"sessionToken", "accessLevel", "locationData", "shownUserID"}));
    EXPECT_NE(a.text("data", "sessionToken"), b.text("data", "sessionToken"));
    EXPECT_EQ(a.integer("data", "accessLevel"), 2);
    EXPECT_TRUE(json_is_true(json_object_get(a.member("data"), "locationData")));
    EXPECT_EQ(a.text("data", "shownUserID"), "Officer 7");
    for (const Reply* r : {&a, &b}) {
        // The session token sent to the app is also the file's name.
        const fs::path file = dir_ / "tokens" / r->text("data", "sessionToken");
        const std::string line = read_file(file);
        // Checked from the first colon on: the user of the paired device and 3600. What stands
        // before the colon is left open here.
        EXPECT_EQ(line.substr(line.find(':')), ":user-p:3600\n");
        struct stat st{};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // Owner and group may read and write, others nothing; an exact comparison, so the process
        // umask must not show.
        EXPECT_EQ(st.st_mode & 0777, 0660u);
    }
    EXPECT_EQ(hooks_.keepalives, 2);

    // Without a shown id the reply carries "".
    state_->config.shown_id.reset();
    EXPECT_EQ(call(kAccessPath, header("streaming"), paired_).text("data", "shownUserID"), "");
}

TEST_F(Endpoints, CertificateMapping)
{
    GError* err = nullptr;
    CertRef stranger(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, false, phone_.c_str(), nullptr, nullptr, &err));
    ASSERT_TRUE(stranger) << err->message;
    // A copy, so the planted entry below does not get into the index of the running server.
    CertIndex index = state_->cert_index;
    // An entry whose device went away.
    index[stranger->fingerprint] = state_->device_map[kConnA];
    struct Case {
        const char* what;
        const lumbrin_cert* cert;
        // 1007 is for no certificate, 1003 for a certificate that is in the index but leads to an
        // entry without a device.
        int code;  // 0: found
    } cases[] = {
        {"no certificate", nullptr, 1007},
        {"an entry without device", stranger.get(), 1003},
        {"the paired phone", paired_device_->cert.get(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The time is passed in and not taken from the clock, so 5 s later shows that last_access
        // comes from this argument.
        PairedDeviceRef d = map_client_cert_to_paired_device(index, c.cert, kNow + 5 * kS, &err);
        if (c.code == 0) {
            EXPECT_EQ(d.get(), paired_device_.get());
            EXPECT_EQ(paired_device_->last_access, kNow + 5 * kS);
        } else {
            EXPECT_FALSE(d);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->code, c.code) << err->message;
            // Frees the error and sets err back to null, which GLib requires before it can be
            // filled again by the next row.
            g_clear_error(&err);
        }
    }
}

// Handlers that break their contract, and registration errors.
bool returns_true_without_response(const ldx_api_header*, const ldx_client_info*, json_t**, void*, GError**) { return true; }
// Breaks the GLib convention in the other direction: a failure with no error to read a code or
// message from.
bool returns_false_without_error(const ldx_api_header*, const ldx_client_info*, json_t**, void*, GError**) { return false; }
// Sets a proper error, but with a code the layer does not know.
bool fails_with_code_beyond_the_table(const ldx_api_header*, const ldx_client_info*, json_t**, void*, GError** e)
{
    g_set_error_literal(e, g_quark_from_static_string("test"), 1234, "beyond");
    return false;
}

// Uses the FastCGI layer alone, without the pairing backend or the daemon state, so it needs its
// own directory and socket.
TEST(FcgiLayer, RegistrationErrorsAndBrokenHandlers)
{
    const fs::path dir = fs::path(::testing::TempDir()) / ("lumbrin-layer-" + std::to_string(getpid()));
    fs::remove_all(dir);
    FcgiSocketConfig sc;
    sc.socket_path = (dir / "s.socket").string();
    sc.group = getgrgid(getegid())->gr_name;
    // Method lists are split at the commas without trimming, so "pair, token" gives the name "
    // token" with its blank, and two commas in a row give an empty name. Both are refused at
    // registration.
    struct Case {
        const char* what;
        std::vector<ldx_fcgi_endpoint_def> table;
        const char* message;
    } cases[] = {
        {"missing path", {{nullptr, returns_true_without_response, "a", false, false, 0, nullptr}}, "missing CGI endpoint"},
        {"duplicate path",
         {{"/x", returns_true_without_response, "a", false, false, 0, nullptr},
          {"/x", returns_true_without_response, "b", false, false, 0, nullptr}},
         "duplicate CGI path '/x'"},
        {"a blank in a method", {{"/x", returns_true_without_response, "pair, token", false, false, 0, nullptr}}, "bad method ' token'"},
        {"an empty method", {{"/x", returns_true_without_response, "pair,,token", false, false, 0, nullptr}}, "bad method ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GError* err = nullptr;
        EXPECT_FALSE(ldx_fcgi_init(c.table, nullptr, &err, sc));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err->message, c.message);
        EXPECT_EQ(err->code, kFcgiRegistrationError);
        g_error_free(err);
        // symlink_status does not follow links, so a link left behind with no target would be
        // noticed as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(sc.socket_path))) << "nothing stays registered";
    }

    GError* err = nullptr;
    // Uses the socket path of the failed attempts, so it also shows that they left nothing that
    // blocks a proper start.
    ASSERT_TRUE(ldx_fcgi_init({{"/t", returns_true_without_response, "m", false, false, 0, nullptr},
                               {"/f", returns_false_without_error, "m", false, false, 0, nullptr},
                               {"/c", fails_with_code_beyond_the_table, "m", false, false, 0, nullptr}},
                              nullptr, &err, sc))
        << err->message;
    for (const char* path : {"/t", "/f", "/c"}) {
        SCOPED_TRACE(path);
        std::optional<bwc::fcgi::Response> resp;
        std::string error;
        // The same arrangement as in the fixture: the client waits in its own thread while this
        // one serves the request.
        std::atomic<bool> done{false};
        std::thread t([&] {
            resp = bwc::fcgi::request(sc.socket_path, bwc::fcgi::post(path, header("m")), &error);
            done = true;
        });
        while (!done) g_main_context_iteration(nullptr, FALSE), usleep(100);
        t.join();
        ASSERT_TRUE(resp) << error;
        // All three end in the same page with 0x0003ed, which is 1005. The handler's own 1234 does
        // not reach the client.
        EXPECT_EQ(resp->out, page500("0x0003ed"));
    }
    ldx_fcgi_free();
    // Freeing the layer takes the socket file away too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sc.socket_path)));
    fs::remove_all(dir);
}

} // namespace
