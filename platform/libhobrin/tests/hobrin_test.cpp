// The responder against a FastCGI client speaking as the web server does: socket set-up, what a
// callback sees of a request, the bytes that reach the client, kept connections and release.
#include "platform/libhobrin/hobrin.h"
#include "platform/libhobrin/tests/fcgi_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using bwc::fcgi::post;

// Name of the group the test runs under, which an unprivileged process may give to its own files.
// "root" is the fallback when the group id has no entry.
std::string own_group()
{
    const group* g = getgrgid(getegid());
    return g ? g->gr_name : "root";
}

// What the record callback saw of the latest request; only calls adds up over several. The lengths
// start at -2 because -1 is a real answer for a malformed CONTENT_LENGTH, so -2 means that no
// callback ran.
struct Seen {
    std::string method, type, script, remote, body;
    gssize length = -2;
    gssize read = -2;
    int calls = 0;
};

// Gives each test its own socket path and a responder served by the test's own thread. A test
// calls create() first, registers paths, then talks to the responder through one() or
// with_client().
struct Fixture : ::testing::Test {
    void SetUp() override
    {
        dir = fs::path(testing::TempDir()) / ("hobrin-" + std::to_string(getpid()));
        fs::remove_all(dir);
        // Neither directory exists at this point, so hobrin_create has to make the socket's parent
        // itself.
        sock = (dir / "sub" / "app.socket").string();
    }
    void TearDown() override
    {
        hobrin_release(h);
        fs::remove_all(dir);
    }
    void create()
    {
        GError* err = nullptr;
        h = hobrin_create(sock.c_str(), "test", own_group().c_str(), 20, &err);
        ASSERT_NE(h, nullptr) << err->message;
    }
    // Runs the client on a thread while the test's main context serves the responder.
    void with_client(const std::function<void()>& client)
    {
        // An ASSERT that fails inside client only returns from client, so done is still set and
        // the loop ends. The iteration does not block, which lets the loop notice done and the
        // deadline; the short sleep keeps it from spinning. After the deadline the responder is no
        // longer served, and join waits until the client's own timeout ends it.
        std::atomic<bool> done{false};
        std::thread t([&] { client(); done = true; });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE), usleep(200);
        t.join();
    }
    // The client thread writes out and this thread reads it only after the join in with_client, so
    // it needs no lock.
    std::optional<bwc::fcgi::Response> one(const bwc::fcgi::Request& r)
    {
        std::optional<bwc::fcgi::Response> out;
        with_client([&] {
            std::string e;
            out = bwc::fcgi::request(sock, r, &e);
            if (!out) ADD_FAILURE() << e;
        });
        return out;
    }
    fs::path dir;
    std::string sock;
    hobrin* h = nullptr;
};

// Callback shared by the tests: notes what it can read of the request in the Seen given at
// registration, then echoes the body. The reply is sent with length -1, up to its NUL, so the
// bodies used here must not contain one.
void record(hobrin_request* r, void* data)
{
    auto* s = static_cast<Seen*>(data);
    ++s->calls;
    s->method = hobrin_request_method(r) ? hobrin_request_method(r) : "(null)";
    s->type = hobrin_request_content_type(r) ? hobrin_request_content_type(r) : "(null)";
    g_autofree char* script = hobrin_read_parameter(r, "SCRIPT_NAME");
    g_autofree char* remote = hobrin_read_parameter(r, "REMOTE_ADDR");
    s->script = script ? script : "(null)";
    s->remote = remote ? remote : "(null)";
    s->length = hobrin_request_content_length(r);
    // Ask for one byte more than announced, as a reader that checks the length does.
    std::string buf(size_t(std::max<gssize>(s->length, 0)) + 1, '\0');
    // The spare byte shows whether more arrived than was announced: with 3 announced and "hello"
    // sent, the buffer holds 4 and 4 are read. A length of -1 counts as 0 and leaves room for one
    // byte.
    s->read = hobrin_read_request_body(r, buf.data(), buf.size());
    s->body = buf.substr(0, size_t(std::max<gssize>(s->read, 0)));
    std::string reply = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + s->body;
    GError* err = nullptr;
    EXPECT_EQ(hobrin_write_response(r, reply.c_str(), -1, &err), gssize(reply.size()));
}

