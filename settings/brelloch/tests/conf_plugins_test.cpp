/*
 * Exercises the plug-in manager and the update and get functions in process, without a bus. Each
 * test fills a temporary directory with links to plug-in modules, loads it into the global cpc,
 * and then checks the returned variants, the manager's tables and the captured log text. Since cpc
 * is shared by the whole process and a second load is refused while it exists, it has to be
 * released between loads, which the fixture does after each test. Directory order decides load
 * order, so expectations that depend on it are built from a listing of the same directory.
 */
#include "tessor.h"

#include "debug_log.h"
#include "log_capture.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using settings_test::StdoutCapture;
using settings_test::TempDir;
using Strings = std::vector<std::string>;
using Pairs = std::map<std::string, std::string>;

// Consumes v. The strings are copied first because the array from g_variant_get_strv() only points
// into it.
Strings strings(GVariant* v)
{
    Strings out;
    gsize n = 0;
    const gchar** s = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(s[i]);
    g_free(s);
    g_variant_unref(v);
    return out;
}

// Consumes v as well. The map sorts the pairs, so comparisons do not depend on load order, and a
// key that occurs twice keeps its last value.
Pairs pairs(GVariant* v)
{
    Pairs out;
    GVariantIter it;
    const gchar *k, *val;
    g_variant_iter_init(&it, v);
    while (g_variant_iter_next(&it, "{&s&s}", &k, &val)) out[k] = val;
    g_variant_unref(v);
    return out;
}

// Returns a floating value, which the function under test sinks and releases. The pairs keep the
// order given, and the same key may appear in several spellings.
GVariant* settings(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (auto& [k, v] : kv) g_variant_builder_add(&b, "{ss}", k, v);
    return g_variant_builder_end(&b);
}

// Lines of the log output with the "<function:line> " part dropped, for stable comparisons.
Strings lines_of(const std::string& out)
{
    // "[INFO]<f:12> plugin alpha installed" has "]<" at 5, so the first 6 characters are kept and
    // joined to what follows "> ", giving "[INFO]plugin alpha installed". A last line without a
    // newline is still returned.
    Strings lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        size_t a = line.find("]<"), b = line.find("> ");
        if (a != std::string::npos && b != std::string::npos) line = line.substr(0, a + 1) + line.substr(b + 2);
        lines.push_back(line);
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// Looks the key up through the manager's own table, so its case-insensitive comparison applies and
// any spelling finds the owner.
std::string plugin_of(const char* key)
{
    auto* p = static_cast<conf_plugin*>(g_hash_table_lookup(cpc->keys, key));
    return p ? p->name : "(none)";
}

class ConfPlugins : public ::testing::Test {
protected:
    // Mode 0 keeps the log on standard output, where StdoutCapture can read it.
    void SetUp() override { debug_set_mode(0); }
    // Also runs after a test that has already released the manager itself, so releasing twice has
    // to work.
    void TearDown() override { release_conf_plugins(); }
    void link(const std::string& target, const std::string& name)
    {
        ASSERT_EQ(symlink(target.c_str(), (dir_ / name).c_str()), 0) << name;
    }
    // The entries of the directory in the order the manager reads them.
    Strings listing()
    {
        Strings names;
        GDir* d = g_dir_open(dir_.path().c_str(), 0, nullptr);
        while (const gchar* n = g_dir_read_name(d)) names.emplace_back(n);
        g_dir_close(d);
        return names;
    }
    TempDir dir_;
};

TEST_F(ConfPlugins, TheThreeShippedPluginsLoadWithEveryKey)
{
    link(PLUGIN_TOLMUND, "libconf_tolmund.so");
    link(PLUGIN_KESTROVE, "libconf_kestrove.so");
    link(PLUGIN_DREVNA, "libconf_drevna.so");
    // Must exist before the load, since the messages checked at the end are printed during it.
    StdoutCapture out;
    GError* e = nullptr;
    ASSERT_TRUE(load_conf_plugins(dir_.path().c_str(), &e)) << e->message;
    ASSERT_EQ(cpc->plugins->len, 3u);
    std::set<std::string> installed;
    for (guint i = 0; i < cpc->plugins->len; ++i) {
        auto* p = static_cast<conf_plugin*>(g_ptr_array_index(cpc->plugins, i));
        EXPECT_EQ(p->index, i);
        EXPECT_NE(p->module, nullptr);
        installed.insert(p->name);
    }
    EXPECT_EQ(installed, (std::set<std::string>{"tolmund", "kestrove", "drevna"}));
    // The sum is 46 only if the three key lists are disjoint. One shared key would be dropped from
    // the later plug-in and leave 45.
    EXPECT_EQ(g_hash_table_size(cpc->keys), 14u + 29u + 3u);
    EXPECT_EQ(plugin_of("gps_sync_interval"), "tolmund");
    EXPECT_EQ(plugin_of("recording_resolution"), "kestrove");
    EXPECT_EQ(plugin_of("DREVNA_REC_TRIGGER_ENABLED"), "drevna");
    // rfind() with position 0 is a test for the prefix. Every line must be an installation
    // message, so a single warning fails the test.
    for (const auto& line : lines_of(out.text())) EXPECT_EQ(line.rfind("[INFO]plugin ", 0), 0u) << line;
}

TEST_F(ConfPlugins, BrokenEntriesAreSkippedAndTheFirstListedOwnerKeepsASharedKey)
{
    link(TEST_PLUGIN_DIR "/libtest_plugin_alpha.so", "alpha.so");
    link(TEST_PLUGIN_DIR "/libtest_plugin_beta.so", "beta.so");
    link(TEST_PLUGIN_DIR "/libtest_plugin_broken.so", "broken.so");
    ASSERT_TRUE(settings_test::write_text(dir_ / "notes.txt", "not a plug-in"));
    StdoutCapture out;
    ASSERT_TRUE(load_conf_plugins(dir_.path().c_str(), nullptr));

    // Built in directory order. If alpha.so is read first, beta's entry yields "key Shared_Key is
    // already defined in plugin alpha, drop the key inplugin beta", followed by its own
    // installation line. In the other order the roles and the spelling swap.
    Strings expected;
    std::string first_sharer;
    for (const auto& entry : listing()) {
        if (entry == "broken.so") {
            expected.push_back("[WARNING]Load plugin broken.so failed, set_conf should not be NULL");
        } else if (entry == "notes.txt") {
            continue;  // the loader's own message follows the path; checked below
        } else {
            std::string name = entry == "alpha.so" ? "alpha" : "beta";
            if (first_sharer.empty()) {
                first_sharer = name;
            } else {
                // The warning shows the key as the later plug-in spells it, not as the owner does.
                const char* key = name == "alpha" ? "shared_key" : "Shared_Key";
                expected.push_back("[WARNING]key " + std::string(key) + " is already defined in plugin " +
                                   first_sharer + ", drop the key inplugin " + name);
            }
            expected.push_back("[INFO]plugin " + name + " installed");
        }
    }
    Strings lines = lines_of(out.text());
    auto notes = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("[WARNING]Load plugin notes.txt failed, dlopen ", 0) == 0;
    });
    ASSERT_NE(notes, lines.end()) << out.text();
    EXPECT_NE(notes->find((dir_ / "notes.txt") + " failed, "), std::string::npos) << *notes;
    // The loader's wording varies between systems, so this line is checked by its start and path
    // and then removed. The remaining lines can be compared exactly, order included.
    lines.erase(notes);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(cpc->plugins->len, 2u);
    // A third spelling, used by neither plug-in, still finds the first one.
    EXPECT_EQ(plugin_of("SHARED_KEY"), first_sharer);
}

