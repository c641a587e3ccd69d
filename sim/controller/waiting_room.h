// The waiting room of sim-controller: the announcement each "/waiting" connection sent, and the
// orders a test gives for it, a claim (time, zone, the controller CA, a client certificate signed
// from the announced request, the certificate generation) or a firmware order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace simwait {

// Remembers an announcement; returns the event line to report ("announce ID serial=S csr=yes|no"),
// or nothing when the message is no announcement.
std::optional<std::string> on_message(int id, std::string_view data);
void forget(int id);

struct Order {
    int id = 0;
    std::string frame;  // the binary message to send
    std::string error;  // set when the command cannot be carried out
};

// "claim ID [ZONE [SECONDS [GENERATION]]]" and "firmware ID URL VERSION"; nothing for any other
// command. `pki` holds ca.pem and ca-key.pem; `name` is the default generation.
std::optional<Order> command(const std::string& line, const std::string& pki, const std::string& name);

} // namespace simwait

namespace simwait {
// A client certificate for the request's key and subject, signed by the CA of `pki` (ca.pem,
// ca-key.pem); "" with `error` set when the request does not verify or the CA cannot be loaded.
std::string sign_request(const std::string& csr_pem, const std::string& pki, std::string& error);
// True when the comma-separated subprotocol offer holds `token`.
bool offers(const std::string& offer, const std::string& token);
} // namespace simwait
