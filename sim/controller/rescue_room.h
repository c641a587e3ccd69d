// The rescue exchange of sim-controller on "/rescue": each HelpNeeded is checked (the rescue key
// hash against the controller's rescue public key, the signature with the camera's current key
// from the PKI, the request's own signature) and kept, and "renew ID" answers it with a
// RenewCertificates carrying a client certificate signed by the controller CA, signed with the
// rescue private key.
#pragma once

#include "sim/controller/waiting_room.h"

#include <optional>
#include <string>
#include <string_view>

namespace simrescue {

// Checks and keeps a HelpNeeded; returns "help ID serial=S verified=yes" or "... verified=no WHY",
// or nothing when the message is no HelpNeeded. `pki` holds rescue-pub-key.pem and
// camera/client-cert.pem.
std::optional<std::string> on_message(int id, std::string_view data, const std::string& pki);
void forget(int id);

// "renew ID [SECONDS [ZONE [GENERATION]]]" (time now, "UTC" and `name` by default); nothing for any
// other command. Refused unless the connection's HelpNeeded verified.
std::optional<simwait::Order> command(const std::string& line, const std::string& pki, const std::string& name);

} // namespace simrescue
