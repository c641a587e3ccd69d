/*
 * Checks the resolution lookup against the built-in modes and against a mode file written for the
 * test. The mode path and the loaded table belong to the process, so each test sets its path
 * before init and pairs a successful init with a free.
 */
#include "kelvane.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct Mode {
    int mode, source, rc, width, height;
};

// The sizes in a row are compared only when rc is 0; rows expecting -1 just fill them with zeros.
void expect_modes(std::initializer_list<Mode> cases)
{
    for (const Mode& c : cases) {
        int w = -1, h = -1;
        EXPECT_EQ(get_max_resolution_non_hidden_r(&w, &h, c.mode, c.source), c.rc) << c.mode;
        if (c.rc == 0) {
            EXPECT_EQ(w, c.width) << c.mode;
            EXPECT_EQ(h, c.height) << c.mode;
        }
    }
}

TEST(Kelvane, DefaultModesNeedInitAndSourceZero)
{
    // A path that does not exist selects the defaults, whatever the machine has under /etc.
    libs_kelvane_set_mode_file("/nonexistent/capture-modes.conf");
    int w = 0, h = 0;
    EXPECT_EQ(get_max_resolution_non_hidden_r(&w, &h, 1, 0), -1);  // not initialised
    ASSERT_EQ(libs_kelvane_init(), 0);
    expect_modes({{1, 0, 0, 1920, 1080}, {2, 0, 0, 1280, 720}, {3, 0, -1, 0, 0}, {1, 1, -1, 0, 0}});
    libs_kelvane_free();
    EXPECT_EQ(get_max_resolution_non_hidden_r(&w, &h, 1, 0), -1);
}

TEST(Kelvane, ModeFileReplacesTheDefaultsAndAMalformedOneFailsInit)
{
    char dir[] = "/tmp/kelvane-XXXXXX";
    ASSERT_TRUE(g_mkdtemp(dir));
    std::string path = std::string(dir) + "/modes.conf";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "[mode1]\nwidth=3840\nheight=2160\n", -1, nullptr));
    libs_kelvane_set_mode_file(path.c_str());
    ASSERT_EQ(libs_kelvane_init(), 0);
    // Mode 2 is gone because a file replaces the defaults rather than adding to them.
    expect_modes({{1, 0, 0, 3840, 2160}, {2, 0, -1, 0, 0}});
    libs_kelvane_free();

    ASSERT_TRUE(g_file_set_contents(path.c_str(), "not a key file", -1, nullptr));
    EXPECT_EQ(libs_kelvane_init(), -1);
    libs_kelvane_set_mode_file(nullptr);
    g_unlink(path.c_str());
    g_rmdir(dir);
}

} // namespace
