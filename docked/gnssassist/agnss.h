// GNSS assistance download: while a session is up, the assistance file for this camera's hardware
// id is fetched from the controller over HTTPS at the start of the session and every hour after,
// by entity tag, into "/etc/bwc/offline.agnss".
#pragma once

#include "base/error.h"
#include "docked/common/task/task.h"
#include "docked/common/websocket/websocket.h"

#include <chrono>
#include <memory>
#include <string>

namespace bwc::gnssassist {

inline constexpr const char* kTarget = "/etc/bwc/offline.agnss";
// Assistance files are tens of KiB; anything larger than this is refused.
inline constexpr size_t kMaxBody = 4 * 1024 * 1024;

// "https://<secure endpoint>/gnss-assist/<hardware id, percent-encoded>"
std::string SourceUrl(const std::string& secure_endpoint, const std::string& hwid);

struct Options {
    std::string target = kTarget;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration period = std::chrono::seconds(3600);
};

struct Download {
    std::string etag;  // the tag to send next time
    Status result;
};

// One download attempt. The file is written only while `session` has not ended, under a lock that
// all downloads share, so a download that outlives its session never writes.
Download downloadAGNSSFile(const websocket::TLSConfig& tls, const std::string& url, const std::string& etag,
                           const std::shared_ptr<task::SessionContext>& session, const Options& opt = {});

// Starts the session's syncer task on the session's executor; blocking work runs on `pool`.
void startAgnssSyncer(std::shared_ptr<task::SessionContext> session, boost::asio::any_io_executor pool,
                      websocket::TLSConfig tls, std::string secure_endpoint, std::string hwid, Options opt = {});

} // namespace bwc::gnssassist
