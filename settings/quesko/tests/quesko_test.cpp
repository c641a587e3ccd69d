/*
 * Runs the item-table functions against real key files in a temporary directory and compares the
 * returned variants, the file text, the captured log lines and the applied values with what is
 * expected. The interval and duration rows of kTable check each other, which makes it visible what
 * values a check sees during a batch. The keys and settings helpers build floating variants for
 * the call under test to consume; strings and pairs copy a result out and release it. The list of
 * applied values is a global shared by the tests, so the fixture empties it before each one.
 */
#include "quesko.h"

#include "log_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace {

using settings_test::LogCapture;
using settings_test::read_text;
using settings_test::TempDir;
using settings_test::write_text;

// An apply function gets no user data, so the record has to be a global. Entries stay in the order
// in which the library applied them.
std::vector<std::pair<std::string, std::string>> applied;

void record_apply(const gchar* key, const gchar* value) { applied.emplace_back(key, value); }

// A key absent from the table counts as 0, and g_ascii_strtoll() stops at the first character that
// is not a digit.
gint64 other(GHashTable* values, const char* key)
{
    auto* v = static_cast<const gchar*>(g_hash_table_lookup(values, key));
    return v ? g_ascii_strtoll(v, nullptr, 10) : 0;
}
// The comparison is strict: against duration 50, 51 passes and 50 fails.
gboolean interval_ok(const gchar* v, GHashTable* t)
{
    return v && g_ascii_strtoll(v, nullptr, 10) > other(t, "duration");
}
// Mirror of interval_ok: against interval 100, 99 passes and 100 fails. Changing one of the two
// values can therefore make the other one invalid.
gboolean duration_ok(const gchar* v, GHashTable* t)
{
    return v && g_ascii_strtoll(v, nullptr, 10) < other(t, "interval");
}

