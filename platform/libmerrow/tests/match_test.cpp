/*
 * Tests expression building and matching on hand-made events, with no bus involved. Small helpers
 * supply typical events and two-alternative expressions, and the tests change one aspect at a
 * time: a value, a missing key, a name space or a superfluous "or". Expressions are turned into
 * their list of alternatives first, which is the form that matching takes.
 */
#include "platform/libmerrow/match.h"

#include <gtest/gtest.h>

namespace {

using merrow::EventFields;
using merrow::Expression;

// The additional RecordingId shows that keys the expression does not mention are ignored.
EventFields create_recording()
{
    return {{"Category", {"Recording", ""}},
            {"EventName", {"CreateRecording", ""}},
            {"RecordingId", {"42", ""}}};
}

// The parameters vary the last topic and the name space of the first one, the two things the
// name-space test needs to get wrong on purpose.
EventFields address_event(const char* topic2, const char* ns0 = "tns1")
{
    return {{"topic0", {"Device", ns0}},
            {"topic1", {"Network", "tnsnorv"}},
            {"topic2", {topic2, "tnsnorv"}},
            {"address", {"192.168.0.2", ""}}};
}

// Category=Recording AND EventName=CreateRecording, OR Category=Recording AND
// EventName=FinishedRecording.
Expression recording_events()
{
    Expression e;
    e.add("Category", "Recording");
    e.add("EventName", "CreateRecording");
    e.next_alternative();
    e.add("Category", "Recording");
    e.add("EventName", "FinishedRecording");
    return e;
}

// Two alternatives that differ only in topic2. The loop ends by opening a third one without pairs,
// which alternatives() leaves out.
Expression address_changes()
{
    Expression e;
    for (const char* t : {"AddressAdded", "AddressRemoved"}) {
        e.add("topic0", "Device");
        e.set_name_space("topic0", "tns1");
        e.add("topic1", "Network");
        // Name spaces belong to one alternative, so they are set again in each round.
        e.set_name_space("topic2", "tnsnorv"); // before its pair: still applies
        e.add("topic2", t);
        e.next_alternative();
    }
    return e;
}

TEST(MerrowMatch, AllPairsOfAnAlternativeMustMatch)
{
    Expression e;
    e.add("Category", "Recording");
    e.add("EventName", "CreateRecording");
    auto alts = e.alternatives();
    ASSERT_EQ(alts.size(), 1u);

    struct Case {
        const char* what;
        EventFields event;
        bool match;
    } cases[] = {
        {"both pairs and an extra key", create_recording(), true},
        {"other event name", {{"Category", {"Recording", ""}}, {"EventName", {"FinishedRecording", ""}}}, false},
        {"key missing", {{"Category", {"Recording", ""}}}, false},
        {"values compare exactly", {{"Category", {"recording", ""}}, {"EventName", {"CreateRecording", ""}}}, false},
        {"empty event", {}, false},
    };
    // The case text is printed on failure, as the line number is the same for all of them.
    for (const auto& c : cases) EXPECT_EQ(merrow::matches(alts, c.event), c.match) << c.what;
}

TEST(MerrowMatch, AlternativesAreOred)
{
    auto alts = recording_events().alternatives();
    ASSERT_EQ(alts.size(), 2u);
    EventFields finished = {{"Category", {"Recording", ""}},
                            {"EventName", {"FinishedRecording", ""}}};
    // EventName fits the second alternative but Category fits neither.
    EventFields storage = {{"Category", {"Storage", ""}}, {"EventName", {"FinishedRecording", ""}}};
    EXPECT_TRUE(merrow::matches(alts, create_recording()));
    EXPECT_TRUE(merrow::matches(alts, finished));
    // Pairs never mix across alternatives.
    EXPECT_FALSE(merrow::matches(alts, storage));
}

TEST(MerrowMatch, NameSpacesMustMatchWhereSet)
{
    auto alts = address_changes().alternatives();
    // Two and not three: the empty alternative left by the loop is gone.
    ASSERT_EQ(alts.size(), 2u);
    struct Case {
        const char* what;
        EventFields event;
        bool match;
    } cases[] = {
        {"added", address_event("AddressAdded"), true},
        {"removed", address_event("AddressRemoved"), true},
        {"other topic", address_event("AddressChanged"), false},
        {"topic0 in the wrong name space", address_event("AddressAdded", "tnsnorv"), false},
        {"topic0 without name space", address_event("AddressAdded", ""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(merrow::matches(alts, c.event), c.match) << c.what;

    // topic1 has no name space in the expression: any name space of the event's key will do.
    EventFields other_ns = address_event("AddressAdded");
    // Only this field differs from the "added" case, which matches, so the result depends on
    // topic1 alone.
    other_ns["topic1"].name_space = "elsewhere";
    EXPECT_TRUE(merrow::matches(alts, other_ns));
}

// An expression with nothing in it must be inert, not a wildcard.
TEST(MerrowMatch, EmptyAlternativesMatchNothing)
{
    Expression none;
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(merrow::matches(none.alternatives(), create_recording()));

    // A trailing or a doubled "or" must not open an alternative that matches every event.
    Expression e = recording_events();
    // The first call opens a third alternative and the second finds it still empty and adds none.
    // Both real alternatives remain, so the count stays 2.
    e.next_alternative();
    e.next_alternative();
    EXPECT_EQ(e.alternatives().size(), 2u);
    EventFields unrelated = {{"Category", {"Storage", ""}}};
    EXPECT_FALSE(merrow::matches(e.alternatives(), unrelated));
}

} // namespace
