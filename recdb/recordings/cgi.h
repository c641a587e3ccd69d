// The recordings API: one JSON request in, one CGI response (headers and JSON body) out, through
// the recording database daemon's bus interface.
#pragma once

#include "base/error.h"
#include "base/glib.h"

#include <string>

namespace recordings {

inline constexpr const char* kErrorDomain = "bwc-recordings-cgi";

// One method call on com.norv.bwc.Sarvik; `params` is consumed (may be null). A D-Bus error keeps
// its name (bwc::dbus::remote_error_name).
class SarvikBus {
public:
    virtual ~SarvikBus() = default;
    virtual bwc::Result<bwc::Variant> call(const char* method, GVariant* params) = 0;
};

// The system-bus implementation: destination, object and interface com.norv.bwc.Sarvik, 5000 ms.
class SystemSarvikBus final : public SarvikBus {
public:
    bwc::Result<bwc::Variant> call(const char* method, GVariant* params) override;
};

// The whole CGI output for one request. `request_method` is REQUEST_METHOD (may be null),
// `body` the request data (may be null).
std::string handle_request(const char* request_method, const char* body, SarvikBus& bus);

} // namespace recordings
