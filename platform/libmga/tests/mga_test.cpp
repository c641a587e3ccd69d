// The assistance library stand-in: day selection, one frame per acknowledgement, refusals,
// resends and time-outs, session stop, and the calls refused in the wrong state.
#include "mga.h"
#include "sim/gnss/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using bwc::sim::gnss::ubx_frame;

namespace {

// Builds an MGA-ANO frame with just the satellite and date bytes set, at the offsets the day
// selection reads. The year is one byte from 2000, so 2026 becomes 26.
std::string ano(int year, int month, int day, int sv)
{
    std::string p(76, '\0');
    p[2] = char(sv);
    p[4] = char(year - 2000);
    p[5] = char(month);
    p[6] = char(day);
    return ubx_frame(0x13, 0x20, p);
}

// Builds the acknowledgement a receiver would send for `frame`, echoing its message id and the
// start of its payload, which is what the library matches on.
std::string ack(const std::string& frame, bool used, int info = 0)
{
    std::string p(8, '\0');
    p[0] = used ? 1 : 0;
    p[2] = char(info);
    p[3] = frame[3];
    // The payload starts at byte 6, and the + 2 keeps the checksum out of the copy. A 10-byte
    // frame has two payload bytes, so only those two are echoed.
    for (size_t i = 0; i < 4 && 6 + i + 2 < frame.size(); ++i) p[4 + i] = frame[6 + i];
    return ubx_frame(0x13, 0x60, p);
}

// Holds the values themselves, because the info pointer given to the callback is valid only during
// the call.
struct Event {
    int type;
    int sequence;
    int reason;
};

// Passed as the callback context; it keeps writes and events in separate lists, so order can be
// checked within each but not between them.
struct Recorder {
    std::vector<std::string> writes;
    std::vector<Event> events;
};

void on_progress(int type, void* ctx, const MgaEventInfo* info)
{
    static_cast<Recorder*>(ctx)->events.push_back({type, info->sequence, info->reason});
}

void on_write(void* ctx, const uint8_t* bytes, int count)
{
    // The bytes are copied, since the library's buffer is gone once the write has returned.
    static_cast<Recorder*>(ctx)->writes.emplace_back(reinterpret_cast<const char*>(bytes), count);
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Gives each test a configured library with an open session. The configuration and handlers are
// members because the library keeps pointers to them, so they must outlive the session.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgaInit(), 0);
        ASSERT_EQ(mgaConfigure(&flow, &handlers, &rec), 0);
        ASSERT_EQ(mgaSessionStart(), 0);
    }
    void TearDown() override
    {
        // Results are ignored: a test may have stopped the session itself, and then this call is
        // refused.
        mgaSessionStop();
        mgaDeinit();
    }
    void feed(const std::string& msg) { ASSERT_EQ(mgaProcessReceiverMessage(u8(msg), int(msg.size())), 0); }
    // Keeps done (1), failed (3) and terminated (5), leaving out the routine sent, acknowledged
    // and start events.
    std::vector<Event> failures_and_ends() const
    {
        std::vector<Event> out;
        for (const Event& e : rec.events)
            if (e.type == 1 || e.type == 3 || e.type == 5) out.push_back(e);
        return out;
    }

    // A 20 ms time-out with two resends gives each unanswered frame three writes; the 30 ms sleeps
    // below outlast one time-out.
    MgaFlowConfig flow{20, 2, MGA_FLOW_SMART};
    MgaEventHandlers handlers{on_progress, on_write};
    Recorder rec;
    // The three differ in the satellite number, which lies within the four payload bytes an
    // acknowledgement echoes, so each acknowledgement fits one frame.
    std::string f0 = ano(2026, 12, 28, 1), f1 = ano(2026, 12, 28, 2), f2 = ano(2026, 12, 28, 3);
    // Declared after the frames because members are initialised in order. The stray text checks
    // that bytes between frames are skipped.
    std::string data = f0 + "junk" + f1 + f2;
};

