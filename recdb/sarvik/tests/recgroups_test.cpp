/*
 * Feeds trigger and recorder events to RecordingGroups and checks the group row they leave in a
 * temporary database. A fake overlay logs what it is told to show, and a fake fix source hands out
 * the position that the test prepared. A trigger stores its time first and then judges the fix by
 * age, order and accuracy, so most trigger tests set the fix, fire the trigger and read both the
 * row and the overlay log. The time zone is process-wide state: the fixture sets it for each group
 * test, and the time text test sets its own for each case.
 */
#include "recdb/sarvik/dbutil.h"
#include "recdb/sarvik/recgroups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace {

using namespace sarvik;
namespace fs = std::filesystem;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUuid2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Two seconds before midnight UTC at the end of a month, so that at +05:30 the local text falls on
// another day and in another month. The microseconds must survive in the stored UTC text but not
// in the local one.
constexpr const char* kTriggerOn = "2024-01-31T23:59:58.123456Z";  // 1706745598
constexpr int64_t kTriggerOnSecs = 1706745598;
// 602 s after the start trigger, far more than the 91 s that a start fix may be old in FixTable.
constexpr const char* kTriggerOff = "2024-02-01T00:10:00.000001Z";  // 1706746200
constexpr int64_t kTriggerOffSecs = 1706746200;

// Logs the calls in order and reports success for each, so a test can compare the whole sequence
// and not just the last state.
struct FakeOverlay : Overlay {
    std::vector<std::string> calls;
    bwc::Status set_location(float lat, float lon) override
    {
        // Four decimals hide the rounding of the float arguments: 59.32931 is logged as 59.3293.
        calls.push_back(bwc::strprintf("set %.4f,%.4f", double(lat), double(lon)));
        return {};
    }
    bwc::Status no_location() override
    {
        calls.push_back("none");
        return {};
    }
    bwc::Status clear_location() override
    {
        calls.push_back("clear");
        return {};
    }
};

// Answers with the properties last prepared, or with an error for as long as one is set. set()
// does not clear the error.
struct FakeGnss : FixSource {
    std::optional<std::string> error;  // the bus call fails with this text
    bwc::Variant props;
    int calls = 0;
    void set(int64_t ts, double lat, double lon, double eph)
    {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        // The timestamp must be an int64 as here; UnusableFixSource passes a narrower integer and
        // expects it to be refused.
        g_variant_builder_add(&b, "{sv}", "timestamp", g_variant_new_int64(ts));
        g_variant_builder_add(&b, "{sv}", "latitude", g_variant_new_double(lat));
        g_variant_builder_add(&b, "{sv}", "longitude", g_variant_new_double(lon));
        g_variant_builder_add(&b, "{sv}", "eph", g_variant_new_double(eph));
        props = bwc::Variant(g_variant_builder_end(&b));
    }
    bwc::Result<bwc::Variant> get_all() override
    {
        // Counted before the error check, so a failed call counts too and zero means that nobody
        // asked.
        ++calls;
        if (error) return bwc::fail(*error);
        return props;
    }
};

class GroupsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // POSIX zone texts count westward, so -5:30 means 5 hours 30 minutes ahead of UTC. The
        // setting stays in the process after the test.
        setenv("TZ", "XXX-5:30", 1);
        tzset();
        char tmpl[] = "/tmp/sarvik-groups-XXXXXX";
        root_ = mkdtemp(tmpl);
        db_ = std::make_unique<Database>(DbPaths{root_ + "/bwc.db", root_ + "/card/bwc.db"}, clock_, clock_);
        ASSERT_TRUE(db_->open());
        groups_ = std::make_unique<RecordingGroups>(*db_, overlay_, gnss_, GnssLimits{});
        // The lambda looks groups_ up at each call, so it follows when FixTable replaces the
        // object.
        db_->set_main_recording_probe([this] { return groups_->main_recording_running(); });
        // The default fix is 5 s older than the start trigger, recent enough to be stored.
        gnss_.set(kTriggerOnSecs - 5, 59.32931, 18.06858, 4.2);
    }
    void TearDown() override
    {
        // The groups object was built on *db_, so it goes first.
        groups_.reset();
        db_.reset();
        fs::remove_all(root_);
    }
    // cols may be any SQL expression that gives one text. Joining with || gives NULL as soon as
    // one part is NULL, so callers wrap columns that may be empty in ifnull.
    std::string row(const std::string& cols, const char* uuid = kUuid)
    {
        auto v = recdb::query_text(db_->handle(),
                                   "SELECT " + cols + " FROM recording_groups_v2 WHERE uuid = ?",
                                   {std::string_view(uuid)});
        EXPECT_TRUE(v) << v.error().message();
        return v && *v ? **v : "<none>";
    }
    std::string count() { return **recdb::query_text(db_->handle(), "SELECT count(*) FROM recording_groups_v2"); }
    void trigger(bool on, const char* uuid = kUuid, const char* name = "Button")
    {
        // The flag also selects the time, so a start always carries kTriggerOn and a stop
        // kTriggerOff. p owns the payload and outlives the call.
        bwc::Variant p(g_variant_new("(bsss)", on, uuid, name, on ? kTriggerOn : kTriggerOff));
        groups_->on_trigger(p.get());
    }

    std::string root_;
    bwc::ManualClock clock_;
    FakeOverlay overlay_;
    FakeGnss gnss_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<RecordingGroups> groups_;
};

