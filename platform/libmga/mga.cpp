// Assistance-data transfer (stand-in): UBX framing, one frame in flight, MGA-ACK matching,
// time-outs on the monotonic clock.
#include "mga.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The first two bytes of a frame; split looks for this pair to find where a frame may begin.
constexpr uint8_t kSync1 = 0xB5;
constexpr uint8_t kSync2 = 0x62;
constexpr uint8_t kClassMga = 0x13;
constexpr uint8_t kIdAno = 0x20;
constexpr uint8_t kIdIni = 0x40;
constexpr uint8_t kIdAck = 0x60;
constexpr size_t kHeader = 6;  // sync, class, id, length
// The smallest possible frame, one with an empty payload. A 76-byte payload makes an 84-byte
// frame.
constexpr size_t kOverhead = 8; // header and checksum

using Frame = std::vector<uint8_t>;

// The one state of the process, reset as a whole by mgaInit and mgaDeinit. The flow, handlers and
// context pointers are borrowed, never freed here. Acknowledgements and time-outs act only while
// `running` is set.
struct State {
    bool initialised = false;
    const MgaFlowConfig* flow = nullptr;
    const MgaEventHandlers* handlers = nullptr;
    void* context = nullptr;
    bool session = false;
    // The transfer: its frames, the one in flight, its resends and when it last went out.
    std::vector<Frame> frames;
    // Index of the frame in flight, also reported as the sequence in events; after the last frame
    // it equals the frame count.
    size_t current = 0;
    bool running = false;
    // Counts repeats of the current frame only; its first write is not included, and advance sets
    // it back to 0.
    int resends = 0;
    int64_t sent_at_ms = 0;
};

State g;

// Monotonic milliseconds, so setting the wall clock neither triggers nor delays a time-out.
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Two running sums modulo 256, the second adding up the first, so the order of bytes matters. For
// 0x13, 0x40 the result is a = 0x53 and b = 0x13 + 0x53 = 0x66.
void checksum(const uint8_t* p, size_t n, uint8_t& a, uint8_t& b)
{
    a = b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = uint8_t(a + p[i]);
        b = uint8_t(b + a);
    }
}

// The whole, checksum-correct UBX frames in `data`; other bytes are skipped.
std::vector<Frame> split(const uint8_t* data, size_t length)
{
    std::vector<Frame> out;
    size_t i = 0;
    // Eight bytes must remain, which keeps the reads of the sync and length bytes inside the
    // buffer.
    while (i + kOverhead <= length) {
        if (data[i] != kSync1 || data[i + 1] != kSync2) {
            ++i;
            continue;
        }
        // The length is little-endian: bytes 0x4C 0x00 mean 76.
        size_t payload = size_t(data[i + 4]) | size_t(data[i + 5]) << 8;
        // A length that runs past the end may come from a chance sync pair, so the search moves on
        // by one byte and can still find a real frame further along.
        if (i + kOverhead + payload > length) {
            ++i;
            continue;
        }
        uint8_t a, b;
        // The sum covers class, id, the two length bytes and the payload, but not the sync bytes.
        checksum(data + i + 2, 4 + payload, a, b);
        if (data[i + kHeader + payload] != a || data[i + kHeader + payload + 1] != b) {
            ++i;
            continue;
        }
        out.emplace_back(data + i, data + i + kOverhead + payload);
        // Jumping over the whole frame keeps sync bytes inside its payload from being taken for
        // another frame.
        i += kOverhead + payload;
    }
    return out;
}