TEST_F(Fixture, SocketIsMadeForTheWebServerGroupOnly)
{
    create();
    struct stat st{};
    // lstat does not follow links, so a symbolic link at the path would fail the socket check.
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
    ASSERT_EQ(stat(fs::path(sock).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    hobrin_release(h);
    // Cleared so that TearDown does not release the same responder again.
    h = nullptr;
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock))) << "the socket goes with the responder";

    // A socket left behind by a responder that crashed is replaced.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Closing the descriptor leaves the bound file in place with nobody listening, which is just
    // what a crash leaves behind.
    close(fd);
    create();
    Seen s;
    ASSERT_TRUE(hobrin_add_path(h, "/p", record, &s, nullptr));
    auto r = one(post("/p", "up"));
    ASSERT_TRUE(r);
    EXPECT_EQ(s.calls, 1);
}

TEST_F(Fixture, RefusesWhatIsNotAStaleSocket)
{
    // A null group stands for the test's own group, so that in each row only one thing is wrong.
    // file_kept asks for a check that the refused file still has its content.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* group;
        bool file_kept;
    } cases[] = {
        {"a regular file at the socket path", [&] { fs::create_directories(fs::path(sock).parent_path()); std::ofstream(sock) << "keep"; }, nullptr, true},
        {"an unknown group", [] {}, "no-such-group-here", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each row from an empty place, so the regular file of the first cannot cause the
        // refusal expected in the second.
        fs::remove_all(dir);
        c.prepare();
        GError* err = nullptr;
        std::string group = c.group ? c.group : own_group();
        hobrin* r = hobrin_create(sock.c_str(), "test", group.c_str(), 20, &err);
        EXPECT_EQ(r, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->code, HOBRIN_ERROR_INVALID) << err->message;
        g_error_free(err);
        hobrin_release(r);
        if (c.file_kept) {
            std::ifstream in(sock);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        }
    }
}

TEST_F(Fixture, CallbackSeesTheRequestAndItsBytesReachTheClient)
{
    create();
    Seen a, b;
    GError* err = nullptr;
    ASSERT_TRUE(hobrin_add_path(h, "/cgi/a", record, &a, &err));
    ASSERT_TRUE(hobrin_add_path(h, "/cgi/b", record, &b, &err));
    // The refused registration names b, so the call counts below also show that /cgi/a still
    // belongs to a.
    EXPECT_FALSE(hobrin_add_path(h, "/cgi/a", record, &b, &err));
    ASSERT_NE(err, nullptr);
    // Resets err to null as well as freeing it; a GError pointer must be null before it is handed
    // to another call.
    g_clear_error(&err);

    auto r = one(post("/cgi/a", "{\"x\":1}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n{\"x\":1}");
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.type, "application/json");
    EXPECT_EQ(a.script, "/cgi/a");
    EXPECT_EQ(a.remote, "127.0.0.1");
    EXPECT_EQ(a.length, 7);
    EXPECT_EQ(a.read, 7);

    // Paths match exactly: neither a prefix nor a trailing slash reaches a callback.
    for (const char* path : {"/cgi", "/cgi/a/", "/cgi/ab", "/CGI/a"}) {
        auto u = one(post(path, "x"));
        ASSERT_TRUE(u);
        // rfind with position 0 can match only at the start, so this tests for a prefix. The
        // responder answers 404 itself, as no callback runs for these paths.
        EXPECT_EQ(u->out.rfind("Status: 404", 0), 0u) << path;
    }
    EXPECT_EQ(a.calls + b.calls, 1);
}

