// The activation program: announces the camera in the controller's waiting room and handles the
// controller's claim or firmware order (see README.md).
#pragma once

#include "activation/certificate/certificate.h"
#include "activation/formatter/formatter.h"
#include "activation/websocket/link.h"
#include "base/error.h"
#include "docked/common/logger/logger.h"
#include "docked/common/task/task.h"
#include "docked/common/websocket/websocket.h"
#include "docked/protocol/bwcprotocol.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gio/gio.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace bwc::pomrell {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The waits after a lost link, in turn, for the life of the process.
inline constexpr std::array<std::chrono::seconds, 3> kBackoff{7s, 39s, 128s};
inline constexpr std::chrono::seconds kDialRetry{5};

// Exit statuses.
inline constexpr int kExitActivated = 0;
inline constexpr int kExitConfig = 1;
inline constexpr int kExitFatal = 2;

struct DeviceInfo {
    std::string Serial, HwId, Model, FirmwareVersion;
};

// GetAll of the device-information service, with the fallback identity "4F6" / "K310".
DeviceInfo deviceInfo(GDBusConnection* bus, logger::Logger& log);

// The secure-link test of a claim's credentials: "failed to connect" or success. Sets
// `fatal_generation` when the generation file cannot be read.
asio::awaitable<Status> testCertificates(const std::string& secure_endpoint, const certificate::Paths& paths,
                                         logger::Logger& log, bool* fatal_generation);

class App {
public:
    App(asio::io_context& io, GDBusConnection* bus, websocket::Config cfg, bwcprotocol::Frame announcement);
    ~App();

    // The waiting-room loop; returns the exit status.
    int run();

private:
    asio::awaitable<void> loop();
    struct Received {
        std::shared_ptr<activation::websocket::Client> link;
        std::vector<uint8_t> bytes;
    };
    // Takes ownership of `job` (a plain pointer: g++ 12 mishandles non-trivial coroutine parameters).
    asio::awaitable<void> handle(Received* job);
    asio::awaitable<Status> activate(const bwcprotocol::ClaimDeviceMsg& claim);
    asio::awaitable<Status> setTime(int64_t seconds, const std::string& zone);
    void stop(int status, const std::string& why);

    template <class F>
    auto offload(F f) { return task::offload(pool_.get_executor(), std::move(f)); }

    asio::io_context& io_;
    asio::thread_pool pool_{2};
    GDBusConnection* bus_;
    websocket::Config cfg_;
    std::string insecure_host_;
    bwcprotocol::Frame announcement_;
    certificate::Paths paths_;
    formatter::Options format_;
    logger::Logger log_{"main:"};

    task::AsyncMutex handler_lock_;
    bool activated_ = false;
    bool upgrade_ = false;
    unsigned backoff_ = 0;
    std::optional<int> exit_;
};

} // namespace bwc::pomrell
