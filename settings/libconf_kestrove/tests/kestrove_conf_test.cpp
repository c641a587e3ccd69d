/*
 * Tests the kestrove item table and its apply actions against files in a temporary directory. The
 * fixture points the capture mode file and the parameter store into that directory, so a test sets
 * up its case by writing a file there and then calls a check, a parser or an action. Row checks go
 * through the shared table helpers, while marker files, stored parameters and captured log or
 * stdout text show what the actions did. The paths are set through library calls rather than
 * passed to the code under test, which is why SetUp and TearDown change them around each test.
 */
#include "kestrove_conf_items.h"

#include "debug_log.h"
#include "item_table.h"
#include "kelvane.h"
#include "log_capture.h"
#include "steddle.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace settings_test;

// Gives each test its own directory; the tests read and write through dir_, so files left by one
// case cannot satisfy another.
class KestroveConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No test creates no-mode-file, so the resolution checks start from the two modes named
        // here whatever the host has; a test that wants other modes must write a file and set its
        // path.
        libs_kelvane_set_mode_file((dir_ / "no-mode-file").c_str());  // modes 1920x1080, 1280x720
        cli_setStorePath((dir_ / "parameters.conf").c_str());
        debug_set_mode(0);
    }
    void TearDown() override
    {
        // Runs before dir_ is destroyed with the fixture object, so the paths into the directory
        // are replaced while it still exists.
        libs_kelvane_set_mode_file(nullptr);
        cli_setStorePath(nullptr);
    }
    bool exists(const std::string& name) const { return g_file_test((dir_ / name).c_str(), G_FILE_TEST_EXISTS); }
    TempDir dir_;
};

TEST_F(KestroveConf, TableHoldsTheTwentyNineKeysInOrderWithValidDefaults)
{
    // The keys are compared as a sequence, so a row that is moved, added or dropped fails here as
    // well as a renamed one.
    EXPECT_EQ(keys_of(kestrove_conf_items),
              (std::vector<std::string>{
                  "recording_resolution", "front_led_mode", "ext_recording_param", "scrubbing_recording",
                  "boot_state_stealth", "boot_state_mute", "boot_state_recording",
                  "recording_activation_mode", "double_tap_interval", "pre_buffer_enabled",
                  "audio_capture_enabled", "audio_channels", "pre_buffer_audio", "pre_buffer_length",
                  "mute_allowed", "stealth_mode_allowed", "alert_type", "overlay_enabled", "overlay_text",
                  "overlay_position", "zipstream_enabled", "zipstream_strength", "capture_frequency",
                  "storage_monitor_interval", "compression_1080p", "compression_720p",
                  "main_camera_button_disabled", "overlay_shows_user_id", "overlay_shows_location"}));
    expect_defaults_valid(kestrove_conf_items);
    const std::map<std::string, qsto_apply_func> applies = {
        {"recording_resolution", change_capture_mode}, {"audio_capture_enabled", change_audio_enabled},
        {"capture_frequency", change_capture_frequency}};
    // Walks to the row with the null key. A key absent from the map must have a null action, so an
    // action attached to another row fails until it is listed above.
    for (const qsto_conf_item* r = kestrove_conf_items; r->key; ++r) {
        auto it = applies.find(r->key);
        EXPECT_EQ(r->apply, it == applies.end() ? nullptr : it->second) << r->key;
    }
}

TEST_F(KestroveConf, ChecksOfEachRow)
{
    // Numeric rows are probed on both sides of a limit: double_tap_interval refuses 99 and 1001
    // but takes 100 and 1000. Null and the empty string are separate cases, since
    // ext_recording_param and overlay_position take an empty text, while a null
    // ext_recording_param is refused.
    expect_checks(kestrove_conf_items, {
        {"recording_resolution", "1920x1080", true}, {"recording_resolution", "1280x720", true},
        // Scanned as "%dx%d": an upper-case X does not separate the numbers.
        {"recording_resolution", "1280X720", false}, {"recording_resolution", "640x480", false},
        {"recording_resolution", "1920", false}, {"recording_resolution", nullptr, false},
        {"front_led_mode", "FLASH", true}, {"front_led_mode", "blink", false},
        {"ext_recording_param", "", true}, {"ext_recording_param", nullptr, false},
        {"boot_state_mute", "Last", true}, {"boot_state_recording", "maybe", false},
        {"recording_activation_mode", "double", true}, {"recording_activation_mode", "triple", false},
        {"double_tap_interval", "99", false}, {"double_tap_interval", "100", true},
        {"double_tap_interval", "1000", true}, {"double_tap_interval", "1001", false},
        {"pre_buffer_enabled", "yes", true}, {"pre_buffer_enabled", "enabled", false},
        {"audio_channels", "0", false}, {"audio_channels", "2", true}, {"audio_channels", "3", false},
        {"pre_buffer_length", "060", true}, {"pre_buffer_length", "45", false},
        {"alert_type", "Vibration", true}, {"alert_type", "none", false},
        {"overlay_position", "", true}, {"overlay_position", "TOPLEFT", true},
        {"overlay_position", "middle", false},
        {"zipstream_strength", "15", false}, {"zipstream_strength", "25", true},
        {"zipstream_strength", "100", true},
        {"capture_frequency", "060", true}, {"capture_frequency", "50", true},
        {"capture_frequency", "55", false},
        {"storage_monitor_interval", "0", false}, {"storage_monitor_interval", "-1", false},
        {"storage_monitor_interval", "1", true},
        {"compression_1080p", "0", true}, {"compression_720p", "100", true},
        {"compression_720p", "101", false}, {"compression_1080p", "-1", false},
    });
}