TEST_F(Fixture, BodyAndContentLengthAreReportedAsTheyArrived)
{
    create();
    Seen s;
    ASSERT_TRUE(hobrin_add_path(h, "/p", record, &s, nullptr));
    // The read counts follow from the callback asking for one byte more than announced. With 9
    // announced it asks for 10 and gets the 5 that exist; with a malformed length it asks for 1
    // and gets 1, or 0 when the body is empty.
    struct Case {
        const char* what;
        const char* length;  // nullptr: no CONTENT_LENGTH at all
        std::string body;
        gssize want_length;
        gssize want_read;
    } cases[] = {
        {"as announced", "5", "hello", 5, 5},
        {"more than announced", "3", "hello", 3, 4},
        {"less than announced", "9", "hello", 9, 5},
        {"no length", nullptr, "", 0, 0},
        {"a sign", "+5", "hello", -1, 1},
        {"a blank", " 5", "hello", -1, 1},
        {"trailing text", "5x", "hello", -1, 1},
        {"empty", "", "", -1, 0},
        {"beyond any size", "99999999999999999999999", "hello", -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto req = post("/p", c.body);
        // post() has already filled in the true length; it is removed so that the row's text
        // arrives unchanged, or no variable at all.
        std::erase_if(req.params, [](const auto& p) { return p.first == "CONTENT_LENGTH"; });
        if (c.length) req.params.emplace_back("CONTENT_LENGTH", c.length);
        ASSERT_TRUE(one(req));
        EXPECT_EQ(s.length, c.want_length);
        EXPECT_EQ(s.read, c.want_read);
    }
}

TEST_F(Fixture, KeptConnectionServesRequestsInTurnAndLargeBodiesPass)
{
    create();
    Seen s;
    ASSERT_TRUE(hobrin_add_path(h, "/p", record, &s, nullptr));
    // Larger than one record can carry: 16 full records of 65535 bytes and a last one of 14, so
    // the responder has to join 17 pieces.
    const std::string big(1048574, 'b');
    std::vector<std::string> outs;
    with_client([&] {
        bwc::fcgi::Client c;
        std::string e;
        ASSERT_TRUE(c.connect(sock, &e)) << e;
        for (const std::string* body : {&big, &big}) {
            auto r = c.send(post("/p", *body), true, &e);
            if (!r) { ADD_FAILURE() << e; return; }
            outs.push_back(r->out);
        }
        // The last request no longer asks to keep the connection, which covers the change from
        // kept to closed on the same socket.
        auto last = c.send(post("/p", "end"), false, &e);
        if (!last) { ADD_FAILURE() << e; return; }
        outs.push_back(last->out);
    });
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_EQ(s.calls, 3);
    // The status line, the content type and the empty line take 16 + 26 + 2 = 44 bytes before the
    // echoed body.
    EXPECT_EQ(outs[0].size(), big.size() + 44);
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(outs[2], "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nend");
}

// A connection that stops in the middle of a request costs the others at most the responder's
// read timeout; it is closed and everything else is served.
TEST_F(Fixture, StalledConnectionIsDroppedAndOthersAreServed)
{
    create();
    Seen s;
    ASSERT_TRUE(hobrin_add_path(h, "/p", record, &s, nullptr));
    std::optional<bwc::fcgi::Response> second;
    bool stalled_closed = false;
    auto t0 = std::chrono::steady_clock::now();
    with_client([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, sock.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Half a begin-request record, then nothing.
        const unsigned char half[] = {1, 1, 0, 1, 0, 8, 0, 0, 0, 1};
        ASSERT_EQ(write(fd, half, sizeof half), ssize_t(sizeof half));
        // Gives the responder time to take up the stalled connection before the second client
        // arrives.
        usleep(200 * 1000);
        std::string e;
        bwc::fcgi::Client other;
        ASSERT_TRUE(other.connect(sock, &e)) << e;
        // Twice the default timeout, because this request may have to wait until the responder
        // gives up on the stalled one.
        second = other.send(post("/p", "next"), false, &e, 20000);
        if (!second) ADD_FAILURE() << e;
        char c;
        timeval tv{1, 0};
        // If the responder had kept the connection open, read would fail after a second instead of
        // hanging; 0 means that the other end closed it.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = read(fd, &c, 1);
        stalled_closed = n == 0;
        if (!stalled_closed) ADD_FAILURE() << "read " << n << " " << strerror(errno);
        close(fd);
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->out, "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nnext");
    EXPECT_TRUE(stalled_closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

} // namespace
