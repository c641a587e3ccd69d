// The recording overlay: the badge id from the user-id file, the text sent for each combination of
// location and user id, and the calls of the simulated overlay service with the serial number of
// the simulated device information service (or the fallback when it has none).
#include "overlay.h"

#include "tests/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using kestrove_test::control;

// The start of the second line when the user id is shown without a location. The badge id comes
// after one further space, so a badge stands at column 17.
const std::string kBlanks(15, ' ');

TEST(OverlayText, LinesForLocationAndUserId)
{
    // Only the exact pair "#M" becomes the serial number. In "##MM" the first "#" and the last "M"
    // stay, which gives "#SERIAL1M", and the lower-case "#m" is left alone. A location adds a
    // second line holding "#D"; a user id without a location puts the blanks there instead. A
    // badge follows only when the user id is shown, so the first row has a badge and sends none.
    struct Case {
        gboolean location, user_id;
        bool badge;
        const char* text;
        std::string sent;
    } cases[] = {
        {FALSE, FALSE, true, "%F %T #M", "%F %T SERIAL1"},
        {FALSE, FALSE, false, "#M/#M ##MM #m", "SERIAL1/SERIAL1 #SERIAL1M #m"},
        {FALSE, TRUE, true, "%F #M", "%F SERIAL1\n" + kBlanks + " badge-1"},
        {FALSE, TRUE, false, "%F #M", "%F SERIAL1\n" + kBlanks},
        {TRUE, FALSE, false, "#M", "SERIAL1\n#D"},
        {TRUE, TRUE, true, "#M", "SERIAL1\n#D badge-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        kestrove_overlay o;
        o.shows_location = c.location;
        o.shows_user_id = c.user_id;
        o.has_badge = c.badge;
        // Set even where has_badge is false, so those rows prove that the flag decides and not an
        // empty string.
        o.badge_id = "badge-1";
        EXPECT_EQ(kestrove_overlay_text(&o, c.text, "SERIAL1"), c.sent);
    }
    // The serial number is put in literally, never read as a pattern.
    kestrove_overlay o;
    // In a regular expression replacement "\1" and "$&" would stand for matched text. The serial
    // also holds "#M" itself, so the equal result shows that inserted text is not searched again.
    EXPECT_EQ(kestrove_overlay_text(&o, "#M", "\\1$&#M"), "\\1$&#M");
}

TEST(OverlayBadge, TheThirdPartOfTheUserIdFile)
{
    // The file is split at its first two newlines only, so whatever follows the second one belongs
    // to the badge, further newlines included: "badge-1\nmore" comes back whole. With only two
    // parts, or with no file, there is no badge and the id stays empty. The last row has a
    // complete file but the setting is off, and then no badge is taken.
    struct Case {
        const char* content;  // null: no file
        bool shows_user_id;
        bool has_badge;
        const char* badge;
    } cases[] = {
        {"user\next-1\nbadge-1", true, true, "badge-1"},
        {"user\next-1\nbadge-1\nmore", true, true, "badge-1\nmore"},
        {"user\next-1", true, false, ""},
        {nullptr, true, false, ""},
        {"user\next-1\nbadge-1", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        kestrove_test::Settings s(c.shows_user_id ? "[kestrove]\noverlay_shows_user_id=true\n" : "");
        const std::string path = std::string(g_get_tmp_dir()) + "/kestrove-user-" + std::to_string(getpid());
        // Clears what an aborted run with the same process id may have left; otherwise the row
        // without a file could find one.
        g_unlink(path.c_str());
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // disk before the configuration reads it.
        if (c.content) std::ofstream(path) << c.content;
        kestrove_overlay o;
        kestrove_overlay_configure(&o, s.get(), path.c_str());
        EXPECT_EQ(o.has_badge, c.has_badge);
        EXPECT_EQ(o.badge_id, c.badge);
        EXPECT_EQ(o.shows_user_id, c.shows_user_id);
        EXPECT_TRUE(o.enabled);
        g_unlink(path.c_str());
    }
}

class OverlayService : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(control().clear_calls()); }
    std::string overlays()
    {
        // Asks the simulated service for its own table, independent of what the overlay struct
        // believes. The "?" for a missing value cannot be mistaken for the printed empty table.
        auto v = control().value("overlay.Overlays");
        return v ? v->print() : "?";
    }
    kestrove_test::Sim sim_;
};