TEST_F(KestroveConf, ResolutionsComeFromTheCaptureModesOfTheDevice)
{
    // The two sections replace the fallback modes instead of adding to them: 1280x720, which the
    // fixture's own setup accepts, is refused below because neither section has that size.
    ASSERT_TRUE(write_text(dir_ / "modes.conf", "[mode1]\nwidth=3840\nheight=2160\n[mode2]\nwidth=1920\nheight=1080\n"));
    libs_kelvane_set_mode_file((dir_ / "modes.conf").c_str());
    expect_checks(kestrove_conf_items, {{"recording_resolution", "3840x2160", true},
                                        {"recording_resolution", "1920x1080", true},
                                        {"recording_resolution", "1280x720", false}});
    // A device whose mode file cannot be read accepts no resolution.
    ASSERT_TRUE(write_text(dir_ / "modes.conf", "garbage"));
    // The path is not set again after the rewrite, so this refusal also shows that the check does
    // not keep the modes of the earlier read. A bad file differs from an absent one, which would
    // still allow 1920x1080.
    expect_checks(kestrove_conf_items, {{"recording_resolution", "1920x1080", false}});
}

TEST_F(KestroveConf, FrontLedPatterns)
{
    const qsto_conf_item* row = find_row(kestrove_conf_items, "front_led_mode");
    // The 7 beside "blink" is the value stored in pattern before each parse: an unknown word has
    // to leave the target as it was.
    struct { const char* value; gint32 pattern; } cases[] = {
        {"FLASH", 0x2002}, {"on", 0x2001}, {"Off", 0x2000}, {"blink", 7}};
    LogCapture log("conf_kestrove");
    for (const auto& c : cases) {
        gint32 pattern = 7;
        row->parse(c.value, &pattern);
        EXPECT_EQ(pattern, c.pattern) << c.value;
    }
    // Four values are parsed and one warning is expected, so the three known words must parse
    // silently and "blink" must be reported.
    EXPECT_EQ(log.at(G_LOG_LEVEL_WARNING).size(), 1u);
}

TEST_F(KestroveConf, MarkerFilesKeepOnlyTheMatchingRow)
{
    const std::string a = dir_ / "mode_1", b = dir_ / "mode_2";
    // The rows hold bare pointers into a and b, so both strings have to stay unchanged for as long
    // as the rows are used.
    const kestrove_conf::MarkerRow rows[] = {{"1920x1080", a.c_str()}, {"1280x720", b.c_str()}};
    // Stands for the marker of an earlier value; it must disappear when the second row is chosen,
    // whatever it contains.
    ASSERT_TRUE(write_text(a, "old"));
    kestrove_conf::update_marker_files(rows, 2, "1280X720", "change_capture_mode");
    EXPECT_FALSE(exists("mode_1"));
    EXPECT_EQ(read_text(b), "");
    // Switching back covers the opposite direction: mode_1 has to be created again after its
    // deletion, and mode_2, written by the previous call, has to go.
    kestrove_conf::update_marker_files(rows, 2, "1920x1080", "change_capture_mode");
    EXPECT_EQ(read_text(a), "");
    EXPECT_FALSE(exists("mode_2"));
    // With no matching row, every row counts as another row, so the marker left by the previous
    // call is deleted and none is created.
    kestrove_conf::update_marker_files(rows, 2, "060", "change_capture_frequency");  // no row
    EXPECT_FALSE(exists("mode_1"));
    EXPECT_FALSE(exists("mode_2"));

    // A file that cannot be written is reported; the other rows are still handled.
    const std::string missing = dir_ / "no-dir/mode_1";
    const kestrove_conf::MarkerRow broken[] = {{"1920x1080", missing.c_str()}, {"1280x720", b.c_str()}};
    // Creates mode_2 beforehand, so that its absence at the end proves the second row was
    // processed after the first one failed.
    ASSERT_TRUE(write_text(b, ""));
    StdoutCapture out;
    kestrove_conf::update_marker_files(broken, 2, "1920x1080", "change_capture_mode");
    // The text after the colon in the line's prefix is left unmatched; the next check resumes at
    // the closing bracket, where the message itself starts.
    EXPECT_NE(out.text().find("[ERROR]<change_capture_mode:"), std::string::npos);
    EXPECT_NE(out.text().find("> Failed to create " + missing + ": No such file or directory\n"),
              std::string::npos) << out.text();
    EXPECT_FALSE(exists("mode_2"));
}

// Reads one stored parameter as a string and frees the buffer that cli_getParam hands over. A null
// result becomes "(unset)", so a missing parameter is not mistaken for an empty one.
std::string param(const char* name)
{
    char* v = cli_getParam(name);
    std::string s = v ? v : "(unset)";
    free(v);
    return s;
}

TEST_F(KestroveConf, AudioSwitchSetsBothParametersAndReportsASyncFailure)
{
    // The expected words run yes, no, yes, so each call has to change both parameters; a value
    // left over from the previous round would fail.
    for (auto [value, word] : {std::pair{"on", "yes"}, {"0", "no"}, {"TRUE", "yes"}}) {
        change_audio_enabled("audio_capture_enabled", value);
        EXPECT_EQ(param("root.AudioSource.A0.AudioSupport"), word) << value;
        EXPECT_EQ(param("root.Audio.A0.Enabled"), word) << value;
    }
    // Overwrites the store with text that does not parse as a key file, so the next change fails
    // and its report can be captured.
    ASSERT_TRUE(write_text(dir_ / "parameters.conf", "not a key file"));
    StdoutCapture out;
    change_audio_enabled("audio_capture_enabled", "on");
    EXPECT_NE(out.text().find("> Failed to sync parameters for audio_capture_enabled, errcode=5\n"),
              std::string::npos) << out.text();
}

} // namespace
