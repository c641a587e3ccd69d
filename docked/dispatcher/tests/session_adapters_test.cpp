#include "docked/dispatcher/session_adapters.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "docked/dispatcher/tests/drive.h"

#include <filesystem>

namespace bwc::dispatcher {
namespace {

namespace fs = std::filesystem;

struct WrittenLink : Link {
    std::vector<proto::Message> written;
    bool closed = false;
    asio::awaitable<Status> Write(const proto::Frame& frame) override
    {
        auto m = proto::WsDecodeMsg(frame);
        if (m) written.push_back(*m);
        co_return Status{};
    }
    void Close() override { closed = true; }
    bool ProtocolV1() const override { return false; }
};

struct RecordingLights : lightctl::Lights {
    std::vector<std::string> calls;
    bool fail_next = false;
    Status ReplaceLight(const std::vector<std::string>& set, const std::vector<std::string>& cancel) override
    {
        std::string s;
        for (auto& x : set) s += "+" + x + " ";
        for (auto& x : cancel) s += "-" + x + " ";
        calls.push_back(s);
        if (fail_next) return fail("controller gone");
        return {};
    }
    Status SetLight(const std::string&) override { return {}; }
    Status ResetLight(const std::string&) override { return {}; }
};

struct SessionAdapters : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("dispatch-session-" + std::to_string(getpid()));
    asio::io_context io;
    asio::thread_pool pool{1};
    logger::Logger log{"main:", logger::Debug, 2};
    WrittenLink link;

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override
    {
        pool.join();
        fs::remove_all(dir);
    }

    void dispatch(const Modules& m, const proto::Message& msg) { testing::drive(io, m, link, log, msg); }
};

// A CSR request is answered with a request made by the real roller for a new key.
TEST_F(SessionAdapters, RequestCSRAnswersWithTheRollersRequest)
{
    certificate::CertRoller roller("SN123", std::make_shared<certificate::Fs>(), dir.string());
    certificate::rescueSigner signer(std::make_shared<certificate::Fs>(), dir.string());
    CertificatesAdapter certs(pool.get_executor(), roller, signer,
                              [](const websocket::TLSConfig&) -> asio::awaitable<Status> { co_return Status{}; });
    Modules m;
    m.certificates = &certs;
    dispatch(m, proto::RequestCSR{});
    ASSERT_EQ(link.written.size(), 1u);
    auto& csr = std::get<proto::CSR>(link.written[0]);
    ASSERT_TRUE(csr.Csr.has_value());
    EXPECT_NE(std::string(csr.Csr->begin(), csr.Csr->end()).find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
    EXPECT_FALSE(link.closed);
}

// A rejected offload makes one LED change; its failure does not close the link or send a report.
TEST_F(SessionAdapters, RejectedOffloadChangesTheLedsOnce)
{
    RecordingLights lights;
    lights.fail_next = true;
    LedsAdapter leds(pool.get_executor(), lights);
    struct Locked : SoftLock {
        asio::awaitable<void> SetReadyForUse(bool, bool) override { co_return; }
        asio::awaitable<void> ConnectedToScu(const std::string&) override { co_return; }
        std::string ScuOffloadLock() override { return "scu1"; }
        asio::awaitable<Status> SetScuLock(const std::string&) override { co_return Status{}; }
        asio::awaitable<Status> SetOffloadScu(const std::string&) override { co_return Status{}; }
    } lock;
    Modules m;
    m.leds = &leds;
    m.softlock = &lock;
    dispatch(m, proto::RequestManifests{"scu2"});
    EXPECT_EQ(lights.calls, (std::vector<std::string>{"+LED_STATE_BWC_DKSTATE_FILE_TRANSFER_ERROR "
                                                      "-LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE "
                                                      "-LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS "}));
    EXPECT_TRUE(link.written.empty());
    EXPECT_FALSE(link.closed);
}

} // namespace
} // namespace bwc::dispatcher
