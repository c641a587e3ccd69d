/*
 * Tests GetInfo over a private message bus, away from the system's own. The fixture holds the
 * client connection, while serve() runs the service on a second thread with its own connection and
 * main loop, because the client's call blocks the test thread. A test calls serve() with the reply
 * it wants and then GetInfo; TearDown stops the thread before the bus goes down.
 */
#include "docked/common/device/device.h"

#include "base/dbus.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

// The declared output type is a parameter so that a test can offer a reply of the wrong shape.
std::string xml(const std::string& out_type)
{
    return "<node><interface name=\"com.norv.BasicDeviceInfo1\"><method name=\"GetAll\"><arg type=\"" +
           out_type + "\" direction=\"out\"/></method></interface></node>";
}

// A private bus with a stand-in device-information service whose reply the test chooses.
class DeviceInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
        client_ = connect();
        ASSERT_TRUE(client_);
    }
    void TearDown() override
    {
        // Service thread and client give up their connections while the daemon is still running.
        stop();
        client_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    bwc::GObjectPtr<GDBusConnection> connect()
    {
        return bwc::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }
    // Serves GetAll with `reply` (a GVariant text) until stop().
    void serve(std::string reply, std::string out_type = "a{ss}")
    {
        thread_ = std::thread([this, reply, out_type] {
            ctx_ = g_main_context_new();
            // Makes ctx_ the default of this thread before the object is exported, so GDBus
            // delivers the method calls to the loop run below.
            g_main_context_push_thread_default(ctx_);
            loop_ = g_main_loop_new(ctx_, FALSE);
            auto conn = connect();
            auto obj = bwc::dbus::ExportedObject::create(conn.get(), bwc::device::kObject, xml(out_type).c_str(),
                                                         bwc::device::kInterface);
            ASSERT_TRUE(obj);
            (*obj)->on_method("GetAll", [reply](GDBusMethodInvocation* inv, GVariant*) {
                g_dbus_method_invocation_return_value(
                    inv, g_variant_parse(nullptr, reply.c_str(), nullptr, nullptr, nullptr));
            });
            // The name is requested only after object and handler are in place: a client that sees
            // the name can call at once.
            ASSERT_TRUE(bwc::dbus::request_name(conn.get(), bwc::device::kService));
            g_main_loop_run(loop_);
            obj->reset();
            g_main_context_pop_thread_default(ctx_);
            g_main_loop_unref(loop_);
            g_main_context_unref(ctx_);
        });
        // Returns once the name is visible, by which time the thread has already set ctx_ and
        // loop_ for stop().
        ASSERT_TRUE(bwc::dbus::wait_for_name(client_.get(), bwc::device::kService, 5000));
    }
    void stop()
    {
        // Makes a repeated call, or one without serve(), harmless.
        if (!thread_.joinable()) return;
        // Queued on the service's context, so the quit runs inside the loop; a direct quit
        // arriving just before g_main_loop_run would be lost.
        g_main_context_invoke(ctx_, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }

    GTestDBus* bus_ = nullptr;
    std::string address_;
    bwc::GObjectPtr<GDBusConnection> client_;
    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

TEST_F(DeviceInfo, ReadsTheFourKeys)
{
    // The text is a one-element tuple, hence the trailing comma: a method's return value must be a
    // tuple.
    serve(R"(({'SerialNumber': 'ACC1234', 'HardwareID': '0x7a1', 'ProdNbr': 'BC-40',
               'Version': '11.2.3', 'Other': 'ignored'},))");
    auto info = bwc::device::GetInfo(client_.get());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Serial, "ACC1234");
    EXPECT_EQ(info->HwId, "0x7a1");
    EXPECT_EQ(info->Model, "BC-40");
    EXPECT_EQ(info->FirmwareVersion, "11.2.3");
}

TEST_F(DeviceInfo, MissingKeyGivesEmptyText)
{
    serve(R"(({'SerialNumber': 'ACC1234', 'HardwareID': 'h', 'Version': 'v'},))");
    auto info = bwc::device::GetInfo(client_.get());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Model, "");
    EXPECT_EQ(info->Serial, "ACC1234");
}

TEST_F(DeviceInfo, WrongShapeOrNoServiceIsAnError)
{
    // Nothing owns the service name yet, so the call itself fails.
    auto none = bwc::device::GetInfo(client_.get());
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("failed to read device info"), std::string::npos);

    // An array of strings where GetInfo expects "(a{ss})".
    serve(R"((['SerialNumber'],))", "as");
    auto wrong = bwc::device::GetInfo(client_.get());
    ASSERT_FALSE(wrong);
}

} // namespace