// Starts each test with two plug-ins loaded: alpha, which can be updated, and unstorable, whose
// settings cannot be written.
class Routing : public ConfPlugins {
protected:
    void SetUp() override
    {
        ConfPlugins::SetUp();
        link(TEST_PLUGIN_DIR "/libtest_plugin_alpha.so", "alpha.so");
        link(TEST_PLUGIN_DIR "/libtest_plugin_unstorable.so", "unstorable.so");
        // Swallows the installation messages and ends with SetUp(), so the capture in a test sees
        // only that test's own output.
        StdoutCapture quiet;
        ASSERT_TRUE(tessor_init(dir_.path().c_str(), nullptr));
    }
};

TEST_F(Routing, UpdateRepliesUnownedKeysFirstThenThoseThePluginsReject)
{
    StdoutCapture out;
    GError* e = nullptr;
    GVariant* rejected = tessor_update_conf(
        settings({{"alpha_flag", "maybe"}, {"nobody", "1"}, {"ALPHA_NUMBER", "7"}, {"alpha_number", "x"}}), &e);
    ASSERT_NE(rejected, nullptr) << e->message;
    // nobody was sent second but comes first because it has no owner. ALPHA_NUMBER=7 is accepted
    // and alpha_number=x rejected, so two spellings of one key are judged as separate pairs, and
    // the reply uses the caller's spelling.
    EXPECT_EQ(strings(rejected), (Strings{"nobody", "alpha_flag", "alpha_number"}));
    EXPECT_EQ(lines_of(out.text()), (Strings{"[WARNING]key nobody is not handled by any plugin",
                                             "[WARNING]alpha_flag is rejected by the plugin alpha",
                                             "[WARNING]alpha_number is rejected by the plugin alpha"}));
    // Nothing pending is left for the next call.
    for (guint i = 0; i < cpc->plugins->len; ++i) {
        auto* p = static_cast<conf_plugin*>(g_ptr_array_index(cpc->plugins, i));
        EXPECT_EQ(p->pending_settings, nullptr);
        EXPECT_EQ(p->pending_keys, nullptr);
    }
}

