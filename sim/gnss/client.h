// Client of sim-gnss's control socket: one command line, one answer line.
#pragma once

#include "base/error.h"
#include "sim/gnss/protocol.h"

#include <string>
#include <vector>

namespace bwc::sim::gnss {

class Client {
public:
    explicit Client(std::string path = kDefaultControl) : path_(std::move(path)) {}
    // Sends one command ("rate 5", "position 48.1 11.5 520", ...) and returns what follows "OK"
    // (without the leading space); an "ERR" answer is an error.
    Result<std::string> command(const std::string& line) const;

    Status rate(double hz) const;
    Status position(double lat, double lon, double alt) const;
    Status step(double dlat, double dlon) const;
    Status mode(int mode) const;
    Status time(double utc) const;
    Status time_step(double seconds) const;
    Status hdop(double hdop) const;
    Status pause() const;
    Status resume() const;
    // Sends a UBX frame (hex) to the receiver's reader.
    Status send_ubx(const std::string& hex) const;
    // The UBX frames received so far, lower-case hex, in order.
    Result<std::vector<std::string>> frames() const;
    // How many fixes were sent.
    Result<long> sent() const;

private:
    std::string path_;
};

// A whole UBX frame (sync, class, id, length, payload, checksum) around a payload.
std::string ubx_frame(unsigned char cls, unsigned char id, const std::string& payload);
std::string to_hex(const std::string& bytes);

} // namespace bwc::sim::gnss
