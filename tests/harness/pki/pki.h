// Test-time PKI: a controller CA, server certificates (good, wrong name, expired, from a foreign
// CA), a camera client certificate with its PKCS#1 key, and a rescue key pair. Everything is made
// fresh with OpenSSL; no key material is ever committed.
#pragma once

#include "base/error.h"

#include <string>
#include <vector>

namespace bwc::pki {

struct KeyPair {
    std::string cert_pem;  // empty for a bare key pair
    std::string key_pem;
};

enum class KeyType { EcP256, Rsa2048 };

struct CertSpec {
    std::string common_name;
    std::vector<std::string> dns_names;  // subject alternative names
    std::vector<std::string> ip_addresses;
    bool ca = false;
    bool server = false;  // extended key usage serverAuth
    bool client = false;  // extended key usage clientAuth
    long not_before_s = -3600;        // offsets from now
    long not_after_s = 30L * 86400;
    KeyType key = KeyType::EcP256;
};

// A self-signed CA.
Result<KeyPair> make_ca(const std::string& common_name);
// A certificate for `spec`, signed by `issuer` (a CA made above).
Result<KeyPair> issue(const KeyPair& issuer, const CertSpec& spec);
// A client certificate (clientAuth, not a CA, valid from an hour ago for 30 days) for the key and
// subject of a PEM certificate request, signed by `ca`; fails when the request does not verify.
Result<std::string> sign_request(const KeyPair& ca, const std::string& csr_pem);
// The PKCS#1 PEM text ("RSA PUBLIC KEY") of the public half of a PEM RSA key (public or private),
// the form in which the controller hands its rescue key to the camera.
Result<std::string> pkcs1_public_pem(const std::string& key_pem);
// An RSA key pair; the private key in PKCS#1 PEM ("RSA PRIVATE KEY"), the public key in SPKI PEM.
Result<KeyPair> make_rsa_keys();

// Writes the whole set into `dir` (created if needed):
//   ca.pem ca-key.pem                  the controller CA (also the client-certificate anchor)
//   server.pem server-key.pem          for `server_name` (SAN name, 127.0.0.1 and ::1)
//   wrong-name.pem wrong-name-key.pem  same CA, another name
//   expired.pem expired-key.pem        same CA and name, expired yesterday
//   foreign-ca.pem foreign-ca-key.pem  another CA
//   foreign-server.pem foreign-server-key.pem   `server_name` from the foreign CA
//   client.pem client-key.pem          the camera's certificate (CN = serial) and PKCS#1 key
//   rescue-pub-key.pem rescue-priv-key.pem
//   camera/root-ca.pem camera/client-cert.pem camera/private-key.pem camera/cert-generation
//   camera/rescue-pub-key.pem          the camera's /etc/bwc/certs as the activation leaves it
Status write_set(const std::string& dir, const std::string& server_name, const std::string& serial);

} // namespace bwc::pki
