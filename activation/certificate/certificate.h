// The camera's credentials in the activation state: its RSA key, the certificate request announced
// in the waiting room, the files a claim delivers (root certificate, client certificate,
// certificate generation), each written whole with mode 0440, and the TLS client configuration
// built from them.
#pragma once

#include "base/error.h"
#include "docked/common/websocket/websocket.h"

#include <span>
#include <string>
#include <string_view>

namespace bwc::certificate {

// The organisation named in the certificate request (a build setting).
#ifndef BWC_CSR_ORGANISATION
#define BWC_CSR_ORGANISATION "Norv Systems"
#endif
inline constexpr const char* kOrganisation = BWC_CSR_ORGANISATION;

struct Paths {
    std::string dir = "/etc/bwc/certs";
    std::string root_ca() const { return dir + "/root-ca.pem"; }
    std::string client_cert() const { return dir + "/client-cert.pem"; }
    std::string generation() const { return dir + "/cert-generation"; }
    std::string private_key() const { return dir + "/private-key.pem"; }
};

// PEM "CERTIFICATE REQUEST" (PKCS#10, SHA-256 with RSA) for CN = serial, O = kOrganisation, signed
// by the device key, which is made and stored (PKCS#1 PEM, 0440) when it cannot be read.
Result<std::string> GetCertificateSigningRequest(const std::string& serial, const Paths& paths = {});

Status SetRootCA(std::span<const uint8_t> pem, const Paths& paths = {});
// The client certificate, then the generation; the first failure is returned.
Status SetClientCertificate(std::span<const uint8_t> pem, std::string_view generation, const Paths& paths = {});

// True for a DNS host name: dot-separated labels of letters, digits and inner hyphens, each at most
// 63 characters, 253 in all (the link's own check, websocket::ValidHostName). Only such a
// generation is used as TLS server name and "Host".
bool ValidHostName(std::string_view name);

struct TLSResult {
    websocket::TLSConfig config;
    bool generation_readable = true;  // false: the program must stop
};
// Trusted roots from "root-ca.pem" (empty when unreadable, logged), the client key pair when it
// loads (otherwise none, logged), server name = the generation file's text.
TLSResult GetTLSConfig(const Paths& paths = {});

} // namespace bwc::certificate
