#include "docked/dispatcher/adapters.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "docked/dispatcher/tests/drive.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace bwc::dispatcher {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A dispatcher whose file stores are the real ones in a scratch directory; the modules it must not
// reach are left out, so touching one would crash the test.
struct StoreFixture : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("dispatch-" + std::to_string(getpid()));
    asio::io_context io;
    asio::thread_pool pool{1};
    category::CategoryReader categories;
    feature::FeatureReader features;
    ldx::LDXConfigMgr ldx{ldx::Paths{(dir / "cfg.json").string(), (dir / "status.json").string(),
                                     (dir / "access.env").string(), "root"}};
    std::unique_ptr<FileStores> stores;
    logger::Logger log{"main:", logger::Debug, 2};

    struct NullLink : Link {
        int writes = 0;
        bool closed = false;
        asio::awaitable<Status> Write(const proto::Frame&) override
        {
            ++writes;
            co_return Status{};
        }
        void Close() override { closed = true; }
        bool ProtocolV1() const override { return true; }
    } link;
    struct CountingReporter : Reporter {
        int sent = 0;
        asio::awaitable<Status> sendStatus(Link&) override
        {
            ++sent;
            co_return Status{};
        }
    } reporter;
    struct RecordingHolster : Holster {
        std::vector<std::string> users;
        asio::awaitable<Status> SetUserHolster(const std::optional<proto::User>& u) override
        {
            users.push_back(u ? u->Id : "<null>");
            co_return Status{};
        }
        asio::awaitable<proto::StringMap> GetStatus() override { co_return proto::StringMap{}; }
        asio::awaitable<Status> ConfirmStatusReceived() override { co_return Status{}; }
    } holster;

    void SetUp() override
    {
        fs::create_directories(dir);
        categories.FilePath = (dir / "categories.json").string();
        features.FilePath = (dir / "features.json").string();
        FileStorePaths paths;
        paths.user = (dir / "user.id").string();
        paths.encryption = {(dir / "key.json").string(), (dir / "key.json.hash").string()};
        paths.policy = {(dir / "applied_policy").string(), (dir / "containerformat").string()};
        stores = std::make_unique<FileStores>(pool.get_executor(), categories, features, ldx,
                                              [](const std::map<std::string, std::string>&) { return Status{}; }, paths);
    }
    void TearDown() override
    {
        pool.join();
        fs::remove_all(dir);
    }

    void dispatch(const proto::Message& msg)
    {
        Modules m;
        m.files = stores.get();
        m.companion = stores.get();
        m.holster = &holster;
        m.reporter = &reporter;
        m.secure_endpoint = "10.0.0.1:8610";
        testing::drive(io, m, link, log, msg);
    }
};

proto::User user(const std::string& id)
{
    proto::User u;
    u.Id = id;
    u.ShownId = "shown-" + id;
    return u;
}

TEST_F(StoreFixture, AssignUserReplacesStoredUserAndClearsCompanionConfigOnlyOnChange)
{
    dispatch(proto::LDXConfig{proto::Bytes(std::vector<uint8_t>{'{', '}'})});
    ASSERT_TRUE(fs::exists(dir / "cfg.json"));

    dispatch(proto::AssignUser{user("u1")});
    EXPECT_EQ(stores->StoredUserId(), "u1");
    EXPECT_FALSE(fs::exists(dir / "cfg.json"));  // no user was stored before

    dispatch(proto::LDXConfig{proto::Bytes(std::vector<uint8_t>{'{', '}'})});
    dispatch(proto::AssignUser{user("u1")});
    EXPECT_TRUE(fs::exists(dir / "cfg.json"));  // same user: configuration kept

    dispatch(proto::AssignUser{std::nullopt});
    EXPECT_FALSE(fs::exists(dir / "cfg.json"));
    EXPECT_EQ(stores->StoredUserId(), "");
    EXPECT_EQ(holster.users, (std::vector<std::string>{"u1", "u1", "<null>"}));
    EXPECT_EQ(reporter.sent, 5);
    EXPECT_FALSE(link.closed);
}

TEST_F(StoreFixture, FilesAndCompanionStatusReachTheirStores)
{
    dispatch(proto::TransferCategories{std::vector<proto::Category>{{"Traffic", "3"}}, std::nullopt});
    EXPECT_NE(slurp(dir / "categories.json").find("Traffic"), std::string::npos);
    dispatch(proto::Features{std::vector<std::string>{"GPS"}, std::nullopt});
    EXPECT_NE(slurp(dir / "features.json").find("GPS"), std::string::npos);
    dispatch(proto::TransferEncryptionKey{proto::Bytes(std::vector<uint8_t>{'h'}),
                                          proto::Bytes(std::vector<uint8_t>{'k'})});
    EXPECT_EQ(slurp(dir / "key.json"), "k");

    // No status file: an LDXStatus with null content, the link stays up.
    dispatch(proto::RequestLDXStatus{});
    EXPECT_EQ(link.writes, 1);
    EXPECT_FALSE(link.closed);
    {
        std::ofstream(dir / "status.json") << "{\"s\":1}";
    }
    auto read = [&]() -> Result<proto::Bytes> {
        Result<proto::Bytes> out = fail("not run");
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await stores->ReadStatus(); }, asio::detached);
        io.restart();
        io.run();
        return out;
    };
    auto r = read();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), "{\"s\":1}");
    dispatch(proto::ResetLDXStatus{});
    EXPECT_FALSE(fs::exists(dir / "status.json"));
}

struct NoPairing : bwc::dbusclient::PairingState {
    Result<bwc::dbusclient::State> GetState() override { return bwc::dbusclient::State{}; }
    Status SetState(const bwc::dbusclient::State&) override { return {}; }
};

// A holster status request answers with the daemon's status file as fields, and with no fields
// (but still an answer) when the file is missing.
TEST_F(StoreFixture, HolsterStatusFieldsComeFromTheStatusFile)
{
    auto status_path = (dir / "holster_status.conf").string();
    holster::Service service(holster::conf_store(0, (dir / "holster.conf").string()), holster::status_store(status_path),
                             std::make_shared<NoPairing>());
    HolsterAdapter adapter(pool.get_executor(), service);
    auto fields = [&] {
        proto::StringMap out{{"not", "run"}};
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await adapter.GetStatus(); }, asio::detached);
        io.restart();
        io.run();
        return out;
    };
    EXPECT_EQ(fields(), proto::StringMap{});
    {
        std::ofstream(status_path) << "[battery]\nlevel = 80\n";
    }
    holster::Service fresh(holster::conf_store(0, (dir / "holster.conf").string()), holster::status_store(status_path),
                           std::make_shared<NoPairing>());
    HolsterAdapter adapter2(pool.get_executor(), fresh);
    proto::StringMap got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await adapter2.GetStatus(); }, asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(got, (proto::StringMap{{"battery/level", "80"}}));
}

} // namespace
} // namespace bwc::dispatcher