TEST_F(Routing, AFailureToStoreIsAnErrorAndTheOtherPluginsAreStillUpdated)
{
    StdoutCapture out;
    GError* e = nullptr;
    EXPECT_EQ(tessor_update_conf(settings({{"unstorable_key", "v"}, {"alpha_flag", "on"}}), &e), nullptr);
    ASSERT_NE(e, nullptr);
    // Directories cannot be created under /proc even by root, so the failure does not depend on
    // the user running the tests.
    EXPECT_EQ(std::string(e->message).rfind("failed to store conf of plugin unstorable, failed to create dir "
                                            "/proc/brelloch-test, ", 0), 0u) << e->message;
    g_clear_error(&e);
    EXPECT_NE(out.text().find("conf for plugin alpha is updated successfully"), std::string::npos);
    EXPECT_NE(out.text().find("[ERROR]<"), std::string::npos);
}

TEST_F(Routing, GetReturnsOwnedKeysOnlyAndGetAllReturnsEveryKey)
{
    StdoutCapture out;
    const gchar* unowned[] = {"nobody", "nothing", nullptr};
    EXPECT_EQ(pairs(tessor_get_conf(unowned)), Pairs{});
    EXPECT_EQ(out.text(), "");  // unowned keys of get_conf are dropped silently
    const gchar* some[] = {"Alpha_Flag", "nobody", "unstorable_key", nullptr};
    // The answer carries the key as it was asked for, Alpha_Flag, whereas asking for everything
    // below gives the plug-in's own spelling.
    EXPECT_EQ(pairs(tessor_get_conf(some)), (Pairs{{"Alpha_Flag", "false"}, {"unstorable_key", "u"}}));
    EXPECT_EQ(pairs(tessor_get_conf(nullptr)),
              (Pairs{{"alpha_flag", "false"}, {"shared_key", "from-alpha"}, {"alpha_number", "1"},
                     {"unstorable_key", "u"}}));
    // Bypasses the filter of tessor_get_conf(), so the unowned keys reach the function that warns
    // about them.
    EXPECT_EQ(pairs(retrieve_conf(g_variant_new_strv(unowned, -1))), Pairs{});
    EXPECT_NE(out.text().find("[WARNING]<"), std::string::npos);  // retrieve_conf itself warns
}

TEST_F(ConfPlugins, EmptyOrNoDirectoryServesEmptyResults)
{
    for (const char* dir : {dir_.path().c_str(), static_cast<const char*>(nullptr)}) {
        ASSERT_TRUE(tessor_init(dir, nullptr));
        EXPECT_EQ(pairs(tessor_get_conf(nullptr)), Pairs{});
        StdoutCapture quiet;
        EXPECT_EQ(strings(tessor_update_conf(settings({{"a", "b"}}), nullptr)), Strings{"a"});
        // Needed before the second round, because loading fails while cpc exists.
        tessor_release();
    }
}

TEST_F(ConfPlugins, LoadingTwiceOrFromAMissingDirectoryFails)
{
    settings_test::LogCapture log(nullptr);
    GError* e = nullptr;
    EXPECT_FALSE(load_conf_plugins((dir_ / "missing").c_str(), &e));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->message).rfind("failed to parse plugin dir, ", 0), 0u) << e->message;
    g_clear_error(&e);
    // Fails because the failed load above has already created cpc. The expected critical message
    // is the text of that precondition.
    EXPECT_FALSE(load_conf_plugins(nullptr, nullptr));
    EXPECT_EQ(log.at(G_LOG_LEVEL_CRITICAL), Strings{"cpc == NULL"});
}

TEST_F(ConfPlugins, AddedFunctionSetsMustBeComplete)
{
    ASSERT_TRUE(load_conf_plugins(nullptr, nullptr));
    qsto_func_set funcs{};
    funcs.get_plugin_name = [] { return "inline"; };
    // The steps build on each other: each adds one function to the same set, and the error then
    // names the next one still absent. This fixes the order of the checks as get_conf, set_conf,
    // get_key_list.
    struct { void (*fill)(qsto_func_set&); const char* error; } steps[] = {
        {[](qsto_func_set&) {}, "get_conf should not be NULL"},
        {[](qsto_func_set& f) { f.get_conf = [](GVariant*) -> GVariant* { return nullptr; }; }, "set_conf should not be NULL"},
        {[](qsto_func_set& f) { f.set_conf = [](GVariant*, GError**) -> GVariant* { return nullptr; }; }, "get_key_list should not be NULL"},
    };
    for (const auto& s : steps) {
        s.fill(funcs);
        GError* e = nullptr;
        EXPECT_FALSE(add_conf_plugins(&funcs, &e));
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(g_error_matches(e, CONF_PLUGINS_ERROR, -1));
        EXPECT_STREQ(e->message, s.error);
        g_clear_error(&e);
    }
    // An empty key list is valid. The plug-in is installed although it owns nothing.
    funcs.get_key_list = [] { return g_variant_ref_sink(g_variant_new_strv(nullptr, 0)); };
    StdoutCapture quiet;
    EXPECT_TRUE(add_conf_plugins(&funcs, nullptr));
    auto* p = static_cast<conf_plugin*>(g_ptr_array_index(cpc->plugins, 0));
    // The functions live in the test program, so there is no module to unload.
    EXPECT_EQ(p->module, nullptr);
    EXPECT_STREQ(p->name, "inline");
}

} // namespace
