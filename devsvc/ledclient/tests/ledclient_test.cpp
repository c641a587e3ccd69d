/*
 * Checks how the client reports failures when no controller answers. Each test gets a private bus
 * and a client whose log lines are collected, so a call that is sent fails with ServiceUnknown,
 * while one refused locally fails with the client's own text.
 */
#include "devsvc/ledclient/ledclient.h"

#include <gtest/gtest.h>

namespace {

using bwc::led::Client;

// A private bus on which no LED controller runs.
class LedClientNoController : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // The flags make this end a client of a message bus, including the Hello exchange; the
        // connection is private, not the process's shared one.
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        client_.emplace(bwc::GObjectPtr<GDBusConnection>(c),
                        [this](const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override
    {
        // The client goes first so that its connection is released before the bus stops.
        client_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    GTestDBus* bus_ = nullptr;
    std::optional<Client> client_;
    std::vector<std::string> lines_;
};

TEST_F(LedClientNoController, FailureIsLoggedOnceWithTheCallersText)
{
    auto r = client_->replace_state({"LED_STATE_BWC_GPS_FIX"}, {"LED_STATE_BWC_GPS_NO_FIX"},
                                    "update LED controller");
    ASSERT_FALSE(r);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("update LED controller: ", 0), 0u) << lines_[0];
    // The returned error carries the same text as the logged line.
    EXPECT_EQ(r.error().message(), lines_[0]);
    EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), "org.freedesktop.DBus.Error.ServiceUnknown");

    // Without a text of the caller's the line still names the method.
    ASSERT_FALSE(client_->set_state("LED_STATE_BOOTED"));
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_NE(lines_[1].find("SetState"), std::string::npos) << lines_[1];
}

TEST_F(LedClientNoController, LevelsAbove255AreRefusedBeforeCalling)
{
    for (auto call : {&Client::set_global_brightness, &Client::pulse_global_brightness}) {
        lines_.clear();
        // Default arguments do not apply through a member pointer, so the timeout is passed
        // explicitly. 256 is the lowest refused level.
        auto r = ((*client_).*call)(256, "brightness", bwc::led::kDefaultTimeoutMs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "brightness: brightness 256 is above 255");
        EXPECT_EQ(lines_.size(), 1u);
    }
    // 255 is sent (and fails here only because no controller runs).
    auto r = client_->set_global_brightness(255, "brightness");
    EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), "org.freedesktop.DBus.Error.ServiceUnknown");
}

} // namespace
