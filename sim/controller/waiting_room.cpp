#include "sim/controller/waiting_room.h"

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
    std::string ca_pem = slurp(pki + "/ca.pem"), key_pem = slurp(pki + "/ca-key.pem");
    BIO* b = BIO_new_mem_buf(csr_pem.data(), int(csr_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(ca_pem.data(), int(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
    EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    std::string out;
    EVP_PKEY* pub = req ? X509_REQ_get_pubkey(req) : nullptr;
    if (!req || !pub || X509_REQ_verify(req, pub) != 1) error = "the announced request does not verify";
    else if (!ca || !ca_key) error = "cannot load the CA of " + pki;
    else {
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), long(std::time(nullptr)));
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
        X509_set_subject_name(cert, X509_REQ_get_subject_name(req));
        X509_set_issuer_name(cert, X509_get_subject_name(ca));
        X509_set_pubkey(cert, pub);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, ca, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_ext_key_usage, "clientAuth"}, {NID_basic_constraints, "CA:FALSE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (ext) X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        if (X509_sign(cert, ca_key, EVP_sha256()) <= 0) error = "signing failed";
        else {
            BIO* o = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(o, cert);
            char* data = nullptr;
            long n = BIO_get_mem_data(o, &data);
            out.assign(data, size_t(n));
            BIO_free(o);
        }
        X509_free(cert);
    }
    EVP_PKEY_free(pub);
    EVP_PKEY_free(ca_key);
    X509_free(ca);
    X509_REQ_free(req);
    return out;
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