TEST(OfflineData, OnlyTheAskedDaysAnoFramesInTheirOrder)
{
    std::string y = ano(2026, 12, 27, 1), t1 = ano(2026, 12, 28, 2), t2 = ano(2026, 12, 28, 3);
    std::string tm = ano(2026, 12, 29, 4);
    std::string other = ubx_frame(0x13, 0x80, std::string(76, '\0')); // not ANO, same bytes
    std::string bad = t1;
    // Flips one bit of the last checksum byte and leaves the date intact, so only the checksum
    // test can reject this copy.
    bad[bad.size() - 1] ^= 1; // checksum broken: not a frame
    // The two wanted frames of the 28th are separated by another message type, stray bytes and the
    // broken copy. Getting exactly t1 + t2 shows that all three were left out.
    std::string file = y + t1 + other + "\x01\x02" + bad + t2 + tm;
    struct Case {
        MgaDate date;
        int result;
        std::string want;
    } cases[] = {
        {{2026, 12, 27}, 0, y},
        {{2026, 12, 28}, 0, t1 + t2},
        {{2026, 12, 29}, 0, tm},
        {{2026, 12, 30}, MGA_ERR_NO_DATA, ""},
        {{2025, 12, 28}, MGA_ERR_NO_DATA, ""},
    };
    for (const Case& c : cases) {
        // Starts with values the function must overwrite: in the cases without data the pointer
        // has to become null, or the comparison and free below would use address 1.
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        int32_t len = -1;
        EXPECT_EQ(mgaGetTodaysOfflineData(&c.date, u8(file), int32_t(file.size()), &out, &len), c.result)
            << int(c.date.day);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), out ? size_t(len) : 0), c.want)
            << int(c.date.day);
        free(out);
    }
}

TEST_F(Transfer, OneFramePerMatchingAckRefusalsReportedThenDone)
{
    ASSERT_EQ(mgaSessionSendDatabaseData(u8(data), int32_t(data.size()), nullptr, nullptr), 0);
    // The first frame goes out within the send call, and the others wait for acknowledgements.
    ASSERT_EQ(rec.writes, std::vector<std::string>{f0});
    // An ACK for another frame, a non-ACK message and a broken ACK do not advance.
    feed(ack(f1, true));
    // Another message class, so it passes through with a success result and no effect.
    feed(ubx_frame(0x0a, 0x04, "x"));
    std::string broken = ack(f0, true);
    broken.back() ^= 1;
    feed(broken);
    ASSERT_EQ(rec.writes.size(), 1u);
    feed(ack(f0, true));
    ASSERT_EQ(rec.writes, (std::vector<std::string>{f0, f1}));
    feed(ack(f1, false, 5)); // refused: reported, and the transfer goes on
    ASSERT_EQ(rec.writes, (std::vector<std::string>{f0, f1, f2}));
    feed(ack(f2, true));
    auto ends = failures_and_ends();
    // One failure for f1 and one end of transfer; the two accepted frames add nothing to this
    // list.
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].type, 3);
    EXPECT_EQ(ends[0].sequence, 1);
    EXPECT_EQ(ends[0].reason, 5);
    EXPECT_EQ(ends[1].type, 1);
    // A late duplicate ACK after the end changes nothing; a new transfer may start.
    feed(ack(f2, true));
    EXPECT_EQ(rec.writes.size(), 3u);
    // Finishing a transfer leaves the session open, so no new mgaSessionStart is needed.
    EXPECT_EQ(mgaSessionSendDatabaseData(u8(f0), int32_t(f0.size()), nullptr, nullptr), 0);
}

TEST_F(Transfer, ResendsAfterTheTimeOutUpToTheRetryCountThenFails)
{
    std::string two = f0 + f1;
    ASSERT_EQ(mgaSessionSendDatabaseData(u8(two), int32_t(two.size()), nullptr, nullptr), 0);
    EXPECT_EQ(mgaCheckForTimeOuts(), 0); // not yet due
    EXPECT_EQ(rec.writes.size(), 1u);
    // Each sleep passes one time-out, so the two rounds use up both resends and f0 has been
    // written three times.
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(mgaCheckForTimeOuts(), 0);
    }
    EXPECT_EQ(rec.writes, (std::vector<std::string>{f0, f0, f0}));
    // Using the last resend is not yet a failure; that frame gets a full time-out to be answered.
    EXPECT_TRUE(failures_and_ends().empty());
    // The third expiry finds no resends left: f0 is reported as failed and f1 goes out in the same
    // call.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(mgaCheckForTimeOuts(), 0);
    EXPECT_EQ(rec.writes, (std::vector<std::string>{f0, f0, f0, f1}));
    auto ends = failures_and_ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].type, 3);
    EXPECT_EQ(ends[0].sequence, 0);
    EXPECT_EQ(ends[0].reason, MGA_REASON_TIMEOUT);
    // The late ACK of the given-up frame does not count for the next one.
    feed(ack(f0, true));
    // The echoed satellite number is 1 while f1 carries 2, so the match fails and nothing is
    // written.
    EXPECT_EQ(rec.writes.size(), 4u);
    feed(ack(f1, true));
    EXPECT_EQ(failures_and_ends().back().type, 1);
}

