// Plain HTTPS requests on the secure endpoint (after the client certificate was checked): files
// under the directory given with --www. "/gnss-assist/<hardware id>" serves
// "<www>/gnss-assist/<id>" with an entity tag (304 when "If-None-Match" matches); any other path
// serves "<www>/<path>" (firmware images). Missing files get 404.
#pragma once

#include <boost/beast/http.hpp>

#include <optional>
#include <string>

namespace bwc::simctl {

namespace http = boost::beast::http;

// The response for a request that is not a WebSocket upgrade; none when no directory is served.
// `note` receives a short text for the "served" event.
std::optional<http::response<http::string_body>> https_file(const std::string& www,
                                                            const http::request<http::string_body>& req,
                                                            std::string& note);

} // namespace bwc::simctl
