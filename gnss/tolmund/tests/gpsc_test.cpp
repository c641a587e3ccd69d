// The gpsd client against stand-ins that misbehave on purpose (junk lines, odd control-socket
// answers), inside the sandbox: its own loopback holds port 2947 and its own /run the socket.
#include "fake_gpsd.h"
#include "gpsc.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;
namespace h = bwc::harness;
using tolmund::GpsClient;
using tolmund::testing::FakeControlSocket;
using tolmund::testing::FakeGpsdTcp;

namespace {

// The client's callbacks append here while the test body polls size() or calls get(), so access to
// lines goes through the mutex.
struct Seen {
    std::mutex m;
    std::vector<std::pair<std::string, uint32_t>> lines;
    void add(const std::string& l, uint32_t c)
    {
        std::lock_guard g(m);
        lines.emplace_back(l, c);
    }
    size_t size()
    {
        std::lock_guard g(m);
        return lines.size();
    }
    // Returns a copy taken under the lock, so a comparison works on a fixed snapshot and not on a
    // vector that a callback may still extend.
    std::vector<std::pair<std::string, uint32_t>> get()
    {
        std::lock_guard g(m);
        return lines;
    }
};

TEST(GpsClient, CreateFailsWithoutGpsd)
{
    // No FakeGpsdTcp exists in this test, so nothing listens on port 2947 and the connect fails.
    auto c = GpsClient::create();
    ASSERT_FALSE(c);
    // rfind with position 0 can match only at the start, so this checks a prefix. The backend
    // error below may stand anywhere in the message.
    EXPECT_EQ(c.error().message().rfind("connect to GPSD failure, check whether GPSD is running", 0), 0u)
        << c.error().message();
    EXPECT_NE(c.error().message().find("open GPSD TCP backend failure ("), std::string::npos)
        << c.error().message();
}

TEST(GpsClient, CreateProbesTheSessionAndClosesIt)
{
    FakeGpsdTcp gpsd;
    ASSERT_TRUE(gpsd.ok());
    auto c = GpsClient::create();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE((*c)->session_open());
    EXPECT_TRUE(h::wait_until([&] { return gpsd.accepted() == 1 && gpsd.open_clients() == 0; }, 2s));
}

TEST(GpsClient, LinesReachTheSubscribersOfTheirCategoryInOrder)
{
    FakeGpsdTcp gpsd;
    auto c = GpsClient::create();
    ASSERT_TRUE(c) << c.error().message();
    // The second argument of a subscribe is a mask of categories: 1 for NMEA, 2 for UBX hex, 8 for
    // JSON, so 9 takes JSON and NMEA. The callback is given the category of the line itself, not
    // the mask, which is why json_nmea expects 8 and 1 but no 9.
    Seen nmea, ubx, json_nmea;
    auto a = (*c)->tcp_read_subscribe([&](const std::string& l, uint32_t k) { nmea.add(l, k); }, 1);
    auto b = (*c)->tcp_read_subscribe([&](const std::string& l, uint32_t k) { ubx.add(l, k); }, 2);
    auto d = (*c)->tcp_read_subscribe([&](const std::string& l, uint32_t k) { json_nmea.add(l, k); }, 9);
    ASSERT_TRUE(a && b && d);
    // The lines go out only after the watch request has arrived, so the session is known to be set
    // up by then.
    ASSERT_TRUE(h::wait_until([&] { return gpsd.received().find("?WATCH=") != std::string::npos; }, 2s));
    EXPECT_NE(gpsd.received().find("\"enable\":true"), std::string::npos) << gpsd.received();
    EXPECT_NE(gpsd.received().find("\"nmea\":true"), std::string::npos) << gpsd.received();
    gpsd.send_all("{\"class\":\"VERSION\"}\r\n$GPGGA,1*00\r\nb5620a0400000e34\r\n$GPRMC,2*00\r\n");
    // Of the four lines sent, mask 9 matches the JSON line and both NMEA lines, which makes 3, and
    // mask 2 matches the single hex line.
    ASSERT_TRUE(h::wait_until([&] { return json_nmea.size() == 3 && ubx.size() == 1; }, 3s));
    using L = std::vector<std::pair<std::string, uint32_t>>;
    // The expected texts have no CR LF: the client strips the line end before it calls a
    // subscriber.
    EXPECT_EQ(nmea.get(), (L{{"$GPGGA,1*00", 1}, {"$GPRMC,2*00", 1}}));
    EXPECT_EQ(ubx.get(), (L{{"b5620a0400000e34", 2}}));
    EXPECT_EQ(json_nmea.get(), (L{{"{\"class\":\"VERSION\"}", 8}, {"$GPGGA,1*00", 1}, {"$GPRMC,2*00", 1}}));
    // Unsubscribing clears the handle variable it is given, as the check on hd at the end shows,
    // so it works on copies of the handles held in the results.
    GpsClient::Handle ha = *a, hb = *b, hd = *d;
    (*c)->tcp_read_unsubscribe(ha);
    (*c)->tcp_read_unsubscribe(hb);
    // The session is shared: with two of three subscribers gone it must stay open for the third.
    EXPECT_TRUE((*c)->session_open());
    (*c)->tcp_read_unsubscribe(hd);
    EXPECT_EQ(hd, nullptr);
}

TEST(GpsClient, TheLastUnsubscribeClosesTheSessionAndTheNextSubscribeOpensOne)
{
    FakeGpsdTcp gpsd;
    auto c = GpsClient::create();
    ASSERT_TRUE(c) << c.error().message();
    Seen seen;
    auto a = (*c)->tcp_read_subscribe([&](const std::string& l, uint32_t k) { seen.add(l, k); }, 1);
    ASSERT_TRUE(a) << a.error().message();
    // The count is 2 because create() has already used one connection for its probe; the subscribe
    // opens the second, and that one stays open.
    ASSERT_TRUE(h::wait_until([&] { return gpsd.accepted() == 2 && gpsd.open_clients() == 1; }, 2s));
    GpsClient::Handle ha = *a;
    (*c)->tcp_read_unsubscribe(ha);
    EXPECT_FALSE((*c)->session_open());
    ASSERT_TRUE(h::wait_until([&] { return gpsd.open_clients() == 0; }, 2s));
    EXPECT_NE(gpsd.received().find("\"enable\":false"), std::string::npos) << gpsd.received();

    auto b = (*c)->tcp_read_subscribe([&](const std::string& l, uint32_t k) { seen.add(l, k); }, 1);
    ASSERT_TRUE(b) << b.error().message();
    // The third connection, after the probe and the first session, shows that a new session was
    // opened and not an old one reused.
    ASSERT_TRUE(h::wait_until([&] { return gpsd.accepted() == 3 && gpsd.open_clients() == 1; }, 2s));
    gpsd.send_all("$GPGSA,x*00\r\n");
    EXPECT_TRUE(h::wait_until([&] { return seen.size() == 1; }, 2s));
}

// Lines that are neither NMEA, UBX hex nor JSON are errors; ten in a row end the reader.
TEST(GpsClient, JunkLinesEndTheReaderOnlyTenInARow)
{
    // One run: how many junk lines are sent, whether a valid NMEA line follows them, and whether
    // the reader is expected to stop.
    struct Case {
        int junk;
        bool good_after;
        bool reader_ends;
    };
    // The two cases sit on either side of the limit: ten junk lines in a row stop the reader, nine
    // followed by a good line do not.
    for (Case tc : {Case{10, false, true}, Case{9, true, false}}) {
        SCOPED_TRACE(tc.junk);
        FakeGpsdTcp gpsd;
        auto c = GpsClient::create();
        ASSERT_TRUE(c) << c.error().message();
        Seen seen;
        // Mask 0xff covers the three known categories, and still the junk never reaches the
        // callback: seen counts just the good line of each batch.
        auto a = (*c)->tcp_read_subscribe([&](const std::string& l, uint32_t k) { seen.add(l, k); }, 0xff);
        ASSERT_TRUE(a) << a.error().message();
        ASSERT_TRUE(h::wait_until([&] { return gpsd.open_clients() == 1; }, 2s));
        std::string text;
        for (int i = 0; i < tc.junk; ++i) text += "junk " + std::to_string(i) + "\r\n";
        if (tc.good_after) text += "$GPGGA,good*00\r\n";
        gpsd.send_all(text);
        if (tc.reader_ends) {
            EXPECT_TRUE(h::wait_until([&] { return !(*c)->reader_running(); }, 3s));
        } else {
            // The good line comes last in the batch, so its arrival proves that the nine junk
            // lines before it have been read.
            ASSERT_TRUE(h::wait_until([&] { return seen.size() == 1; }, 3s));
            // The good line reset the count: nine more junk lines do not end it either.
            gpsd.send_all(text);
            // By now 18 junk lines have been read in total but never more than nine in a row, so a
            // reader that counted them without a reset would have stopped.
            ASSERT_TRUE(h::wait_until([&] { return seen.size() == 2; }, 3s));
            EXPECT_TRUE((*c)->reader_running());
        }
        // Ends the subscription before seen, which the callback holds by reference, goes out of
        // scope.
        GpsClient::Handle ha = *a;
        (*c)->tcp_read_unsubscribe(ha);
    }
}

// A reader that gave up is not the end: the next subscribe opens a session and a new reader.
TEST(GpsClient, ASubscribeAfterTheReaderGaveUpGetsLines)
{
    FakeGpsdTcp gpsd;
    auto c = GpsClient::create();
    ASSERT_TRUE(c) << c.error().message();
    Seen first, second;
    auto a = (*c)->tcp_read_subscribe([&](const std::string& l, uint32_t k) { first.add(l, k); }, 1);
    ASSERT_TRUE(a);
    ASSERT_TRUE(h::wait_until([&] { return gpsd.open_clients() == 1; }, 2s));
    std::string junk;
    for (int i = 0; i < 10; ++i) junk += "?\r\n";
    gpsd.send_all(junk);
    ASSERT_TRUE(h::wait_until([&] { return !(*c)->reader_running(); }, 3s));
    // Taken after the reader has stopped, so that the check below counts just the connections made
    // by the second subscribe.
    int before = gpsd.accepted();
    auto b = (*c)->tcp_read_subscribe([&](const std::string& l, uint32_t k) { second.add(l, k); }, 1);
    ASSERT_TRUE(b) << b.error().message();
    // No polling here: the reader must already be running when the subscribe returns.
    EXPECT_TRUE((*c)->reader_running());
    // One open client together with one more accepted connection means that the session of the
    // stopped reader was closed and not left beside the new one.
    ASSERT_TRUE(h::wait_until([&] { return gpsd.accepted() == before + 1 && gpsd.open_clients() == 1; }, 2s));
    gpsd.send_all("$GPRMC,after*00\r\n");
    ASSERT_TRUE(h::wait_until([&] { return second.size() == 1; }, 2s));
    EXPECT_EQ(first.size(), 1u);  // the earlier subscriber is served by the new reader too
}

TEST(GpsClient, ControlSocketAnswers)
{
    FakeGpsdTcp gpsd;
    auto c = GpsClient::create();
    ASSERT_TRUE(c) << c.error().message();
    const std::string path = "/run/gpsd.sock";
    struct Case {
        const char* answer;
        bool stall;
        const char* error;  // nullptr: success
    };
    for (Case tc : {Case{"OK\n", false, nullptr},
                    Case{"ERROR\n", false, "unexpected response form control socket: 'ERROR\n'"},
                    Case{"", false, "no data read from socket (connection is closed by the peer)"},
                    Case{nullptr, true, "no answer from the GPS control socket"}}) {
        SCOPED_TRACE(tc.error ? tc.error : "OK");
        FakeControlSocket sock(path, tc.answer ? tc.answer : "", tc.stall);
        ASSERT_TRUE(sock.ok());
        auto start = std::chrono::steady_clock::now();
        std::string cmd = "&/dev/ttyS0=b5620a0400000e34";
        auto r = (*c)->unix_command(path, cmd);
        auto took = std::chrono::steady_clock::now() - start;
        if (!tc.error) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            // Searched anywhere in the message, as the expected text may be only a part of it. For
            // the ERROR answer the quoted text includes the newline that was received.
            EXPECT_NE(r.error().message().find(tc.error), std::string::npos) << r.error().message();
        }
        // Matters most for the stalled case: unix_command has to give up by itself, and within 1.5
        // s.
        EXPECT_LT(took, 1500ms);
        // The command must arrive once and unchanged in every case, also when the answer makes the
        // call fail.
        ASSERT_TRUE(h::wait_until([&] { return sock.commands().size() == 1; }, 2s));
        EXPECT_EQ(sock.commands()[0], cmd);
    }
    auto r = (*c)->unix_command("/run/none.sock", "&/dev/ttyS0=00");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("cannot connect to UNIX socket, ", 0), 0u) << r.error().message();
    auto empty = (*c)->unix_command(path, "");
    EXPECT_FALSE(empty);
}

} // namespace
