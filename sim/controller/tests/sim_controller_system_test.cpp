// The installed simulator on its default ports inside the sandbox, reached the way the camera
// reaches the controller: endpoints from the environment, certificates from /etc/bwc/certs.
#include "docked/common/websocket/websocket.h"
#include "sim/controller/control_client.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace asio = boost::asio;
namespace wsk = bwc::websocket;
using namespace std::chrono_literals;

// Puts the simulator's camera credentials in place, dials the three paths, then checks the same
// links from both ends: the protocol on the client objects, and the simulator's events and command
// answers.
TEST(SimController, ServesTheThreePathsOnItsDefaultPorts)
{
    std::filesystem::create_directories("/tmp/simctl");
    auto sim = bwc::simctl::SimController::start_installed("/tmp/simctl");
    ASSERT_TRUE(sim) << sim.error().message();
    std::filesystem::create_directories("/etc/bwc/certs");
    // This must come before GetTLSConfig. Overwriting lets a rerun in the same sandbox replace the
    // files of the previous run, where copy_file would otherwise report an error.
    for (const char* f : {"root-ca.pem", "client-cert.pem", "private-key.pem", "cert-generation"})
        std::filesystem::copy_file((*sim)->pki_dir() + "/camera/" + f, std::string("/etc/bwc/certs/") + f,
                                   std::filesystem::copy_options::overwrite_existing);
    // Set before getConfig, so that the configuration checked below can take its endpoints from
    // here.
    setenv(wsk::kInsecureEndpointEnv, "127.0.0.1:8600", 1);
    setenv(wsk::kSecureEndpointEnv, "127.0.0.1:8610", 1);
    auto cfg = wsk::getConfig();
    ASSERT_TRUE(cfg.Validate());
    auto tls = wsk::GetTLSConfig();
    ASSERT_TRUE(tls) << tls.error().message();

    asio::io_context io;
    std::vector<std::shared_ptr<wsk::Client>> links;
    std::vector<std::string> errors;
    // The dials are awaited one after another, so the connections open in this order and links[0]
    // to links[2] correspond to ids 1 to 3.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        wsk::DialOptions v1_only;
        v1_only.subprotocols = {bwc::bwcprotocol::kSubprotocolV1};
        struct Dial {
            std::string url;
            std::optional<wsk::TLSConfig> tls;
            wsk::DialOptions opt;
        } dials[] = {
            {wsk::url("wss", cfg.ScuSecureEndpoint, "/docked"), *tls, {}},
            {wsk::url("ws", cfg.ScuInsecureEndpoint, "/rescue"), std::nullopt, {}},
            {wsk::url("ws", cfg.ScuInsecureEndpoint, "/waiting"), std::nullopt, v1_only},
        };
        for (auto& d : dials) {
            auto c = co_await wsk::NewClient(d.url, d.tls, d.opt);
            if (c) links.push_back(*c);
            else errors.push_back(c.error().message());
        }
    }, asio::detached);
    // Bounds the dialling: a handshake that hangs leaves errors empty, and the size check on links
    // then fails the test.
    io.run_for(10s);
    ASSERT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(links.size(), 3u);
    EXPECT_TRUE(links[0]->ProtocolV2());
    EXPECT_TRUE(links[1]->ProtocolV2());
    EXPECT_TRUE(links[2]->ProtocolV1());
    for (const char* want : {"open 1 secure /docked bwc2.dockwire sni=scu-gen-1 host=scu-gen-1",
                             "open 2 insecure /rescue bwc2.dockwire sni=- host=127.0.0.1:8600",
                             "open 3 insecure /waiting bwc1.dockwire sni=- host=127.0.0.1:8600"}) {
        // The same prefix is awaited each time, so the test relies on successive calls yielding
        // successive events.
        auto e = (*sim)->wait_event("open ");
        ASSERT_TRUE(e) << e.error().message();
        EXPECT_EQ(*e, want);
    }
    auto list = (*sim)->command("list");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "1 2 3");
    // The secure link names its camera by the client certificate (CN = the serial of the PKI);
    // the insecure ones have none.
    for (auto [id, want] : {std::pair{"1", "ACC0000001"}, {"2", "-"}, {"3", "-"}}) {
        auto peer = (*sim)->command(std::string("peer ") + id);
        ASSERT_TRUE(peer) << peer.error().message();
        EXPECT_EQ(*peer, want) << id;
    }
    EXPECT_FALSE((*sim)->command("peer 9")) << "no such connection";
    for (auto& l : links) l->Close();
    // The context counts as stopped once its work has run out; without restart the next run would
    // return at once and the closes would get no time to proceed.
    io.restart();
    io.run_for(200ms);
}

} // namespace
