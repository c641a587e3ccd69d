// sim-gnss: a GNSS receiver on the master side of a pty, for gpsd on the slave side. It sends
// NMEA GGA, GSA and RMC at a scripted rate (position, step per fix, mode, time and time step per
// fix, HDOP as its accuracy), sends UBX frames when told to, and records the UBX frames it receives
// (other bytes are ignored). Scripted through a control socket, one command per line; see
// README.md and client.h.
#include "sim/gnss/protocol.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The whole script and record of the receiver. The single loop in main owns it and passes it to
// the command handler, the frame reader and the fix writer in turn, so no lock is needed.
struct State {
    double rate_hz = 1.0;
    double lat = 48.137154, lon = 11.576124, alt = 519.0;
    double dlat = 0, dlon = 0;  // added after each fix
    int mode = 3;               // 1 none, 2 2D, 3 3D
    double time = 1700000000.0; // UTC seconds of the next fix
    double time_step = 1.0;     // added after each fix
    double hdop = 1.0;
    bool running = true;
    long sent = 0;
    std::vector<std::string> frames;  // received UBX frames, lower-case hex
    // Answers of the receiver's own: the version poll, the database poll (these frames), and one
    // acknowledgement, refusal or nothing per assistance message.
    bool answer_version = true;
    std::string dbd;  // the database dump, whole frames
    std::string mga = "ack";
    // Power files: fixes only while both read "1"; on-intervals in seconds since the start.
    std::string power_files[2];
    bool powered = true;
    std::vector<std::pair<double, double>> on_intervals;  // end < 0: still on
};

// Taken during static initialisation, before main runs; the power intervals count from here on the
// steady clock, so changes of the system time do not shift them.
Clock::time_point g_start = Clock::now();

double since_start() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

// The first character alone decides; a missing or empty file reads as off.
bool read_one(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    int c = std::fgetc(f);
    std::fclose(f);
    return c == '1';
}

// Without power files the receiver stays powered and no intervals are recorded. Otherwise this
// samples both files and acts on a change: going on opens an interval with end -1, going off
// closes the last one. Changes between two calls go unnoticed, so an interval is as exact as the
// loop's polling.
void update_power(State& s)
{
    if (s.power_files[0].empty()) return;
    bool on = read_one(s.power_files[0]) && read_one(s.power_files[1]);
    if (on == s.powered) return;
    s.powered = on;
    if (on)
        s.on_intervals.push_back({since_start(), -1});
    else if (!s.on_intervals.empty())
        s.on_intervals.back().second = since_start();
}

// Wraps a payload with 8 bytes: two sync bytes, class, id, a little-endian length, and two
// checksum bytes. The sync bytes stay out of the checksum, hence the start at index 2; take_frames
// checks incoming frames by the same sums.
std::string ubx(unsigned char cls, unsigned char id, const std::string& payload)
{
    std::string f = {'\xb5', '\x62', char(cls), char(id), char(payload.size() & 0xff), char(payload.size() >> 8)};
    f += payload;
    unsigned char a = 0, b = 0;
    for (size_t i = 2; i < f.size(); ++i) {
        a = static_cast<unsigned char>(a + static_cast<unsigned char>(f[i]));
        b = static_cast<unsigned char>(b + a);
    }
    f.push_back(char(a));
    f.push_back(char(b));
    return f;
}

// The checksum is the XOR of the characters between "$" and "*", so `body` must come without
// either.
std::string nmea(const std::string& body)
{
    unsigned char ck = 0;
    for (char c : body) ck ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", ck);
    return "$" + body + tail;
}

// NMEA wants degrees and decimal minutes run together, with the sign as a letter. Latitude
// 48.137154 has 48 degrees and 0.137154 * 60 = 8.2292 minutes, giving "4808.2292,N"; longitude
// 11.576124 gives "01134.5674,E", with three digits for the degrees.
std::string coord(double v, bool lat)
{
    double a = std::fabs(v);
    int deg = static_cast<int>(a);
    double min = (a - deg) * 60.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, lat ? "%02d%07.4f,%c" : "%03d%07.4f,%c", deg, min,
                  lat ? (v < 0 ? 'S' : 'N') : (v < 0 ? 'W' : 'E'));
    return buf;
}

