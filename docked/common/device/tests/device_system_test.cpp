// GetInfo against the platform simulator on the sandbox's system bus.
#include "docked/common/device/device.h"

#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

namespace {

// Goes through the overload without arguments, so the simulator must be up before the first
// GetInfo. The four values differ, which exposes any mix-up between keys and fields.
TEST(DeviceInfoOnPlatform, ReadsIdentityAndToleratesAMissingKey)
{
    auto sim = bwc::sim::start_sim();
    ASSERT_TRUE(sim) << sim.error().message();
    auto& ctl = sim->control;
    ASSERT_TRUE(ctl.set_value("deviceinfo.SerialNumber", g_variant_new_string("ACC7654321")));
    ASSERT_TRUE(ctl.set_value("deviceinfo.HardwareID", g_variant_new_string("hw-42")));
    ASSERT_TRUE(ctl.set_value("deviceinfo.ProdNbr", g_variant_new_string("BC-40")));
    ASSERT_TRUE(ctl.set_value("deviceinfo.Version", g_variant_new_string("11.2.3")));

    auto info = bwc::device::GetInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Serial, "ACC7654321");
    EXPECT_EQ(info->HwId, "hw-42");
    EXPECT_EQ(info->Model, "BC-40");
    EXPECT_EQ(info->FirmwareVersion, "11.2.3");

    // ProdNbr feeds Model: its loss must empty that field alone and leave the call successful.
    ASSERT_TRUE(ctl.remove_value("deviceinfo.ProdNbr"));
    auto partial = bwc::device::GetInfo();
    ASSERT_TRUE(partial) << partial.error().message();
    EXPECT_EQ(partial->Model, "");
    EXPECT_EQ(partial->Serial, "ACC7654321");

    // Unlike a missing key, an error reply to GetAll must fail the whole call, not give an Info
    // with empty texts.
    ASSERT_TRUE(ctl.inject_error(bwc::device::kInterface, "GetAll", "org.freedesktop.DBus.Error.Failed",
                                 "scripted", 1));
    EXPECT_FALSE(bwc::device::GetInfo());
}

} // namespace