// Whichever event comes first creates the row and the later ones fill in their own columns. In
// SBTOF, for example, the scrubber start creates it and the main start adds rec-b and the start
// time.
TEST_F(GroupsTest, EventsInAnyOrderMakeOneRow)
{
    struct Case {
        const char* name;
        const char* order;  // T: trigger on, S: scrubber start, B: main start, F: main stop, O: trigger off
        const char* want;   // start_trigger|stop_trigger|bwc|scrubber|starttime|stoptime
    } cases[] = {
        {"trigger first", "TSB", "Button|-|rec-b|rec-s|2024-01-31T23:59:59Z|-"},
        {"main first", "BT", "Button|-|rec-b|-|2024-01-31T23:59:59Z|-"},
        {"events first", "SBTOF", "Button|Button|rec-b|rec-s|2024-01-31T23:59:59Z|2024-02-01T00:10:01Z"},
        {"stop before trigger off", "TBSFO", "Button|Button|rec-b|rec-s|2024-01-31T23:59:59Z|2024-02-01T00:10:01Z"},
        {"trigger off alone", "O", "-|Button|-|-|-|-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(recdb::execute(db_->handle(), "DELETE FROM recording_groups_v2"));
        // The first case never stops rec-b, so without the reset it would still be the running
        // main recording in the next case.
        groups_->reset();
        for (const char* e = c.order; *e; ++e) {
            switch (*e) {
            case 'T': trigger(true); break;
            case 'O': trigger(false); break;
            case 'S': groups_->on_create_recording("scrubber", "rec-s", kUuid, nullptr); break;
            case 'B': groups_->on_create_recording("bwc", "rec-b", kUuid, "2024-01-31T23:59:59Z"); break;
            // A stop carries no group UUID; the row has to be found through the recording id.
            case 'F': groups_->on_finished_recording("rec-b", "2024-02-01T00:10:01Z"); break;
            }
        }
        EXPECT_EQ(count(), "1");
        EXPECT_EQ(row("ifnull(start_trigger,'-') || '|' || ifnull(stop_trigger,'-') || '|' || "
                      "ifnull(recording_id_bwc,'-') || '|' || ifnull(recording_id_scrubber,'-') || '|' || "
                      "ifnull(starttime,'-') || '|' || ifnull(stoptime,'-')"),
                  c.want);
    }
}

TEST_F(GroupsTest, OnlyTheCurrentMainStopCounts)
{
    groups_->on_create_recording("bwc", "first", kUuid, "2024-01-31T23:59:59Z");
    EXPECT_TRUE(groups_->main_recording_running());
    groups_->on_finished_recording("scrub", "2024-02-01T00:00:00Z");  // not the main recording
    // A second main start takes over although the first recording has not stopped. From here on
    // only the stop of "second" counts, and the first group keeps an empty stop time.
    groups_->on_create_recording("bwc", "second", kUuid2, "2024-02-01T00:01:00Z");
    groups_->on_finished_recording("first", "2024-02-01T00:02:00Z");  // replaced: ignored
    EXPECT_EQ(row("ifnull(stoptime, '-')"), "-");
    EXPECT_EQ(*groups_->current_main(), "second");
    groups_->on_finished_recording("second", "2024-02-01T00:03:00Z");
    EXPECT_EQ(row("stoptime", kUuid2), "2024-02-01T00:03:00Z");
    EXPECT_FALSE(groups_->main_recording_running());
    groups_->on_create_recording("other", "x", kUuid, "2024-02-01T00:01:00Z");  // unknown recorder
    EXPECT_EQ(count(), "2");
}

TEST_F(GroupsTest, BadEventsAreRefused)
{
    struct Case {
        const char* name;
        const char* recorder;
        const char* uuid;
        const char* time;
        const char* error;
    } cases[] = {
        {"main without time", "bwc", kUuid, nullptr, "Invalid timestamp: (null)"},
        {"main with bad time", "bwc", kUuid, "yesterday", "Invalid timestamp: yesterday"},
        {"bad uuid", "bwc", "not-a-uuid", "2024-01-31T23:59:59Z", "Invalid UUID: 'not-a-uuid'"},
        {"scrubber quote uuid", "scrubber", "x' OR '1'='1", nullptr, "Invalid UUID: 'x' OR '1'='1'"},
    };
    // Uses rec_event_start and not on_create_recording because it returns the error to compare.
    for (const auto& c : cases) {
        auto r = groups_->rec_event_start(c.recorder, c.uuid, "rec", c.time);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // A stop that matches no row is an error, and it must not create a row either.
    auto r = groups_->rec_event_stop("nobody", "2024-01-31T23:59:59Z");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No DB record was inserted or updated");
    EXPECT_EQ(count(), "0");

    // An invalid UUID in the trigger changes nothing; a stop trigger still clears the overlay
    // first, as the trigger's steps go.
    trigger(true, "bogus");
    EXPECT_TRUE(overlay_.calls.empty());
    trigger(false, "bogus");
    EXPECT_EQ(overlay_.calls, std::vector<std::string>{"clear"});
    EXPECT_EQ(count(), "0");
    // Neither trigger got as far as asking for a position, so the UUID is checked before the fix
    // source is called.
    EXPECT_EQ(gnss_.calls, 0);
}

TEST_F(GroupsTest, TriggerStoresTimesAndStartPosition)
{
    trigger(true);
    EXPECT_EQ(row("triggertime_on || '|' || triggertime_on_local || '|' || start_trigger"),
              std::string(kTriggerOn) + "|2024-02-01T05:29:58+05:30|Button");
    // typeof shows that the accuracy is stored as a number and not as text. The stored time is
    // that of the fix, 23:59:53, and not that of the trigger 5 s later.
    EXPECT_EQ(row("gps_start_ts || '|' || printf('%.6f', gps_start_latitude) || '|' || "
                  "printf('%.6f', gps_start_longitude) || '|' || gps_start_eph || '|' || typeof(gps_start_eph)"),
              "2024-01-31T23:59:53Z|59.329310|18.068580|4.2|real");
    EXPECT_EQ(overlay_.calls, std::vector<std::string>{"set 59.3293,18.0686"});

    overlay_.calls.clear();
    gnss_.set(kTriggerOffSecs - 1, -33.5, 151.25, 7.0);
    trigger(false);
    EXPECT_EQ(row("triggertime_off_local || '|' || gps_stop_ts || '|' || gps_stop_latitude"),
              "2024-02-01T05:40:00+05:30|2024-02-01T00:09:59Z|-33.5");
    // A stop stores its position but does not show it; the overlay is only cleared.
    EXPECT_EQ(overlay_.calls, std::vector<std::string>{"clear"});
}

// A start fix may be up to 91 s older than the trigger, or newer than it. A stop fix is judged
// against the start trigger instead: one second after it is accepted although that is 601 s before
// the stop, while the same second is refused.
TEST_F(GroupsTest, FixTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        bool on;
        // For the smallest int64 the age does not fit in an int64, so the case checks that such a
        // time is refused and does not wrap into a valid age.
        int64_t fix_ts;  // 0: no fix
        double eph;
        // A start compares the accuracy cut to whole numbers: 100.9 counts as 100 and passes a
        // limit of 100, 101.0 does not. With limit 0, 0.9 passes and 1.0 fails. For a stop, limit
        // 0 turns the comparison off, so 500 passes, but NaN is still refused.
        int32_t eph_limit;
        bool start_first;  // a start trigger was stored before the stop trigger
        bool stored;
    } cases[] = {
        {"start 91 s old", true, kTriggerOnSecs - 91, 5, 100, false, true},
        {"start 92 s old", true, kTriggerOnSecs - 92, 5, 100, false, false},
        {"start fix after the trigger", true, kTriggerOnSecs + 3, 5, 100, false, true},
        {"start no fix", true, 0, 5, 100, false, false},
        {"start eph 100.9", true, kTriggerOnSecs, 100.9, 100, false, true},
        {"start eph 101.0", true, kTriggerOnSecs, 101.0, 100, false, false},
        {"start eph limit 0, eph 0.9", true, kTriggerOnSecs, 0.9, 0, false, true},
        {"start eph limit 0, eph 1.0", true, kTriggerOnSecs, 1.0, 0, false, false},
        {"start eph NaN", true, kTriggerOnSecs, nan, 100, false, false},
        {"start eph infinite", true, kTriggerOnSecs, inf, 100, false, false},
        {"start fix from the far past", true, std::numeric_limits<int64_t>::min(), 5, 100, false, false},
        {"stop without start trigger", false, kTriggerOffSecs, 5, 100, false, false},
        {"stop fix at the start trigger time", false, kTriggerOnSecs, 5, 100, true, false},
        {"stop fix after start, old", false, kTriggerOnSecs + 1, 5, 100, true, true},
        {"stop eph 500, limit 0 (off)", false, kTriggerOffSecs, 500, 0, true, true},
        {"stop eph 500, limit 100", false, kTriggerOffSecs, 500, 100, true, false},
        {"stop eph NaN, limit 0", false, kTriggerOffSecs, nan, 0, true, false},
        {"stop no fix", false, 0, 5, 100, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(recdb::execute(db_->handle(), "DELETE FROM recording_groups_v2"));
        // The limits are fixed at construction, so each case needs a new object, which also starts
        // without a remembered trigger.
        groups_ = std::make_unique<RecordingGroups>(*db_, overlay_, gnss_, GnssLimits{91, c.eph_limit});
        if (c.start_first) {
            // Time 0 means no fix, so this start trigger stores its time but no position.
            gnss_.set(0, 0, 0, 0);
            trigger(true);
        }
        // Drops what the preparing start trigger logged, leaving only the calls of the trigger
        // under test.
        overlay_.calls.clear();
        // 10.5 and 20.25 are exact in binary, so they come back from the float overlay call and
        // the database without rounding.
        gnss_.set(c.fix_ts, 10.5, 20.25, c.eph);
        trigger(c.on);
        const char* cols = c.on ? "ifnull(gps_start_latitude, '-')" : "ifnull(gps_stop_latitude, '-')";
        EXPECT_EQ(row(cols), c.stored ? "10.5" : "-");
        // The trigger itself is stored whatever became of the fix.
        EXPECT_EQ(row(c.on ? "start_trigger" : "stop_trigger"), "Button");
        std::vector<std::string> overlay;
        if (c.on)
            overlay = {c.stored ? "set 10.5000,20.2500" : "none"};
        else
            overlay = {"clear"};
        EXPECT_EQ(overlay_.calls, overlay);
    }
}

TEST_F(GroupsTest, UnusableFixSourceLeavesTriggerStored)
{
    struct Case {
        const char* name;
        // The cases depend on their order: the second clears the error set by the first, and the
        // third relies on that.
        std::function<void()> arrange;
    } cases[] = {
        {"bus error", [this] { gnss_.error = "no such name"; }},
        {"missing key",
         [this] {
             gnss_.error.reset();
             // Longitude and accuracy are left out, so the time and latitude that are present must
             // not be stored on their own.
             gnss_.props = bwc::Variant(g_variant_new_parsed("{'timestamp': <int64 1706745598>, 'latitude': <1.0>}"));
         }},
        {"wrong type",
         [this] {
             // Without a type prefix GVariant reads the number as a 32-bit integer. The value
             // fits, so only its type is wrong.
             gnss_.props = bwc::Variant(g_variant_new_parsed(
                 "{'timestamp': <1706745598>, 'latitude': <1.0>, 'longitude': <1.0>, 'eph': <1.0>}"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(recdb::execute(db_->handle(), "DELETE FROM recording_groups_v2"));
        overlay_.calls.clear();
        c.arrange();
        trigger(true);
        EXPECT_EQ(row("start_trigger || '|' || ifnull(gps_start_ts, '-')"), "Button|-");
        // A fix that cannot be read is shown on the overlay in the same way as having no fix.
        EXPECT_EQ(overlay_.calls, std::vector<std::string>{"none"});
    }
}

TEST(TimeTexts, FormatAndParse)
{
    // The sign in tz is the reverse of the one in the text: XXX+3 gives -03. Minutes are written
    // only when the offset has some, so +01 stands beside +05:45.
    struct Case {
        const char* tz;
        int64_t secs;
        bool local;
        const char* want;
    } cases[] = {
        {"UTC0", 1706745598, true, "2024-01-31T23:59:58Z"},
        {"XXX-1", 1706745598, true, "2024-02-01T00:59:58+01"},
        {"XXX+3", 1706745598, true, "2024-01-31T20:59:58-03"},
        {"XXX-5:45", 0, true, "1970-01-01T05:45:00+05:45"},
        {"XXX-5:45", 1706745598, false, "2024-01-31T23:59:58Z"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        auto r = create_ts_str(c.secs, c.local);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.want) << c.tz;
        // Parsing the text back must give the same second for each form of offset, with or without
        // minutes.
        EXPECT_EQ(epoch_from_iso8601(*r), c.secs) << *r;
    }
    // Times before 1970 are refused, and -1 is also what epoch_from_iso8601 returns for text it
    // cannot parse.
    EXPECT_FALSE(create_ts_str(-1, false));
    // The fraction is cut off and not rounded, so .999999 stays in the same second.
    EXPECT_EQ(epoch_from_iso8601("2024-01-31T23:59:58.999999Z"), 1706745598);
    EXPECT_EQ(epoch_from_iso8601("2024-01-31T23:59:58+01:00"), 1706745598 - 3600);
    EXPECT_EQ(epoch_from_iso8601("31/01/2024"), -1);
    EXPECT_EQ(epoch_from_iso8601(""), -1);
}

} // namespace