// Builds the three sentences of one fix from the same time and position, so that the reader sees
// one consistent epoch. In mode 1 they are still sent with the position filled in, but marked as
// no fix: quality 0 in GGA and status V in RMC.
std::string fix_sentences(const State& s)
{
    time_t whole = static_cast<time_t>(std::floor(s.time));
    int centi = static_cast<int>(std::lround((s.time - std::floor(s.time)) * 100)) % 100;
    tm t{};
    gmtime_r(&whole, &t);
    char hms[48], dmy[48];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d.%02d", t.tm_hour, t.tm_min, t.tm_sec, centi);
    std::snprintf(dmy, sizeof dmy, "%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    bool fix = s.mode >= 2;
    std::string pos = coord(s.lat, true) + "," + coord(s.lon, false);
    char buf[256];
    std::string out;
    std::snprintf(buf, sizeof buf, "GPGGA,%s,%s,%d,08,%.1f,%.1f,M,47.0,M,,", hms, pos.c_str(),
                  fix ? 1 : 0, s.hdop, s.alt);
    out += nmea(buf);
    // The other two dilution values are scaled from hdop: at 1.0 the sentence ends in 1.5, 1.0 and
    // 1.2, in the order PDOP, HDOP, VDOP.
    std::snprintf(buf, sizeof buf, "GPGSA,A,%d,02,05,07,09,13,16,20,23,,,,,%.1f,%.1f,%.1f",
                  s.mode, s.hdop * 1.5, s.hdop, s.hdop * 1.2);
    out += nmea(buf);
    std::snprintf(buf, sizeof buf, "GPRMC,%s,%c,%s,0.0,0.0,%s,,,%c", hms, fix ? 'A' : 'V',
                  pos.c_str(), dmy, fix ? 'A' : 'N');
    out += nmea(buf);
    return out;
}

std::string hex(const unsigned char* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

bool unhex(const std::string& h, std::string& out)
{
    // Two digits make one byte, so an odd length cannot be right. An empty string passes and
    // yields no bytes.
    if (h.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        char* end = nullptr;
        std::string pair = h.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        // strtol stops at the first character it cannot use, so for "1g" `end` points at the g and
        // the text is refused. `out` may then hold the bytes converted so far.
        if (*end) return false;
        out += static_cast<char>(v);
    }
    return true;
}

// Takes whole UBX frames (B5 62 class id len16 payload ck_a ck_b) out of `buf`; other bytes are
// dropped as they come.
bool write_all(int fd, const std::string& data);

// What the receiver answers to a whole frame it received.
void answer(const unsigned char* p, size_t len, State& s, int tty)
{
    // take_frames has checked length and checksum before calling, so the header and `len` payload
    // bytes from p[6] on can be read.
    unsigned char cls = p[2], id = p[3];
    if (cls == 0x0a && id == 0x04 && len == 0) {
        // The payload is 40 bytes: a 30-byte software field (12 characters and 18 zeros) and a
        // 10-byte hardware field (8 characters and 2 zeros).
        if (s.answer_version)
            write_all(tty, ubx(0x0a, 0x04, std::string("ROM SIM 1.00") + std::string(18, '\0') + "00080000" + std::string(2, '\0')));
    } else if (cls == 0x13 && id == 0x80 && len == 0) {
        // With no dump prepared by the "dbd" command the string is empty and nothing is written.
        write_all(tty, s.dbd);
    } else if (cls == 0x13 && id != 0x60 && len > 0 && s.mga != "silent") {
        // MGA-ACK-DATA0: used or not, version, info code, message id, the first payload bytes.
        std::string a(8, '\0');
        a[0] = s.mga == "ack" ? 1 : 0;
        a[2] = s.mga == "ack" ? 0 : 5;
        a[3] = char(id);
        // A payload shorter than four bytes leaves the remaining places zero.
        for (size_t i = 0; i < 4 && i < len; ++i) a[4 + i] = char(p[6 + i]);
        write_all(tty, ubx(0x13, 0x60, a));
    }
}

// `buf` carries unfinished input from one read to the next. Each round aligns it to the sync
// bytes, returns if the frame is still incomplete, and otherwise consumes it, so several frames in
// one read are handled in order.
void take_frames(std::string& buf, State& s, int tty)
{
    for (;;) {
        size_t start = buf.find("\xb5\x62");
        if (start == std::string::npos) {
            // Keep a trailing 0xB5, which may begin a frame.
            buf = (!buf.empty() && buf.back() == '\xb5') ? std::string("\xb5") : std::string();
            return;
        }
        buf.erase(0, start);
        // Six bytes are needed before the length can be read; the full frame then takes len + 8
        // bytes, the header and the two checksum bytes included.
        if (buf.size() < 6) return;
        size_t len = static_cast<unsigned char>(buf[4]) | (static_cast<unsigned char>(buf[5]) << 8);
        if (buf.size() < len + 8) return;
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
        unsigned char a = 0, b = 0;
        for (size_t i = 2; i < len + 6; ++i) {
            a = static_cast<unsigned char>(a + p[i]);
            b = static_cast<unsigned char>(b + a);
        }
        if (a == p[len + 6] && b == p[len + 7]) {
            s.frames.push_back(hex(p, len + 8));
            answer(p, len, s, tty);
            buf.erase(0, len + 8);
        } else {
            // Dropping just the sync pair, not the claimed length, keeps a genuine frame that
            // begins inside these bytes.
            buf.erase(0, 2);  // not a frame after all
        }
    }
}

// Writes everything, waiting at most about a second for a reader that does not keep up.
bool write_all(int fd, const std::string& data)
{
    size_t done = 0;
    int waits = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The count covers the whole call and is not reset by progress: ten waits of up to 100
            // ms, then failure. Part of the data may have gone out by then.
            if (++waits > 10) return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Runs one command line and returns its answer without the newline. Conditions are tested from
// left to right, so numbers are taken from the line once the command word matches; a missing or
// out-of-range number falls through the chain to the final "ERR bad command". State changes take
// effect with the next fix.
std::string handle(const std::string& line, State& s, int tty)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    auto num = [&](double& v) { return static_cast<bool>(in >> v); };
    double a = 0, b = 0, c = 0;
    if (cmd == "rate" && num(a) && a > 0 && a <= 100) {
        s.rate_hz = a;
    } else if (cmd == "position" && num(a) && num(b)) {
        s.lat = a;
        s.lon = b;
        // The altitude is optional: "position 48.1 11.5" keeps the previous one.
        if (num(c)) s.alt = c;
    } else if (cmd == "step" && num(a) && num(b)) {
        s.dlat = a;
        s.dlon = b;
    } else if (cmd == "mode" && num(a) && (a == 1 || a == 2 || a == 3)) {
        s.mode = static_cast<int>(a);
    } else if (cmd == "time" && num(a)) {
        s.time = a;
    } else if (cmd == "timestep" && num(a)) {
        s.time_step = a;
    } else if (cmd == "hdop" && num(a) && a >= 0) {
        s.hdop = a;
    } else if (cmd == "pause") {
        s.running = false;
    } else if (cmd == "resume") {
        s.running = true;
    } else if (cmd == "ubx") {
        std::string h, bytes;
        in >> h;
        if (!unhex(h, bytes)) return "ERR not hex";
        if (!write_all(tty, bytes)) return "ERR write failed";
    } else if (cmd == "frames") {
        std::string out = "OK";
        for (const auto& f : s.frames) out += " " + f;
        return out;
    } else if (cmd == "sent") {
        return "OK " + std::to_string(s.sent);
    } else if (cmd == "version") {
        std::string v;
        in >> v;
        if (v != "on" && v != "off") return "ERR version on|off";
        s.answer_version = v == "on";
    } else if (cmd == "dbd" && num(a) && a >= 0 && a <= 500) {
        s.dbd.clear();
        // The frames carry 60 payload bytes, 0x01 and then 59 copies of a fill byte that counts up
        // from 1, which tells them apart. "dbd 2" makes two frames of 68 bytes, so the answer
        // holds 272 hex digits.
        for (int i = 0; i < int(a); ++i) s.dbd += ubx(0x13, 0x80, std::string(1, '\x01') + std::string(59, char(i + 1)));
        return "OK " + hex(reinterpret_cast<const unsigned char*>(s.dbd.data()), s.dbd.size());
    } else if (cmd == "mga") {
        std::string v;
        in >> v;
        if (v != "ack" && v != "refuse" && v != "silent") return "ERR mga ack|refuse|silent";
        s.mga = v;
    } else if (cmd == "powerfiles") {
        in >> s.power_files[0] >> s.power_files[1];
        if (s.power_files[1].empty()) {
            s.power_files[0].clear();
            return "ERR powerfiles UART ENABLE";
        }
        // Starting from off makes update_power see a change when both files already read "1", so
        // the first interval is opened at once.
        s.powered = false;
        update_power(s);
    } else if (cmd == "power") {
        // Samples the files first, so that the answer reflects their present content and not that
        // of the last loop round.
        update_power(s);
        std::string out = std::string("OK ") + (s.powered ? "on" : "off");
        char buf[64];
        for (auto [from, to] : s.on_intervals) {
            // An interval still open is shown as ending now.
            std::snprintf(buf, sizeof buf, " %.1f-%.1f", from, to < 0 ? since_start() : to);
            out += buf;
        }
        return out;
    } else {
        return "ERR bad command: " + line;
    }
    return "OK";
}

void usage(FILE* f)
{
    std::fprintf(f,
                 "Usage: sim-gnss --tty-fd N [--control PATH] [--rate HZ]\n"
                 "A GNSS receiver on the master side of a pty (inherited as descriptor N): NMEA\n"
                 "GGA, GSA and RMC at the scripted rate, UBX frames sent on request, UBX frames\n"
                 "received recorded. Scripted through the control socket (default %s),\n"
                 "one command per line: rate HZ | position LAT LON [ALT] | step DLAT DLON |\n"
                 "mode 1|2|3 | time UTC | timestep S | hdop H | pause | resume | ubx HEX |\n"
                 "frames | sent | version on|off | dbd N | mga ack|refuse|silent |\n"
                 "powerfiles UART ENABLE | power. Each is answered by one line, \"OK ...\" or\n"
                 "\"ERR ...\".\n",
                 bwc::sim::gnss::kDefaultControl);
}

} // namespace

int main(int argc, char** argv)
{
    int tty = -1;
    std::string control = bwc::sim::gnss::kDefaultControl;
    State s;
    static const option opts[] = {{"tty-fd", required_argument, nullptr, 't'},
                                  {"control", required_argument, nullptr, 'c'},
                                  {"rate", required_argument, nullptr, 'r'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int o; (o = getopt_long(argc, argv, "t:c:r:h", opts, nullptr)) != -1;) {
        switch (o) {
        case 't': tty = std::atoi(optarg); break;
        case 'c': control = optarg; break;
        case 'r': s.rate_hz = std::atof(optarg); break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    // F_GETFD fails for a number that is not an open descriptor, which catches a pty the parent
    // did not pass on.
    if (tty < 0 || fcntl(tty, F_GETFD) < 0 || !isatty(tty)) {
        std::fprintf(stderr, "sim-gnss: --tty-fd must name an open pty master\n");
        usage(stderr);
        return 2;
    }
    // Text that is not a number becomes 0 in atof and is refused here too. The upper bound is the
    // same as that of the "rate" command.
    if (s.rate_hz <= 0 || s.rate_hz > 100) {
        std::fprintf(stderr, "sim-gnss: --rate must lie in (0, 100]\n");
        return 2;
    }
    // A control client that leaves before its answer is written would otherwise end the process;
    // now write fails and the loop goes on.
    signal(SIGPIPE, SIG_IGN);
    // Non-blocking, so that a full pty makes write_all wait its limited time instead of stalling
    // the loop for good.
    fcntl(tty, F_SETFL, fcntl(tty, F_GETFL) | O_NONBLOCK);
    // Hold the slave side open as well, so that the master never hangs up while no reader has it
    // open (before gpsd starts, after it ends). Nothing is read from it here.
    int keep_slave = -1;
    if (const char* slave = ptsname(tty)) keep_slave = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    (void)keep_slave;
    // In raw mode the terminal layer passes bytes unchanged; otherwise it could echo the sentences
    // back as input or translate their line ends, which would corrupt binary UBX data.
    termios raw{};
    if (tcgetattr(tty, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(tty, TCSANOW, &raw);
    }

    int lsock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, since strcpy also writes the terminating zero.
    if (control.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "sim-gnss: control path too long\n");
        return 2;
    }
    std::strcpy(addr.sun_path, control.c_str());
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(control.c_str());
    if (bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lsock, 8) != 0) {
        std::fprintf(stderr, "sim-gnss: cannot listen on %s: %s\n", control.c_str(), strerror(errno));
        return 1;
    }
    // Printed after listen has succeeded, so whoever waits for this line can connect at once; the
    // flush gets it through a pipe, where stdout is buffered.
    std::printf("sim-gnss: ready, control %s\n", control.c_str());
    std::fflush(stdout);

    struct Client {
        int fd;
        std::string in;
    };
    std::vector<Client> clients;
    std::string from_tty;
    auto next = Clock::now();
    // One round waits for input or the next fix, serves the pty, accepts a client, answers
    // commands, samples the power files and then sends a fix if one is due. Commands therefore
    // come before a fix due in the same round.
    for (;;) {
        std::vector<pollfd> fds{{tty, POLLIN, 0}, {lsock, POLLIN, 0}};
        for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
        auto now = Clock::now();
        // While paused there is no fix to wait for, but the 100 ms limit keeps the power files
        // sampled. A fix already overdue gives 0, so poll returns at once.
        int wait_ms = s.running ? static_cast<int>(std::max<long>(
                                      0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()))
                                : 100;
        poll(fds.data(), fds.size(), wait_ms);
        if (fds[0].revents & POLLIN) {
            char buf[4096];
            ssize_t n = read(tty, buf, sizeof buf);
            if (n > 0) {
                from_tty.append(buf, static_cast<size_t>(n));
                take_frames(from_tty, s, tty);
            }
        }
        if (fds[1].revents & POLLIN) {
            int c = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
            // The new client has no entry in `fds` yet and is first served in the next round;
            // adding it at the end leaves the index mapping below intact.
            if (c >= 0) clients.push_back({c, {}});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            Client& c = clients[i - 2];
            char buf[8192];
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n <= 0) {
                close(c.fd);
                // Marked here and removed after the loop, because erasing now would shift the
                // clients against their entries in `fds`.
                c.fd = -1;
                continue;
            }
            c.in.append(buf, static_cast<size_t>(n));
            // One read may bring several lines or part of one: whole lines are answered in order,
            // and the rest stays in c.in until its newline arrives.
            for (size_t eol; (eol = c.in.find('\n')) != std::string::npos;) {
                std::string reply = handle(c.in.substr(0, eol), s, tty) + "\n";
                c.in.erase(0, eol + 1);
                write_all(c.fd, reply);
            }
        }
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        update_power(s);
        if (s.running && Clock::now() >= next) {
            if (s.powered) {
                write_all(tty, fix_sentences(s));
                s.sent++;
            }
            // Time and position advance without power as well, so after an outage the receiver
            // reappears where the script has moved it; `sent` counts powered fixes alone.
            s.time += s.time_step;
            s.lat += s.dlat;
            s.lon += s.dlon;
            next += std::chrono::microseconds(static_cast<long>(1e6 / s.rate_hz));
            // Adding the period to the planned time avoids drift: at 5 Hz `next` moves by 200000
            // us whatever the round took. When the loop has fallen behind by more than that, the
            // schedule restarts from now, so the missed fixes are not sent in a burst.
            if (next < Clock::now()) next = Clock::now();
        }
    }
}
