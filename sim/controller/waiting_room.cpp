/*
 * Keeps the latest announcement of each connection and turns a test's text commands into binary
 * messages for it. on_message decodes and stores under the connection id, command looks that entry
 * up to build a claim, and forget drops it. The store is one process-wide map without a lock, so
 * calls must not overlap between threads. Failures travel in Order::error, with the frame left
 * empty.
 */
#include "sim/controller/waiting_room.h"
#include "tests/harness/pki/pki.h"

#include "docked/protocol/bwcprotocol.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace simwait {
namespace {

namespace proto = bwc::bwcprotocol;

std::map<int, proto::WaitingRoomMsg>& announced()
{
    static std::map<int, proto::WaitingRoomMsg> m;
    return m;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A client certificate for the request's key and subject, signed by the CA of `pki`.
std::string sign(const std::string& csr_pem, const std::string& pki, std::string& error)
{
    bwc::pki::KeyPair ca{slurp(pki + "/ca.pem"), slurp(pki + "/ca-key.pem")};
    auto cert = bwc::pki::sign_request(ca, csr_pem);
    if (!cert) {
        // The choice rests on the exact wording of the bwc::pki error; if that text changes, a
        // request that does not verify is reported as a CA problem.
        error = cert.error().message() == "the request does not verify" ? "the announced request does not verify"
                                                                         : "cannot load the CA of " + pki;
        return "";
    }
    return *cert;
}

proto::Bytes bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

Order encode(int id, const proto::Message& m)
{
    Order o{.id = id};
    auto f = proto::WsEncodeMsg(m);
    if (!f) o.error = f.error().message();
    else o.frame.assign(f->begin(), f->end());
    return o;
}

} // namespace

std::string sign_request(const std::string& csr_pem, const std::string& pki, std::string& error)
{
    return sign(csr_pem, pki, error);
}

bool offers(const std::string& offer, const std::string& token)
{
    std::stringstream ss(offer);
    std::string item;
    // Items are trimmed of spaces and compared whole: in "a, bwc1.dockwire" the second item starts
    // at b=1 and ends at e=13, giving 13 characters that match "bwc1.dockwire", while the token
    // "bwc1" would not match.
    while (std::getline(ss, item, ',')) {
        auto b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
        if (b != std::string::npos && item.substr(b, e - b + 1) == token) return true;
    }
    return false;
}

std::optional<std::string> on_message(int id, std::string_view data)
{
    auto m = proto::WsDecodeMsg(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!m || !std::holds_alternative<proto::WaitingRoomMsg>(*m)) return std::nullopt;
    auto& a = std::get<proto::WaitingRoomMsg>(*m);
    // Built before the move below, which takes the serial and the request out of the message.
    std::string line = "announce " + std::to_string(id) + " serial=" + (a.Serial.empty() ? "-" : a.Serial) +
                       " csr=" + (a.Csr && !a.Csr->empty() ? "yes" : "no");
    announced()[id] = std::move(a);
    return line;
}

void forget(int id) { announced().erase(id); }

std::optional<Order> command(const std::string& line, const std::string& pki, const std::string& name)
{
    std::stringstream ss(line);
    std::string cmd, id_text;
    ss >> cmd >> id_text;
    int id = std::atoi(id_text.c_str());
    if (cmd == "claim") {
        std::string zone = "Europe/Stockholm", seconds, generation = name;
        // A failed extraction at the end of the line leaves its string untouched, so the defaults
        // survive. "claim 3 UTC" gives zone UTC, an empty seconds, hence the current time below,
        // and `name` as the generation.
        ss >> zone >> seconds >> generation;
        auto it = announced().find(id);
        if (it == announced().end()) return Order{.id = id, .error = "no announcement on " + id_text};
        if (!it->second.Csr || it->second.Csr->empty()) return Order{.id = id, .error = "the announcement has no request"};
        Order o{.id = id};
        std::string cert = sign(std::string(it->second.Csr->begin(), it->second.Csr->end()), pki, o.error);
        if (!o.error.empty()) return o;
        proto::ClaimDeviceMsg claim;
        claim.TimeUtc = seconds.empty() ? int64_t(std::time(nullptr)) : std::atoll(seconds.c_str());
        claim.TimeZone = zone;
        claim.RootCA = bytes(slurp(pki + "/ca.pem"));
        claim.ClientCert = bytes(cert);
        claim.CertGeneration = generation;
        return encode(id, claim);
    }
    if (cmd == "firmware") {
        proto::FirmwareUpdate fw;
        ss >> fw.Filename >> fw.Version;
        if (fw.Filename.empty()) return Order{.id = id, .error = "usage: firmware ID URL VERSION"};
        return encode(id, fw);
    }
    return std::nullopt;
}

} // namespace simwait