// The length field has two bytes, so the payload may hold at most 65535 bytes.
Frame make_frame(uint8_t cls, uint8_t id, const std::vector<uint8_t>& payload)
{
    Frame f{kSync1, kSync2, cls, id, uint8_t(payload.size() & 0xFF), uint8_t(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t a, b;
    // Runs before the checksum bytes are appended; subtracting 2 leaves out just the sync bytes.
    checksum(f.data() + 2, f.size() - 2, a, b);
    f.push_back(a);
    f.push_back(b);
    return f;
}

// The progress handler is optional, unlike write. The info lives on this stack frame, so a handler
// must copy what it wants to keep.
void progress(int type, int32_t sequence, int32_t reason)
{
    if (g.handlers && g.handlers->progress) {
        MgaEventInfo info{sequence, reason};
        g.handlers->progress(type, g.context, &info);
    }
}

void write_current()
{
    // A copy: a callback may stop the session, which drops the frames.
    const Frame f = g.frames[g.current];
    // Stamped before the callback, so time spent writing counts towards the time-out. Resends come
    // through here too and restart the clock.
    g.sent_at_ms = now_ms();
    if (g.handlers && g.handlers->write) g.handlers->write(g.context, f.data(), int(f.size()));
    progress(MGA_PROGRESS_MSG_SENT, int32_t(g.current), 0);
}

// Moves past the frame in flight: the next goes out, or the transfer is done.
void advance()
{
    if (!g.running) return; // a callback stopped the session
    // Acknowledged, refused and timed-out frames all pass here, so one failure does not end the
    // transfer.
    ++g.current;
    g.resends = 0;
    if (g.current < g.frames.size()) {
        write_current();
        return;
    }
    // The state is settled before the event goes out, so a handler for it finds the library ready
    // for another transfer. With three frames the event carries sequence 3.
    g.running = false;
    g.frames.clear();
    progress(MGA_PROGRESS_DONE, int32_t(g.current), 0);
}

bool configured() { return g.initialised && g.flow && g.handlers; }

} // namespace

extern "C" {

MgaResult mgaInit(void)
{
    if (g.initialised) return MGA_ERR_STATE;
    g = State{};
    g.initialised = true;
    return MGA_OK;
}

MgaResult mgaDeinit(void)
{
    if (!g.initialised) return MGA_ERR_STATE;
    g = State{};
    return MGA_OK;
}

MgaResult mgaConfigure(const MgaFlowConfig* flow, const MgaEventHandlers* handlers, void* context)
{
    if (!g.initialised) return MGA_ERR_STATE;
    if (!flow || !handlers || !handlers->write) return MGA_ERR_ARGUMENT;
    if (flow->msg_timeout_ms <= 0 || flow->retry_count < 0 || flow->flow_control != MGA_FLOW_SMART)
        return MGA_ERR_ARGUMENT;
    // The configuration can change between sessions but not within one, as a running transfer
    // reads its time-out and handlers through these pointers.
    if (g.session) return MGA_ERR_STATE;
    g.flow = flow;
    g.handlers = handlers;
    g.context = context;
    return MGA_OK;
}

MgaResult mgaSessionStart(void)
{
    if (!configured() || g.session) return MGA_ERR_STATE;
    g.session = true;
    return MGA_OK;
}

MgaResult mgaSessionStop(void)
{
    if (!g.initialised || !g.session) return MGA_ERR_STATE;
    // Remembered because the flag is cleared before the callback runs. `current` stays as it is,
    // so the event names the frame that was in flight.
    bool was_running = g.running;
    g.session = false;
    g.running = false;
    g.frames.clear();
    if (was_running) progress(MGA_PROGRESS_TERMINATED, int32_t(g.current), MGA_REASON_SESSION_STOPPED);
    return MGA_OK;
}

MgaResult mgaGetTodaysOfflineData(const MgaDate* date, const uint8_t* data, int32_t length,
                                  uint8_t** today, int32_t* today_length)
{
    // Works on its arguments alone, so it needs neither mgaInit nor a session. The outputs stay
    // untouched when an argument is refused here.
    if (!date || !data || length < 0 || !today || !today_length) return MGA_ERR_ARGUMENT;
    *today = nullptr;
    *today_length = 0;
    // The frame stores the year as one byte counted from 2000, so 2255 is the last it can express.
    if (date->year < 2000 || date->year > 2255) return MGA_ERR_NO_DATA;
    std::vector<uint8_t> out;
    for (const Frame& f : split(data, size_t(length))) {
        // MGA-ANO payload: type, version, svId, gnssId, year - 2000, month, day, ...
        if (f[2] != kClassMga || f[3] != kIdAno || f.size() < kOverhead + 7) continue;
        const uint8_t* p = f.data() + kHeader;
        // A stored 26 matches the year 2026. The size test above guarantees the seven payload
        // bytes read here.
        if (p[4] + 2000 == date->year && p[5] == date->month && p[6] == date->day)
            out.insert(out.end(), f.begin(), f.end());
    }
    if (out.empty()) return MGA_ERR_NO_DATA;
    auto* buf = static_cast<uint8_t*>(malloc(out.size()));
    if (!buf) return MGA_ERR_MEMORY;
    memcpy(buf, out.data(), out.size());
    *today = buf;
    *today_length = int32_t(out.size());
    return MGA_OK;
}

MgaResult mgaSessionSendDatabaseData(const uint8_t* data, int32_t length, const MgaTimeAdjust* time,
                                     const void* position)
{
    if (!configured() || !g.session || g.running) return MGA_ERR_STATE;
    if (!data || length <= 0 || position) return MGA_ERR_ARGUMENT;
    // Frames are gathered locally, so a refused call leaves the shared state as it was.
    std::vector<Frame> frames;
    if (time) {
        // Second 60 is accepted, which allows for a leap second.
        if (time->mode != MGA_TIME_ABSOLUTE || time->month < 1 || time->month > 12 ||
            time->day < 1 || time->day > 31 || time->hour > 23 || time->minute > 59 ||
            time->second > 60)
            return MGA_ERR_ARGUMENT;
        // MGA-INI-TIME_UTC: type 0x10, version 0, reference "on receipt", leap seconds unknown.
        std::vector<uint8_t> p(24, 0);
        p[0] = 0x10;
        p[3] = 0x80;
        // Little-endian: 2026 is 0x07EA, stored as 0xEA then 0x07.
        p[4] = uint8_t(time->year & 0xFF);
        p[5] = uint8_t(time->year >> 8);
        p[6] = time->month;
        p[7] = time->day;
        p[8] = time->hour;
        p[9] = time->minute;
        p[10] = time->second;
        p[16] = uint8_t(time->accuracy_s & 0xFF);
        p[17] = uint8_t(time->accuracy_s >> 8);
        for (int i = 0; i < 4; ++i) p[20 + i] = uint8_t(time->accuracy_ns >> (8 * i));
        frames.push_back(make_frame(kClassMga, kIdIni, p));
    }
    std::vector<Frame> body = split(data, size_t(length));
    // Tested before the time frame is joined with the rest, so a time adjustment alone does not
    // start a transfer.
    if (body.empty()) return MGA_ERR_NO_DATA;
    frames.insert(frames.end(), body.begin(), body.end());
    g.frames = std::move(frames);
    g.current = 0;
    g.resends = 0;
    // Must be set before the first write, because acknowledgements are ignored while it is false.
    g.running = true;
    progress(MGA_PROGRESS_SESSION_START, int32_t(g.frames.size()), 0);
    write_current();
    return MGA_OK;
}

MgaResult mgaProcessReceiverMessage(const uint8_t* message, int32_t length)
{
    if (!g.initialised) return MGA_ERR_STATE;
    if (!message || length < 0) return MGA_ERR_ARGUMENT;
    // One buffer may hold several messages; those with a wrong checksum drop out here.
    std::vector<Frame> frames = split(message, size_t(length));
    for (const Frame& f : frames) {
        // MGA-ACK-DATA0: type (1 used, 0 not), version, info code, message id, payload start[4].
        if (!g.running || f[2] != kClassMga || f[3] != kIdAck || f.size() != kOverhead + 8)
            continue;
        const uint8_t* p = f.data() + kHeader;
        // Looked up afresh for each message, since advance may have moved on. It is not used after
        // the progress calls, whose handler may clear the frames.
        const Frame& cur = g.frames[g.current];
        if (p[3] != cur[3]) continue;
        size_t cur_payload = cur.size() - kOverhead;
        // Up to four payload bytes identify the frame, fewer if its payload is shorter. For
        // MGA-ANO they include svId and gnssId, which tells satellites apart.
        size_t n = cur_payload < 4 ? cur_payload : 4;
        if (memcmp(p + 4, cur.data() + kHeader, n) != 0) continue;
        // A refused frame is reported with the receiver's info code and is not resent.
        if (p[0] == 1)
            progress(MGA_PROGRESS_MSG_ACKED, int32_t(g.current), 0);
        else
            progress(MGA_PROGRESS_MSG_FAILED, int32_t(g.current), p[2]);
        advance();
    }
    return MGA_OK;
}

MgaResult mgaCheckForTimeOuts(void)
{
    if (!configured()) return MGA_ERR_STATE;
    if (!g.running) return MGA_OK;
    // With a time-out of 20 ms, a call after 19 ms does nothing and one after 20 ms acts.
    if (now_ms() - g.sent_at_ms < g.flow->msg_timeout_ms) return MGA_OK;
    // With a retry count of 2, a frame is written three times and fails at the third expiry. A
    // call takes one such step at most, however late it comes.
    if (g.resends < g.flow->retry_count) {
        ++g.resends;
        write_current();
        return MGA_OK;
    }
    progress(MGA_PROGRESS_MSG_FAILED, int32_t(g.current), MGA_REASON_TIMEOUT);
    advance();
    return MGA_OK;
}

} // extern "C"
