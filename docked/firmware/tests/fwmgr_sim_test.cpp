// The firmware manager client against the simulated platform's firmware manager on a private bus:
// the image travels through the descriptor and is checked there against the digest it was told.
#include "docked/firmware/fwmgr.h"
#include "docked/https/tests/http_server.h"
#include "sim/platform/control/control.h"

#include <gtest/gtest.h>

using namespace bwc;

namespace {

std::string image_bytes(size_t n)
{
    std::string s(n, '\0');
    // The product alone would repeat every 256 bytes; the added `i / 977` shifts the pattern from
    // time to time. Byte 1 is 131, and byte 977 is 244 where the product alone gives 243. Blocks
    // that are lost or swapped on the way are therefore likely to change the digest.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

std::string sha256_hex(const std::string& data)
{
    GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(c, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
    // The returned text belongs to the checksum object, so it is copied into `out` before the
    // object is freed.
    std::string out = g_checksum_get_string(c);
    g_checksum_free(c);
    return out;
}

testhttp::Server::Handler serve(std::string body, size_t announced = 0)
{
    // The handler owns its copy of the body and does not depend on the caller's string. An
    // `announced` of 0 stands for the body's real size.
    return [body = std::move(body), announced](const testhttp::Request&, const testhttp::Server::Write& write,
                                               const std::atomic<bool>&) {
        write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced ? announced : body.size()) +
              "\r\n\r\n");
        write(body);
    };
}

// Builds a private bus, a connection to it and a simulator process, in that order because each
// needs the one before. `TearDown` takes them apart in reverse.
struct FwSim : ::testing::Test {
    GTestDBus* bus = nullptr;
    GObjectPtr<GDBusConnection> conn;
    std::optional<sim::Process> proc;

    void SetUp() override
    {
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        // Opens a connection of its own to the private bus. The message bus flag makes GLib
        // register with the bus by its Hello call, without which the bus would not route calls. No
        // error object is asked for, so a failure shows as a null connection.
        conn.reset(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        ASSERT_TRUE(conn);
        // The child is pointed to the private bus by its environment, so it does not touch the
        // machine's system bus.
        auto p = sim::Process::start(conn.get(), {}, SIM_PLATFORM_PATH,
                                     {std::string("DBUS_SYSTEM_BUS_ADDRESS=") + g_test_dbus_get_bus_address(bus)});
        ASSERT_TRUE(p) << p.error().message();
        proc.emplace(std::move(*p));
    }
    void TearDown() override
    {
        // GoogleTest runs `TearDown` even if an assertion stopped `SetUp`, so the process may
        // never have been started. If it was, it must also exit with 0.
        if (proc) {
            EXPECT_EQ(proc->stop(), 0);
        }
        conn.reset();
        g_test_dbus_down(bus);
        g_object_unref(bus);
    }
    Variant control(const char* method, GVariant* params)
    {
        auto r = dbus::call(conn.get(), "com.norv.sim.Platform1", "/com/norv/sim/Platform1", "com.norv.sim.Platform1",
                            method, params, nullptr, 5000);
        // A failed call marks the test as failed but lets it go on; the empty result becomes "" in
        // `value`.
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : Variant();
    }
    std::string value(const char* key)
    {
        auto v = control("GetValue", g_variant_new("(s)", key));
        // The reply is a tuple holding a variant: child 0 is the variant, and its own child 0 is
        // the value. The printed form includes the type where needed, as in "uint32 1".
        return v ? Variant(g_variant_get_child_value(v.child(0).get(), 0)).print() : "";
    }
};

} // namespace

TEST_F(FwSim, ImageThroughTheDescriptorIsCheckedByTheManager)
{
    fwmgr::FwManager mgr(std::make_shared<fwmgr::DBusFwBus>(conn.get()));
    auto v = mgr.Version();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "1.0.0");

    const std::string img = image_bytes(8 * 1000 * 1000);
    // Digest and size must be set before the upgrade, since the simulator compares the received
    // image with them. They stay in force for the refused images below.
    control("SetValue", g_variant_new("(sv)", "fwmgr.ExpectedSha256", g_variant_new_string(sha256_hex(img).c_str())));
    control("SetValue", g_variant_new("(sv)", "fwmgr.ExpectedSize", g_variant_new_uint64(img.size())));
    {
        testhttp::Server server(serve(img));
        auto st = mgr.UpgradeOverHTTP("http://127.0.0.1:" + std::to_string(server.port()) + "/fw.img", "2.0", "None",
                                      std::nullopt);
        ASSERT_TRUE(st) << st.error().message();
    }
    EXPECT_EQ(value("fwmgr.LastBytes"), "uint64 8000000");
    EXPECT_EQ(value("fwmgr.LastMode"), "'None'");
    EXPECT_EQ(value("fwmgr.Installed"), "uint32 1");

    struct Case {
        const char* name;
        std::string body;
        size_t announced;
        const char* refusal;
    };
    std::string other = img;
    // Flips a single bit and keeps the length, so only the digest can reveal the change.
    other[12345] ^= 1;
    // The second body is 4,000,000 bytes under a header that promises 8,000,000, so the manager
    // sees the stream end at half the size.
    const Case cases[] = {
        {"unexpected image", other, 0, "image digest does not match"},
        {"truncated image", img.substr(0, img.size() / 2), img.size(), "image of 4000000 bytes, expected 8000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhttp::Server server(serve(c.body, c.announced));
        auto st = mgr.UpgradeOverHTTP("http://127.0.0.1:" + std::to_string(server.port()) + "/fw.img", "2.0", "None",
                                      std::nullopt);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << st.error().message();
    }
    // Three upgrades were tried, one good and two refused; the refused ones count as upgrades but
    // not as installed.
    EXPECT_EQ(value("fwmgr.Installed"), "uint32 1");
    EXPECT_EQ(value("fwmgr.Upgrades"), "uint32 3");

    ASSERT_TRUE(mgr.Commit());
    ASSERT_TRUE(mgr.Rollback());
    ASSERT_TRUE(mgr.FactoryDefault());
    EXPECT_EQ(value("fwmgr.Commits"), "uint32 1");
    EXPECT_EQ(value("fwmgr.Rollbacks"), "uint32 1");
    // `FactoryDefault` was called without an argument, so this is the mode the client sends by
    // default.
    EXPECT_EQ(value("fwmgr.LastFactoryMode"), "'Hard'");
}
