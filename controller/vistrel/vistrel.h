// The GNSS assistance downloader: for every camera hardware id, asks the assistance server with a
// HEAD whether the file changed since the ETag stored in "etag_state.json", and downloads and
// stores "<id>.agnss" when it did. Calls block (HTTPS requests, file writes, pauses between
// attempts); the service runs them on its one worker thread, one call at a time.
#pragma once

#include "base/error.h"
#include "docked/common/logger/logger.h"
#include "docked/https/https.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bwc::vistrel {

inline const std::vector<std::string> kHardwareIds = {"4E2", "4F6", "4F6.1"};
inline constexpr const char* kStateFile = "etag_state.json";
inline constexpr const char* kDataSuffix = ".agnss";

struct Config {
    std::string workdir = ".";
    std::chrono::milliseconds retry_pause{5000};
    int attempts = 3;
    // Per request: the whole exchange, the TCP connect, the TLS handshake.
    std::chrono::milliseconds request_limit{30000};
    std::chrono::milliseconds connect_limit{30000};
    std::chrono::milliseconds handshake_limit{10000};
    // A body above this fails the GET.
    size_t max_body = 16u << 20;
};

// Hardware id -> ETag of the stored file.
struct EtagState {
    std::map<std::string, std::string> Map;
};

// The server URL's path with `id` appended as one more segment, duplicate slashes and dot
// segments removed; the query is kept.
std::string JoinPath(const std::string& target, const std::string& id);

class Downloader {
public:
    Downloader(Config config, logger::Logger& log) : config_(std::move(config)), log_(log) {}

    // The bus method: (true, "") or (false, the failure's text).
    std::pair<bool, std::string> StartDownload(const std::string& server_url, const std::string& proxy_url);

    Status run(const https::Url& server, const std::optional<https::Url>& proxy);

    Result<EtagState> readEtagFromDisk() const;
    Status writeEtagToDisk(const EtagState& state) const;

private:
    struct Head {
        std::string etag;
    };
    struct Got {
        std::string etag;
        std::string body;
        std::string content_length;
    };
    Result<std::string> download(const https::Url& url, const std::optional<https::Url>& proxy,
                                 const std::string& id, const std::string& known);
    Result<std::unique_ptr<https::Response>> send(https::Method m, const https::Url& url,
                                                  const std::optional<https::Url>& proxy);
    Result<Head> HeadRequest(const https::Url& url, const std::optional<https::Url>& proxy);
    Result<Got> GetRequest(const https::Url& url, const std::optional<https::Url>& proxy);
    std::string path(const std::string& name) const { return config_.workdir + "/" + name; }

    Config config_;
    logger::Logger& log_;
};

} // namespace bwc::vistrel