TEST_F(Transfer, StopDuringATransferTerminatesItStopAfterTheEndDoesNot)
{
    ASSERT_EQ(mgaSessionSendDatabaseData(u8(data), int32_t(data.size()), nullptr, nullptr), 0);
    ASSERT_EQ(mgaSessionStop(), 0);
    auto ends = failures_and_ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].type, 5);
    EXPECT_EQ(ends[0].reason, MGA_REASON_SESSION_STOPPED);
    // After the stop the message is still accepted with a success result, but no transfer is
    // running to advance.
    feed(ack(f0, true));
    EXPECT_EQ(rec.writes.size(), 1u);
    // The configuration survives a stop, so a new session can start without mgaConfigure.
    ASSERT_EQ(mgaSessionStart(), 0);
    ASSERT_EQ(mgaSessionSendDatabaseData(u8(f0), int32_t(f0.size()), nullptr, nullptr), 0);
    feed(ack(f0, true));
    ASSERT_EQ(mgaSessionStop(), 0);
    // The last event is still the end of the transfer: stopping an idle session reports nothing.
    EXPECT_EQ(failures_and_ends().back().type, 1);
}

TEST_F(Transfer, TimeAdjustmentGoesFirstAsIniTimeUtc)
{
    MgaTimeAdjust t{MGA_TIME_ABSOLUTE, 2026, 12, 28, 1, 2, 3, 0, 0};
    ASSERT_EQ(mgaSessionSendDatabaseData(u8(f0), int32_t(f0.size()), &t, nullptr), 0);
    ASSERT_EQ(rec.writes.size(), 1u);
    const std::string& ini = rec.writes[0];
    // A 24-byte payload plus 8 bytes of header and checksum.
    ASSERT_EQ(ini.size(), 32u);
    EXPECT_EQ(uint8_t(ini[2]), 0x13);
    EXPECT_EQ(uint8_t(ini[3]), 0x40);
    EXPECT_EQ(uint8_t(ini[6]), 0x10);
    // The year is at payload offset 4, which is frame byte 10, low byte first.
    EXPECT_EQ(uint8_t(ini[10]) | uint8_t(ini[11]) << 8, 2026);
    // Month 12, day 28 and the time 01:02:03, one byte each after the year.
    EXPECT_EQ(ini.substr(12, 5), std::string("\x0c\x1c\x01\x02\x03", 5));
    // The time frame needs its own acknowledgement before the data follows.
    feed(ack(ini, true));
    EXPECT_EQ(rec.writes.back(), f0);
}

// Does without the fixture because it begins with an uninitialised library. That relies on other
// tests having called mgaDeinit, as the state is shared by the process.
TEST(States, CallsRefusedOutOfOrderOrWithBadArguments)
{
    Recorder rec;
    MgaEventHandlers h{on_progress, on_write};
    MgaFlowConfig good{2000, 2, MGA_FLOW_SMART}, no_flow{2000, 2, 0}, no_timeout{0, 2, MGA_FLOW_SMART};
    // Serves twice: as data too short for a frame, and as a position that is not null.
    uint8_t byte = 0;
    EXPECT_NE(mgaCheckForTimeOuts(), 0);
    EXPECT_NE(mgaSessionStart(), 0);
    EXPECT_NE(mgaDeinit(), 0);
    ASSERT_EQ(mgaInit(), 0);
    EXPECT_NE(mgaInit(), 0);
    EXPECT_NE(mgaSessionStart(), 0); // not configured
    EXPECT_NE(mgaConfigure(&no_flow, &h, &rec), 0);
    EXPECT_NE(mgaConfigure(&no_timeout, &h, &rec), 0);
    EXPECT_NE(mgaConfigure(&good, nullptr, &rec), 0);
    ASSERT_EQ(mgaConfigure(&good, &h, &rec), 0);
    std::string f = ano(2026, 1, 1, 1);
    EXPECT_NE(mgaSessionSendDatabaseData(u8(f), int32_t(f.size()), nullptr, nullptr), 0); // no session
    ASSERT_EQ(mgaSessionStart(), 0);
    EXPECT_NE(mgaSessionStart(), 0);
    // Finding no frame starts no transfer, so the valid send below is not refused as busy.
    EXPECT_EQ(mgaSessionSendDatabaseData(&byte, 1, nullptr, nullptr), MGA_ERR_NO_DATA);
    EXPECT_NE(mgaSessionSendDatabaseData(u8(f), int32_t(f.size()), nullptr, &byte), 0); // position
    ASSERT_EQ(mgaSessionSendDatabaseData(u8(f), int32_t(f.size()), nullptr, nullptr), 0);
    EXPECT_NE(mgaSessionSendDatabaseData(u8(f), int32_t(f.size()), nullptr, nullptr), 0); // busy
    EXPECT_EQ(mgaSessionStop(), 0);
    EXPECT_NE(mgaSessionStop(), 0);
    EXPECT_EQ(mgaDeinit(), 0);
    // Just the one accepted send wrote anything; the refused calls never reached the callback.
    EXPECT_TRUE(rec.writes.size() == 1);
}

} // namespace
