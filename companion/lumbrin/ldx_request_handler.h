// The companion app's four API methods on their three endpoints: "pair" and "token" on
// "pairing.cgi", "getStatus" on "status.cgi", "streaming" on "access.cgi".
#pragma once

#include "companion/lumbrin/ldx_fcgi.h"
#include "companion/lumbrin/lumbrin_state.h"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace lumbrin {

inline constexpr const char* kRequestHandlerDomain = "ldx_request_handler";
GQuark ldx_request_handler_quark();

inline constexpr const char* kPairingPath = "/norv-cgi/bwc/pairing.cgi";
inline constexpr const char* kStatusPath = "/norv-cgi/bwc/status.cgi";
inline constexpr const char* kAccessPath = "/norv-cgi/bwc/access.cgi";
inline constexpr uint32_t kPairingCallLimit = 20;
inline constexpr uint32_t kAccessCallLimit = 20;

// The endpoint table with `state` as common user data.
std::vector<ldx_fcgi_endpoint_def> ldx_request_handler_endpoints();
bool ldx_request_handler_init(lumbrin_state* state, GError** error, const FcgiSocketConfig& socket = {});
void ldx_request_handler_free();

// A pairing token as the app sends it: 1 to 8 hexadecimal digits and nothing else.
std::optional<uint32_t> ldx_parse_pairing_token(const char* text);

// The paired device of a certificate (its last access becomes `now_us`); 1007 without certificate
// or for one the index does not hold, 1003 for an entry without device. Call under the state lock.
PairedDeviceRef map_client_cert_to_paired_device(const CertIndex& index, const lumbrin_cert* cert, int64_t now_us,
                                                 GError** error);
// The pairing status of the connection the token belongs to, or none; `token_out` gets the token
// (0 when the text is not one).
PairingStatusRef map_token_to_pairing_status(const DeviceMap& map, const char* token_text, uint32_t* token_out);

bool handle_pairing_request(const ldx_api_header* header, const ldx_client_info* client, json_t** response,
                            void* user_data, GError** error);
bool handle_status_request(const ldx_api_header* header, const ldx_client_info* client, json_t** response,
                           void* user_data, GError** error);
bool handle_access_request(const ldx_api_header* header, const ldx_client_info* client, json_t** response,
                           void* user_data, GError** error);

} // namespace lumbrin
