// Control of the web server through which the phone app reaches the camera: its TLS files (server
// certificate and key of the assigned user, the bundle of paired phones' client certificates) and
// the access-level define file, and its unit "httpd", started, restarted and stopped through the
// platform's privileged operations. The web server's marker file tells whether it runs.
#pragma once

#include "companion/lumbrin/lumbrin_cert.h"

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumbrin {

inline constexpr const char* kWebserverDomain = "ldx_webserver";
GQuark ldx_webserver_quark();
inline constexpr int kWebserverCertError = 4;
inline constexpr int kWebserverError = 6;

inline constexpr const char* kCertBaseDir = "/run/apache2/cert";
inline constexpr const char* kHttpdMarker = "/run/apache2/httpd-running";
inline constexpr const char* kHttpdUnit = "httpd";
inline constexpr unsigned kUnitWaitTests = 5;

struct WebserverPaths {
    std::string cert_dir = kCertBaseDir;  // server.pem, server.key, client-bundle.crt inside
    std::string access_file;              // empty: the access-level define file's fixed path
    std::string marker = kHttpdMarker;
};

// Refused (critical warning) without server certificate, when initialised already or for a level
// above 2. Stops the web server (quietly, without waiting), writes the files; the server stays
// stopped. Any failure deletes what was written.
bool ldx_webserver_backend_init(lumbrin_cert* server_cert, const std::vector<lumbrin_cert*>& client_certs,
                                uint32_t access_level, GError** error, const WebserverPaths& paths = {});
// Starts the web server, or restarts it when it runs and `force` is set; waits up to 5 s.
bool ldx_webserver_enable(bool force, GError** error);
// Stops the web server, waiting up to 5 s.
bool ldx_webserver_disable(GError** error);
int ldx_webserver_registered_clients();
// Adds a client certificate to the bundle and restarts the web server so that it takes it.
bool ldx_webserver_register_client(lumbrin_cert* cert, GError** error);
// Releases everything and deletes the three TLS files and the define file.
void ldx_webserver_free();

} // namespace lumbrin
