// Controller link: the two controller endpoints and their check, the TLS configuration built from
// the camera's certificate files, and the WebSocket client with its subprotocols, keep-alive,
// serialised whole-message writes and the classification of dial failures.
//
// A Client lives on one executor (the program's io_context): Write, Listen and the pinger are tasks
// there. Close may be called from any task or thread.
#pragma once

#include "base/error.h"
#include "docked/common/task/task.h"
#include "docked/protocol/bwcprotocol.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace bwc::websocket {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Endpoints

inline constexpr const char* kInsecureEndpointEnv = "SCU_INSECURE_ENDPOINT";
inline constexpr const char* kSecureEndpointEnv = "SCU_SECURE_ENDPOINT";
inline constexpr const char* kDefaultInsecurePort = "8600";
inline constexpr const char* kDefaultSecurePort = "8610";
// The controller's fixed address on the dock link (a build setting).
#ifndef BWC_SCU_ADDRESS
#define BWC_SCU_ADDRESS "192.168.254.1"
#endif
inline constexpr const char* kDefaultScuAddress = BWC_SCU_ADDRESS;

struct Config {
    std::string ScuInsecureEndpoint;
    std::string ScuSecureEndpoint;
    // The insecure endpoint first, then the secure one: "ScuInsecureEndpoint invalid: %v".
    Status Validate() const;
};

// The endpoints from the environment; a variable that is set, even to "", replaces its default.
Config getConfig();

struct HostPort {
    std::string host;  // without brackets; may carry a zone ("fe80::1%eth0")
    std::string port;  // may be empty
};
// Splits "host:port" or "[v6host%zone]:port".
Result<HostPort> SplitHostPort(std::string_view endpoint);

// "wss://<secure>/docked" and the like.
std::string url(std::string_view scheme, std::string_view endpoint, std::string_view path);

// ---------------------------------------------------------------------------------------------
// TLS configuration

struct CertPaths {
    std::string root_ca = "/etc/bwc/certs/root-ca.pem";
    std::string client_cert = "/etc/bwc/certs/client-cert.pem";
    std::string private_key = "/etc/bwc/certs/private-key.pem";
    std::string generation = "/etc/bwc/certs/cert-generation";
};

struct TLSConfig {
    std::string RootCAs;      // PEM: the only trust anchors (none when it holds no certificate)
    std::string Certificate;  // PEM client certificate (chain)
    std::string PrivateKey;   // PEM key of the client certificate
    std::string ServerName;   // TLS server name and HTTP host, exactly as stored
    int MinVersion = 0x0303;  // TLS 1.2

    // A client context for this configuration (trust anchors, client key pair, minimum version).
    Result<std::shared_ptr<SSL_CTX>> make_context() const;
};

// Reads root CA, client certificate, private key and generation, in that order; the first
// unreadable file ends with "<path>: <cause>".
Result<TLSConfig> GetTLSConfig(const CertPaths& paths = {});
// Checks that the key pair parses and matches.
Result<TLSConfig> tlsConfigFromPEM(std::string root_ca, std::string private_key, std::string client_cert,
                                   std::string server_name);

// True for a DNS host name: dot-separated labels of letters, digits and inner hyphens, each at most
// 63 characters, 253 in all.
bool ValidHostName(std::string_view name);

// Sets the name a TLS connection expects before its handshake: a host name (ValidHostName) is
// checked in the server's certificate (no partial wildcards) and sent as the server-name
// indication; a literal IP address is checked as an address and not sent. Any other name (the
// empty one among them) would leave the certificate's name unchecked, so it is refused, as is a
// failure to set either value: a TLS failure of class kHostnameMismatch or kOtherTLS.
Status SetServerName(SSL* ssl, const std::string& server_name);

// ---------------------------------------------------------------------------------------------
// Client

// Timings of the link; tests may shorten them.
struct Timing {
    std::chrono::milliseconds handshake{5000};      // whole dial: resolve, connect, TLS, upgrade
    std::chrono::milliseconds ping_interval{3000};
    std::chrono::milliseconds read_deadline{6000};  // renewed before every read and by every pong
    std::chrono::milliseconds write_deadline{6000}; // pings and data messages
};

struct DialOptions {
    // Offered in this order; the docked session offers V2 then V1, the activation program V1.
    std::vector<std::string> subprotocols{bwcprotocol::kSubprotocolV2, bwcprotocol::kSubprotocolV1};
    Timing timing{};
    size_t max_message_bytes = bwcprotocol::kMaxFrameBytes;
};

// Called with each data message in order of arrival; the next message is read when it returns.
using Handler = std::function<asio::awaitable<void>(std::span<const uint8_t>)>;

class Client {
public:
    class Impl;
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // Sends one binary data message under the write lock, within the write deadline. A failure is
    // returned; the link is not closed by it (a message cut off by the deadline leaves the link
    // unusable, and its reader ends it through the read deadline).
    asio::awaitable<Status> Write(std::span<const uint8_t> data);
    asio::awaitable<Status> Write(const bwcprotocol::Frame& f) { return Write(std::span<const uint8_t>(f)); }

    // Runs the link until it fails or is closed: pings at once and every 3 s, the read deadline
    // renewed before every read and by every pong. Closes the connection before returning.
    asio::awaitable<void> Listen(Handler handler);

    // Closes the network connection at once, without a closing handshake.
    void Close();

    const std::string& Protocol() const;
    bool ProtocolV1() const { return Protocol() == bwcprotocol::kSubprotocolV1; }
    bool ProtocolV2() const { return Protocol() == bwcprotocol::kSubprotocolV2; }

private:
    std::shared_ptr<Impl> impl_;
};

// Dials "ws://host:port/path" or "wss://host:port/path". With a TLS configuration its server name
// is the TLS server-name indication, the name checked in the server's certificate and the "Host"
// header (SetServerName: a name that is neither a host name nor an address is refused before
// anything is dialled); the TCP connection goes to the URL's host and port.
asio::awaitable<Result<std::shared_ptr<Client>>> NewClient(std::string url, std::optional<TLSConfig> tls,
                                                           DialOptions options = {});

// ---------------------------------------------------------------------------------------------
// Dial failures

inline constexpr const char* kTlsDomain = "tls";
enum TlsFailure {
    kUnknownAuthority = 1,  // server certificate from an authority not among the trust anchors
    kCertificateInvalid,    // expired, not yet valid, not allowed for this use, ...
    kHostnameMismatch,      // not valid for the server name
    kConstraintViolation,   // name or path constraint of the chain
    kInsecureAlgorithm,     // signed with an algorithm or key regarded as insecure
    kNotTLS,                // the reply is not a TLS record (a plain HTTP server, say)
    kAlert,                 // an alert from the server, a refused client certificate among them
    kOtherTLS,              // another failure of the TLS layer
};

// True for the failures above; any other failure (refused, time-out, name resolution, an upgrade
// answered with another status than 101, a connection dropped without an alert) is logged at debug
// level as "Got unknown error type %T\n" and gives false.
bool isTLSError(const Error& dial_error);

} // namespace bwc::websocket