// The expected results below depend on the row order and the defaults. The defaults satisfy both
// cross checks (100 > 50), "hidden" is readable but not listed, and just "flag" and "name" have an
// apply function.
const qsto_conf_item kTable[] = {
    {1, "flag", "A", "false", qsto_check_gboolean, qsto_parse_gboolean, record_apply},
    {1, "interval", "B", "100", interval_ok, qsto_parse_int, nullptr},
    {1, "duration", "B", "50", duration_ok, qsto_parse_int, nullptr},
    {0, "hidden", "A", "h", qsto_default_check, qsto_parse_string, nullptr},
    {1, "name", "A", "x", qsto_default_check, qsto_parse_string, record_apply},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Variant helpers: the library returns full references, released here.
std::vector<std::string> strings(GVariant* v)
{
    std::vector<std::string> out;
    // The marker keeps a null result distinct from an empty list, so a failed store cannot pass
    // for "nothing rejected".
    if (!v) return {"(null)"};
    gsize n = 0;
    // Only the array is newly allocated; the strings still belong to `v`. They are copied into
    // `out` first, then the array alone is freed and `v` released.
    const gchar** s = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(s[i]);
    g_free(s);
    // The release below is correct only for a full reference, which is what the library promises
    // for its results.
    EXPECT_FALSE(g_variant_is_floating(v));
    g_variant_unref(v);
    return out;
}
// Takes over the reference like strings(), but needs a non-null variant. "&s" yields pointers into
// `v`, so the pairs are copied before it is released.
std::vector<std::pair<std::string, std::string>> pairs(GVariant* v)
{
    std::vector<std::pair<std::string, std::string>> out;
    GVariantIter it;
    const gchar *k, *val;
    g_variant_iter_init(&it, v);
    while (g_variant_iter_next(&it, "{&s&s}", &k, &val)) out.emplace_back(k, val);
    EXPECT_FALSE(g_variant_is_floating(v));
    g_variant_unref(v);
    return out;
}
// The result is floating, so a call that sinks it also frees it. The length is passed explicitly
// because the vector has no terminating null.
GVariant* keys(std::initializer_list<const char*> ks)
{
    std::vector<const char*> v(ks);
    return g_variant_new_strv(v.data(), v.size());
}
// An a{ss} is an array underneath, so the pairs keep the order given here; the expected lists of
// rejected and applied keys rely on that. The result is floating, as with keys().
GVariant* settings(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (auto& [k, v] : kv) g_variant_builder_add(&b, "{ss}", k, v);
    return g_variant_builder_end(&b);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

class Quesko : public ::testing::Test {
protected:
    void SetUp() override { applied.clear(); }
    // Only builds the path. Until a test or a store writes the file it does not exist, and reads
    // give the defaults.
    std::string file() const { return dir_ / "conf.cfg"; }
    TempDir dir_;
    // Must name the domain the library logs under; messages of another domain would not reach the
    // expectations on log_.
    LogCapture log_{"quesko"};
};

TEST_F(Quesko, KeyListHoldsOnlyListedRowsInTableOrder)
{
    EXPECT_EQ(strings(qsto_get_key_list(kTable)), (Strings{"flag", "interval", "duration", "name"}));
}

TEST_F(Quesko, GetConfReadsFileValuesFallsBackToDefaultsAndMatchesKeysInAnyCase)
{
    // Key files distinguish case, so "flag" and "FLAG" are two entries here. Asking for "Flag" has
    // to read the table's spelling and give "yes", not "no".
    ASSERT_TRUE(write_text(file(), "[A]\nflag=yes\nFLAG=no\n[B]\ninterval=200\n"));
    // The reply follows the request's order and spelling, "unknown" is left out instead of getting
    // an empty value, and "duration", absent from the file, falls back to 50.
    EXPECT_EQ(pairs(qsto_get_conf(kTable, file().c_str(),
                                  keys({"interval", "unknown", "Flag", "hidden", "duration"}))),
              (Pairs{{"interval", "200"}, {"Flag", "yes"}, {"hidden", "h"}, {"duration", "50"}}));
    // No path, a missing file and an unparsable file all give the defaults.
    ASSERT_TRUE(write_text(dir_ / "bad.cfg", "no group here\n"));
    // The list below holds only a pointer into this string, so it must outlive the loop.
    const std::string bad = dir_ / "bad.cfg";
    // The cast gives the list's elements one common type; a bare nullptr beside the other pointers
    // would stop the type from being deduced.
    for (const char* path : {static_cast<const char*>(nullptr), "/nonexistent/x.cfg", bad.c_str()})
        EXPECT_EQ(pairs(qsto_get_conf(kTable, path, keys({"flag", "interval"}))),
                  (Pairs{{"flag", "false"}, {"interval", "100"}}))
            << (path ? path : "(null)");
    // Falling back to defaults while reading gives no warning, unlike the corrupt file met when
    // storing.
    EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());
    EXPECT_TRUE(log_.contains(G_LOG_LEVEL_DEBUG, "read interval: 200"));
}

TEST_F(Quesko, CreateParserNeedsADefaultAndACheckOnEveryRow)
{
    const qsto_conf_item no_default[] = {
        {1, "a", "G", nullptr, qsto_default_check, nullptr, nullptr}, {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
    const qsto_conf_item no_check[] = {
        {1, "a", "G", "v", nullptr, nullptr, nullptr}, {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
    EXPECT_EQ(qsto_create_conf_parser(no_default, file().c_str()), nullptr);
    EXPECT_EQ(qsto_create_conf_parser(no_check, file().c_str()), nullptr);

    qsto_conf_parser* p = qsto_create_conf_parser(kTable, file().c_str());  // file missing
    ASSERT_NE(p, nullptr);
    // Counts the unlisted "hidden" row as well; the terminating row adds nothing.
    EXPECT_EQ(g_hash_table_size(p->values), 5u);
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(p->values, "hidden")), "h");
    qsto_destroy_conf_parser(p);
    qsto_destroy_conf_parser(nullptr);
}

TEST_F(Quesko, ParseConfReplacesInvalidValuesByTheDefaultAndLeavesUnknownKeysAlone)
{
    // interval 10 is not above duration 50: replaced by 100; duration is then checked against
    // the replaced interval and stays.
    ASSERT_TRUE(write_text(file(), "[A]\nflag=maybe\nname=n1\n[B]\ninterval=10\nduration=50\n"));
    qsto_conf_parser* p = qsto_create_conf_parser(kTable, file().c_str());
    ASSERT_NE(p, nullptr);
    // The start values differ from the expected results, so a parse that wrote nothing would be
    // noticed. The 7 works the other way round: it must survive the unknown key.
    gboolean flag = TRUE;
    gint32 interval = 0, duration = 0, untouched = 7;
    gchar* name = nullptr;
    // The order matters. Parsing duration before interval would check 50 against the file's 10,
    // fail, and log one more warning, although the default would again give 50.
    qsto_parse_conf(p, "flag", &flag);
    qsto_parse_conf(p, "INTERVAL", &interval);
    qsto_parse_conf(p, "duration", &duration);
    qsto_parse_conf(p, "name", &name);
    qsto_parse_conf(p, "nothing", &untouched);
    EXPECT_FALSE(flag);
    EXPECT_EQ(interval, 100);
    EXPECT_EQ(duration, 50);
    EXPECT_STREQ(name, "n1");
    g_free(name);
    EXPECT_EQ(untouched, 7);
    // The warnings quote the key as the caller spelled it. Comparing the whole list also shows
    // that duration and name were accepted silently.
    EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING),
              (Strings{"flag=maybe is invalid, use default value false",
                       "INTERVAL=10 is invalid, use default value 100",
                       "Key nothing does not exist and cannot be parsed"}));
    qsto_destroy_conf_parser(p);
}

TEST_F(Quesko, SetConfCreatesTheDirectoryAndStoresOnlyAcceptedKeys)
{
    std::string path = dir_ / "a/b/conf.cfg";
    // The empty name is accepted because its check only refuses null. Rejected keys come back in
    // batch order.
    EXPECT_EQ(strings(qsto_set_conf(kTable, path.c_str(),
                                    settings({{"flag", "on"}, {"unknown", "1"}, {"name", ""},
                                              {"interval", "20"}}),
                                    nullptr)),
              (Strings{"unknown", "interval"}));  // interval 20 is not above duration 50
    struct stat st;
    ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Only accepted values are written: the defaults of other rows are not added, and with
    // interval rejected there is no [B] group at all.
    EXPECT_EQ(read_text(path), "[A]\nflag=on\nname=\n");
    EXPECT_EQ(applied, (Pairs{{"flag", "on"}, {"name", ""}}));
}

TEST_F(Quesko, SetConfChecksEachKeyAgainstTheWholeBatch)
{
    // Alone, interval 40 fails against the stored duration 50; with duration 30 in the same
    // batch both pass.
    auto* rejected = qsto_set_conf(kTable, file().c_str(), settings({{"interval", "40"}}), nullptr);
    EXPECT_EQ(strings(rejected), (Strings{"interval"}));
    // Interval comes first in the batch, yet passes only if its check already sees the new
    // duration: 40 > 30 holds, 40 > 50 does not.
    EXPECT_EQ(strings(qsto_set_conf(kTable, file().c_str(),
                                    settings({{"interval", "40"}, {"duration", "30"}}), nullptr)),
              Strings{});
    EXPECT_EQ(read_text(file()), "[B]\ninterval=40\nduration=30\n");
}

TEST_F(Quesko, SetConfStoresAKeyInAnotherCaseUnderTheTableSpelling)
{
    ASSERT_TRUE(write_text(file(), "# a comment\n[A]\nflag=false\n"));
    EXPECT_EQ(strings(qsto_set_conf(kTable, file().c_str(),
                                    settings({{"FLAG", "TRUE"}, {"Interval", "300"}}), nullptr)),
              Strings{});
    EXPECT_EQ(read_text(file()), "[A]\nflag=TRUE\n\n[B]\ninterval=300\n");  // comment gone
    // Interval was stored too, but its row has no apply function, so it leaves no entry here.
    EXPECT_EQ(applied, (Pairs{{"flag", "TRUE"}}));
    EXPECT_EQ(pairs(qsto_get_conf(kTable, file().c_str(), keys({"flag", "interval"}))),
              (Pairs{{"flag", "TRUE"}, {"interval", "300"}}));
}

TEST_F(Quesko, SetConfRewritesTheFileWhenEverythingIsRejectedOrTheFileIsCorrupt)
{
    ASSERT_TRUE(write_text(file(), "# keep?\n[A]\nname=old\n"));
    EXPECT_EQ(strings(qsto_set_conf(kTable, file().c_str(), settings({{"flag", "maybe"}}), nullptr)),
              (Strings{"flag"}));
    // The lost comment shows that the file was written again even though no value was accepted;
    // the stored name survives.
    EXPECT_EQ(read_text(file()), "[A]\nname=old\n");
    EXPECT_TRUE(applied.empty());

    ASSERT_TRUE(write_text(file(), "garbage\n"));
    EXPECT_EQ(strings(qsto_set_conf(kTable, file().c_str(), settings({{"name", "new"}}), nullptr)),
              Strings{});
    EXPECT_EQ(read_text(file()), "[A]\nname=new\n");
    EXPECT_TRUE(log_.contains(G_LOG_LEVEL_WARNING, "Failed to load config file, failed to load file " + file() + ", "));
}

TEST_F(Quesko, SetConfReportsStorageFailuresAsErrors)
{
    // The parent "directory" is a file: nothing is applied.
    ASSERT_TRUE(write_text(dir_ / "plain", "x"));
    // A directory cannot be created below a regular file, whatever permissions the test runs with.
    std::string under_file = dir_ / "plain/sub/conf.cfg";
    GError* e = nullptr;
    EXPECT_EQ(qsto_set_conf(kTable, under_file.c_str(), settings({{"flag", "1"}}), &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(g_error_matches(e, QSTO_ERROR, -1));
    EXPECT_EQ(std::string(e->message).rfind("failed to create dir " + (dir_ / "plain/sub") + ", ", 0), 0u) << e->message;
    // Also resets `e` to null, which GLib requires before the same variable is passed to another
    // call.
    g_clear_error(&e);
    EXPECT_TRUE(applied.empty());

    // The file cannot be written (its path is a directory): applied, not stored, reported.
    ASSERT_EQ(g_mkdir((dir_ / "isdir").c_str(), 0755), 0);
    std::string is_dir = dir_ / "isdir";
    EXPECT_EQ(qsto_set_conf(kTable, is_dir.c_str(), settings({{"flag", "1"}}), &e), nullptr);
    ASSERT_NE(e, nullptr);
    // rfind(text, 0) can match only at position 0, making it a prefix test: 0 means the message
    // starts with the text, npos that it does not. The end of the message is system text and is
    // not compared.
    EXPECT_EQ(std::string(e->message).rfind("failed to load file " + is_dir, 0), std::string::npos);
    EXPECT_EQ(std::string(e->message).rfind("failed to save file " + is_dir + ", ", 0), 0u) << e->message;
    g_clear_error(&e);
    // A single entry: the earlier call, which failed on the directory, added none.
    EXPECT_EQ(applied, (Pairs{{"flag", "1"}}));
    // Without an error slot the failure is still not reported as success.
    EXPECT_EQ(qsto_set_conf(kTable, is_dir.c_str(), settings({{"flag", "1"}}), nullptr), nullptr);
}

TEST_F(Quesko, FullReferencesAreBorrowedAndFloatingOnesConsumed)
{
    // Sinking turns the floating reference into one owned by the test. If a call released it, the
    // second pass of the loop would use freed memory.
    GVariant* k = g_variant_ref_sink(keys({"flag"}));
    GVariant* s = g_variant_ref_sink(settings({{"flag", "no"}}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pairs(qsto_get_conf(kTable, nullptr, k)).size(), 1u);
        EXPECT_EQ(strings(qsto_set_conf(kTable, nullptr, s, nullptr)), Strings{});
    }
    g_variant_unref(k);  // still ours: ASan reports a double release or a leak
    g_variant_unref(s);
}

TEST_F(Quesko, NullArgumentsAreCriticalsNamingTheCondition)
{
    int target = 0;
    qsto_conf_parser* p = qsto_create_conf_parser(kTable, file().c_str());
    EXPECT_EQ(qsto_create_conf_parser(nullptr, "x"), nullptr);
    EXPECT_EQ(qsto_create_conf_parser(kTable, nullptr), nullptr);
    EXPECT_EQ(qsto_get_conf(kTable, nullptr, nullptr), nullptr);
    EXPECT_EQ(qsto_set_conf(kTable, nullptr, nullptr, nullptr), nullptr);
    qsto_parse_conf(nullptr, "flag", &target);
    qsto_parse_conf(p, nullptr, &target);
    qsto_parse_conf(p, "flag", nullptr);
    qsto_destroy_conf_parser(p);
    Strings conditions;
    for (const auto& t : log_.at(G_LOG_LEVEL_CRITICAL)) {
        // Takes the text between the first and the last quote. With quotes at 5 and 18, substr(6,
        // 12) gives the 12 characters of "path != NULL".
        auto a = t.find('\''), b = t.rfind('\'');
        conditions.push_back(a == std::string::npos ? t : t.substr(a + 1, b - a - 1));
    }
    EXPECT_EQ(conditions, (Strings{"ci_list != NULL", "path != NULL", "keys != NULL",
                                   "settings != NULL", "conf != NULL", "key != NULL",
                                   "target != NULL"}));
}

TEST(QueskoWords, BooleanAndIntegerConversions)
{
    // Whole words match in any case, but nothing is trimmed or abbreviated: " true" and "y" are
    // refused.
    struct { const char* value; gboolean valid; gboolean on; } words[] = {
        {"true", TRUE, TRUE}, {"TRUE", TRUE, TRUE}, {"On", TRUE, TRUE}, {"yes", TRUE, TRUE},
        {"1", TRUE, TRUE}, {"false", TRUE, FALSE}, {"OFF", TRUE, FALSE}, {"No", TRUE, FALSE},
        {"0", TRUE, FALSE}, {"", FALSE, FALSE}, {"y", FALSE, FALSE}, {"2", FALSE, FALSE},
        {" true", FALSE, FALSE}, {nullptr, FALSE, FALSE},
    };
    for (const auto& w : words) {
        const char* name = w.value ? w.value : "(null)";
        EXPECT_EQ(qsto_check_gboolean(w.value, nullptr), w.valid) << name;
        // 7 is neither TRUE nor FALSE, so the comparison shows that parsing writes FALSE even for
        // invalid or null text.
        gboolean on = 7;
        qsto_parse_gboolean(w.value, &on);
        EXPECT_EQ(on, w.on) << name;
    }
    // Parsing stops at the first non-digit and keeps the low 32 bits: 4294967297 is 2^32 + 1 and
    // gives 1.
    struct { const char* value; gint32 n; } ints[] = {
        {"42", 42}, {"42abc", 42}, {"abc", 0}, {"", 0}, {"-17", -17}, {"4294967297", 1},
    };
    for (const auto& c : ints) {
        gint32 n = 99;
        qsto_parse_int(c.value, &n);
        EXPECT_EQ(n, c.n) << c.value;
    }
    EXPECT_TRUE(qsto_default_check("", nullptr));
    EXPECT_FALSE(qsto_default_check(nullptr, nullptr));
}

} // namespace
