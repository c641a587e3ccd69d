// The helmet LED's fixed sysfs files, laid out by umockdev's testbed: the modes reach the real
// paths, and an LED that is not there is reported.
#include "stoval.h"

#include <umockdev.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace bwc::stoval;

std::string get(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StovalSysfs, ModesWriteTheHelmetLedFiles)
{
    UMockdevTestbed* tb = umockdev_testbed_new();
    gchar* sys = umockdev_testbed_add_device(tb, "leds", "helmet_front:red", nullptr, "brightness",
                                             "0", "trigger", "none", nullptr, nullptr);
    ASSERT_NE(sys, nullptr);
    std::vector<std::string> logged;
    Log log = [&](int, const std::string& t) { logged.push_back(t); };
    LedFiles files;

    EXPECT_TRUE(set_led(files, "flash", log));
    EXPECT_TRUE(set_led(files, "on", log));
    EXPECT_EQ(get(files.brightness), "255");
    EXPECT_EQ(get(files.trigger), "onehz");
    EXPECT_TRUE(set_led(files, "off", log));
    EXPECT_EQ(get(files.brightness), "0");
    EXPECT_TRUE(logged.empty());

    umockdev_testbed_remove_device(tb, sys);
    EXPECT_FALSE(set_led(files, "on", log));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Failed to open file '/sys/class/leds/helmet_front:red/brightness': "
                         "No such file or directory");
    g_free(sys);
    g_object_unref(tb);
}

} // namespace