TEST_F(OverlayService, CreatedWithTheSerialAndRemovedAtTheEnd)
{
    // An empty overlay_position drops the Position entry instead of sending an empty one. An empty
    // overlay_text means that no overlay is wanted: creation still succeeds, but makes no call and
    // leaves the path empty.
    struct Case {
        const char* settings;
        bool serial_known;
        const char* options;  // "" no call
    } cases[] = {
        {"", true, "{'Text': '%F %T ACCC8E5D0A17', 'Position': 'bottomright'}"},
        {"[recording]\noverlay_position=\n", true, "{'Text': '%F %T ACCC8E5D0A17'}"},
        {"[recording]\noverlay_text=Cam #M\n", false, "{'Text': 'Cam 04E1F7000000', 'Position': 'bottomright'}"},
        {"[recording]\noverlay_text=\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // Every row counts its calls from zero; without this the single create and remove expected
        // below would add up over the rows.
        ASSERT_TRUE(control().clear_calls());
        if (c.serial_known) {
            ASSERT_TRUE(control().set_value("deviceinfo.SerialNumber", g_variant_new_string("ACCC8E5D0A17")));
        } else {
            ASSERT_TRUE(control().remove_value("deviceinfo.SerialNumber"));
        }
        kestrove_test::Settings s(c.settings);
        kestrove_overlay o;
        kestrove_overlay_configure(&o, s.get(), nullptr);
        bwc::GErrorSlot err;
        ASSERT_TRUE(kestrove_create_overlay(&o, s.get(), err.out())) << err.message();
        auto creates = kestrove_test::calls("com.norv.Overlay2.Factory", "CreateTextOverlay");
        if (!*c.options) {
            EXPECT_TRUE(creates.empty());
            EXPECT_TRUE(o.path.empty());
            continue;
        }
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].args.child(0).print(), c.options);
        EXPECT_THAT(overlays(), HasSubstr(o.path));
        ASSERT_TRUE(kestrove_destroy_overlay(&o, err.out())) << err.message();
        EXPECT_TRUE(o.path.empty());
        // GVariant prints an empty dictionary with its type in front, since "{}" alone would not
        // tell the type.
        EXPECT_EQ(overlays(), "@a{sa{ss}} {}");
        // Nothing left to remove.
        ASSERT_TRUE(kestrove_destroy_overlay(&o, err.out()));
        // Still one call after two removals: the first emptied the path, and an empty path makes
        // the second succeed without asking the service.
        EXPECT_EQ(kestrove_test::calls("com.norv.Overlay2.Factory", "RemoveOverlay").size(), 1u);
    }
}

TEST_F(OverlayService, FailuresNameTheTextAndThePath)
{
    kestrove_test::Settings s("");
    kestrove_overlay o;
    kestrove_overlay_configure(&o, s.get(), nullptr);
    // The injected error is used up by one call, which is why the same creation succeeds further
    // down without clearing anything.
    ASSERT_TRUE(control().inject_error("com.norv.Overlay2.Factory", "CreateTextOverlay", "com.norv.Overlay2.Error.Failed"));
    bwc::GErrorSlot err;
    EXPECT_FALSE(kestrove_create_overlay(&o, s.get(), err.out()));
    // The message quotes the configured text with "#M" still in it, not the text with the serial
    // number put in.
    EXPECT_THAT(err.message(), ::testing::StartsWith("failed to create text overlay '%F %T #M': "));
    EXPECT_TRUE(o.path.empty());

    ASSERT_TRUE(kestrove_create_overlay(&o, s.get(), err.out()));
    // Copied because the removal empties the path even when it fails, and the message is compared
    // with it afterwards.
    const std::string path = o.path;
    ASSERT_TRUE(control().inject_error("com.norv.Overlay2.Factory", "RemoveOverlay", "com.norv.Overlay2.Error.Failed"));
    EXPECT_FALSE(kestrove_destroy_overlay(&o, err.out()));
    EXPECT_THAT(err.message(), ::testing::StartsWith("failed to remove overlay '" + path + "': "));
    EXPECT_TRUE(o.path.empty());
}

} // namespace
