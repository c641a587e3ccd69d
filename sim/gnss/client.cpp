/*
 * Drives the GNSS simulator over its Unix control socket and builds UBX frames to send through it.
 * The setters and queries format a text line and pass it to command, which opens a fresh
 * connection, sends the line, waits for one answer line and closes again. No connection state is
 * kept between calls, so settings persist in the simulator alone. To inject a frame, chain
 * ubx_frame, to_hex and send_ubx.
 */
#include "sim/gnss/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace bwc::sim::gnss {

Result<std::string> Client::command(const std::string& line) const
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_error("socket", errno));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        close(fd);
        return fail(errno_error("sim-gnss control " + path_, err));
    }
    std::string out = line + "\n";
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        close(fd);
        return fail(errno_error("send to sim-gnss", errno));
    }
    std::string reply;
    char buf[4096];
    // The answer may arrive in pieces, so reading goes on until a newline. The 5 s limit applies
    // to each wait, not to the whole answer; if the peer closes early, the loop ends and what has
    // arrived is judged below.
    while (reply.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            close(fd);
            return fail("sim-gnss did not answer '" + line + "' within 5 s");
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    reply = reply.substr(0, reply.find('\n'));
    if (reply.rfind("OK", 0) != 0) return fail("sim-gnss: '" + line + "': " + reply);
    // "OK 42" becomes "42"; a bare "OK" has nothing after it and gives an empty string.
    return reply.size() > 3 ? reply.substr(3) : std::string();
}

namespace {
Status ok(Result<std::string> r)
{
    if (!r) return fail(std::move(r.error()));
    return {};
}
} // namespace

Status Client::rate(double hz) const { return ok(command(strprintf("rate %.6f", hz))); }
Status Client::position(double lat, double lon, double alt) const
{
    return ok(command(strprintf("position %.9f %.9f %.3f", lat, lon, alt)));
}
Status Client::step(double dlat, double dlon) const
{
    return ok(command(strprintf("step %.9f %.9f", dlat, dlon)));
}
Status Client::mode(int m) const { return ok(command(strprintf("mode %d", m))); }
Status Client::time(double utc) const { return ok(command(strprintf("time %.3f", utc))); }
Status Client::time_step(double s) const { return ok(command(strprintf("timestep %.3f", s))); }
Status Client::hdop(double h) const { return ok(command(strprintf("hdop %.2f", h))); }
Status Client::pause() const { return ok(command("pause")); }
Status Client::resume() const { return ok(command("resume")); }
Status Client::send_ubx(const std::string& hex) const { return ok(command("ubx " + hex)); }

Result<std::vector<std::string>> Client::frames() const
{
    auto r = command("frames");
    if (!r) return fail(std::move(r.error()));
    std::vector<std::string> out;
    std::istringstream in(*r);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

Result<long> Client::sent() const
{
    auto r = command("sent");
    if (!r) return fail(std::move(r.error()));
    return std::stol(*r);
}

// The length is little-endian, and the checksum is two running byte sums from the class to the end
// of the payload. Class 0x0a, id 0x04 and no payload sums 0a 04 00 00 to a=0e, b=34.
std::string ubx_frame(unsigned char cls, unsigned char id, const std::string& payload)
{
    std::string f = "\xb5\x62";
    f += static_cast<char>(cls);
    f += static_cast<char>(id);
    f += static_cast<char>(payload.size() & 0xff);
    f += static_cast<char>((payload.size() >> 8) & 0xff);
    f += payload;
    unsigned char a = 0, b = 0;
    for (size_t i = 2; i < f.size(); ++i) {
        a = static_cast<unsigned char>(a + static_cast<unsigned char>(f[i]));
        b = static_cast<unsigned char>(b + a);
    }
    f += static_cast<char>(a);
    f += static_cast<char>(b);
    return f;
}

std::string to_hex(const std::string& bytes)
{
    std::string s;
    char two[3];
    // The unsigned loop variable matters: a signed char 0xb5 would be sign-extended and print as
    // "ffffffb5", cut short by the buffer.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

} // namespace bwc::sim::gnss
