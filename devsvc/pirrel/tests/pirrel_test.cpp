/*
 * Runs the overlay text functions against a cache redirected to a temporary directory and reads
 * the stored parameter back to compare it. The fixture gives each test its own directory and
 * checks at the end that no descriptor stayed open. The tests cover creating and resetting the
 * group, the exact text for normal and extreme coordinates, and the error set when the cache
 * refuses a write.
 */
#include "pirrel.h"

#include "input_device.h"
#include "quortan.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Spelled out in full, so a change to the name the library builds makes these tests fail.
constexpr const char* kGroup = "DYNAMIC_TEXT_IS1";

class Pirrel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counted before the cache is touched, so whatever the test opens and leaves open shows up
        // as a difference in TearDown.
        fds_before_ = bwc::devmock::count_open_descriptors();
        char tmpl[] = "/tmp/pirrel-XXXXXX";
        ASSERT_NE(g_mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        quortan_set_dir((dir_ + "/cache").c_str());
    }
    void TearDown() override
    {
        // The cache is pointed away from the directory before the directory is removed and the
        // descriptors are counted again.
        quortan_set_dir(nullptr);
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
        EXPECT_EQ(bwc::devmock::count_open_descriptors(), fds_before_) << "descriptors leaked";
    }
    // The text in the cache, checked to be a string of its exact size.
    static std::string text()
    {
        char buf[256] = {};
        int type = 0;
        int n = quortan_get_param(kGroup, "DYNAMIC_TEXT", buf, sizeof buf, &type);
        // No expected text equals this marker, so a missing parameter fails the comparison in the
        // calling test.
        if (n < 0) return "<missing>";
        EXPECT_EQ(type, QUORTAN_TYPE_STRING);
        EXPECT_EQ(size_t(n), strlen(buf) + 1) << "size counts the closing zero";
        return buf;
    }
    std::string dir_;
    int fds_before_ = 0;
};

TEST_F(Pirrel, InitCreatesTheGroupOrResetsIt)
{
    ASSERT_TRUE(pirrel_init(nullptr));
    EXPECT_EQ(text(), std::string(16, ' '));
    EXPECT_EQ(quortan_group_size(kGroup), 128);

    // Existing group: nothing is created again (its size stays), the text is reset.
    ASSERT_TRUE(pirrel_gps_no_location(nullptr));
    // Replaces the group with one of 64 bytes that has no parameter. Init would create 128 bytes,
    // so finding 64 at the end proves that it kept the existing group.
    ASSERT_EQ(system(("rm -f '" + dir_ + "/cache/" + kGroup + "'").c_str()), 0);
    ASSERT_EQ(quortan_create_group(kGroup, 64, 0), 0);
    // A group without the parameter gets the parameter.
    ASSERT_TRUE(pirrel_init(nullptr));
    EXPECT_EQ(text(), std::string(16, ' '));
    // Puts a different text in place first, so the blank read afterwards must come from the second
    // init and not from an earlier write.
    ASSERT_TRUE(pirrel_gps_no_location(nullptr));
    ASSERT_TRUE(pirrel_init(nullptr));
    EXPECT_EQ(text(), std::string(16, ' '));
    EXPECT_EQ(quortan_group_size(kGroup), 64);
}

TEST_F(Pirrel, LocationTexts)
{
    ASSERT_TRUE(pirrel_init(nullptr));
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    // The first row shows the rounding to four decimals: 59.32931 becomes 59.3293 and 18.06858
    // becomes 18.0686. The sign of a negative zero is kept.
    struct Case {
        float lat, lon;
        const char* want;
    } cases[] = {
        {59.32931f, 18.06858f, "59.3293,18.0686"},
        {-33.86785f, 151.20732f, "-33.8679,151.2073"},
        {0.0f, -0.0f, "0.0000,-0.0000"},
        {-90.0f, -180.0f, "-90.0000,-180.0000"},
        {nan, inf, "nan,inf"},
        {-inf, nan, "-inf,nan"},
        // Out of every range: cut to the text buffer, never past it.
        {big, big, "3402823466385288598117041834845"},
        {-big, 1.0f, "-340282346638528859811704183484"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ASSERT_TRUE(pirrel_gps_set_location(nullptr, c.lat, c.lon));
        EXPECT_EQ(text(), c.want);
        // 31 characters plus the closing zero fill the 32-byte text buffer exactly.
        EXPECT_LE(text().size(), 31u);
    }

    // The decimal separator does not follow the locale.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        ASSERT_TRUE(pirrel_gps_set_location(nullptr, 1.5f, 2.25f));
        EXPECT_EQ(text(), "1.5000,2.2500");
        // The locale belongs to the whole process, so it is put back for the tests that follow.
        setlocale(LC_NUMERIC, "C");
    }

    ASSERT_TRUE(pirrel_gps_no_location(nullptr));
    EXPECT_EQ(text(), "No location data");
    ASSERT_TRUE(pirrel_gps_clear_location(nullptr));
    EXPECT_EQ(text(), std::string(16, ' '));
}

TEST_F(Pirrel, CacheFailuresAreReported)
{
    struct Case {
        const char* name;
        gboolean (*call)(GError**);
        const char* message;
    } cases[] = {
        {"set without init",
         [](GError** e) { return pirrel_gps_set_location(e, 1.0f, 2.0f); },
         "Failed to set param on 'DYNAMIC_TEXT_IS1': No such file or directory"},
        {"no location without init", pirrel_gps_no_location,
         "Failed to set param on 'DYNAMIC_TEXT_IS1': No such file or directory"},
        {"clear without init", pirrel_gps_clear_location,
         "Failed to set param on 'DYNAMIC_TEXT_IS1': No such file or directory"},
    };
    // Nothing has called pirrel_init in this test, so the group does not exist and each setter
    // fails with ENOENT instead of creating it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GError* err = nullptr;
        EXPECT_FALSE(c.call(&err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err->message, c.message);
        EXPECT_EQ(err->code, -1);
        EXPECT_EQ(err->domain, g_quark_from_string("lib-pirrel"));
        g_error_free(err);
    }

    // The group cannot be created: its name is taken by a directory.
    ASSERT_EQ(g_mkdir_with_parents((dir_ + "/cache/" + kGroup).c_str(), 0755), 0);
    GError* err = nullptr;
    // The expected message is that of the second write, not that of the group creation. Init
    // passes over EEXIST from the creation step, so a name that is taken by something unusable is
    // only noticed when the parameter is written.
    EXPECT_FALSE(pirrel_init(&err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message,
                 "Failed to create status-cache params in 'DYNAMIC_TEXT_IS1': Input/output error");
    g_error_free(err);
}

} // namespace
