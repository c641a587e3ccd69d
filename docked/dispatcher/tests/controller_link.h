// Real links for the adapter tests: sim-controller, started once for the test program on loopback
// with free ports and a fresh PKI, and WebSocket clients dialled to its secure endpoint with the
// camera's certificates. What the simulator receives comes back as its "recv" events.
#pragma once

#include "docked/common/websocket/websocket.h"
#include "docked/dispatcher/tests/drive.h"
#include "sim/controller/control_client.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace bwc::dispatcher::testing {

// The simulator of this test program; null (with the reason in `why`) when it did not start.
inline simctl::SimController* controller(std::string* why = nullptr)
{
    struct Holder {
        std::string dir, error;
        std::unique_ptr<simctl::SimController> sim;
        Holder()
        {
            char tmpl[] = "/tmp/dispatch-sim-XXXXXX";
            if (!mkdtemp(tmpl)) {
                error = "mkdtemp failed";
                return;
            }
            dir = tmpl;
            std::string program = access(simctl::SimController::kInstalledPath, X_OK) == 0
                                      ? simctl::SimController::kInstalledPath
                                      : BWC_SIM_CONTROLLER_PATH;
            auto s = simctl::SimController::start(dir, "scu-gen-1", program);
            if (s) sim = std::move(*s);
            else error = s.error().message();
        }
        ~Holder()
        {
            sim.reset();
            if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
        }
    };
    static Holder h;
    if (why) *why = h.error;
    return h.sim.get();
}

inline std::string hex(std::span<const uint8_t> s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::vector<uint8_t> unhex(const std::string& h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

struct Dialled {
    std::shared_ptr<websocket::Client> client;
    std::string id;  // the simulator's connection id
};

// Shared with the task, so a dial that never ends does not outlive what it writes to.
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out)
{
    out->emplace(co_await std::move(a));
}

// A client on `io` to "/docked", the simulator answering the subprotocol `choice` ("first", "v1").
inline Result<Dialled> dial(boost::asio::io_context& io, const std::string& choice = "first")
{
    std::string why;
    auto* sim = controller(&why);
    if (!sim) return fail("sim-controller did not start: " + why);
    if (auto r = sim->command("subprotocol " + choice); !r) return fail(r.error());
    sim->clear_events();
    std::string c = sim->pki_dir() + "/camera/";
    auto tls = websocket::GetTLSConfig({c + "root-ca.pem", c + "client-cert.pem", c + "private-key.pem",
                                        c + "cert-generation"});
    if (!tls) return fail(tls.error());
    auto dialled = std::make_shared<std::optional<Result<std::shared_ptr<websocket::Client>>>>();
    boost::asio::co_spawn(io,
                          store_result(websocket::NewClient(websocket::url("wss", sim->secure_endpoint(), "/docked"),
                                                            *tls),
                                       dialled),
                          boost::asio::detached);
    io.restart();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*dialled && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(20));
    if (!*dialled) return fail("dial did not finish");
    if (!**dialled) return fail((*dialled)->error());
    auto open = sim->wait_event("open ");
    if (!open) return fail(open.error());
    return Dialled{***dialled, open->substr(5, open->find(' ', 5) - 5)};
}

// The next message the simulator received on connection `id`.
inline Result<proto::Frame> received(const std::string& id)
{
    auto e = controller()->wait_event("recv " + id + " ");
    if (!e) return fail(e.error());
    return unhex(e->substr(6 + id.size()));
}

} // namespace bwc::dispatcher::testing
