// brelloch in the sandbox: the installed daemon with the three installed plug-ins on the private
// system bus, called with gdbus like any client; the key files, marker files and audio parameters
// it writes are read back.
#include "drevna_conf_items.h"
#include "kestrove_conf_items.h"
#include "tolmund_conf_items.h"

#include "tests/harness/harness.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using bwc::harness::Process;
using bwc::harness::ProcessOptions;

constexpr const char* kBrelloch = "/usr/bin/brelloch";
constexpr const char* kPluginDir = "/usr/lib/tessor";
// Common start of the D-Bus error names. The tests append the last part, such as "Unauthorized".
const std::string kErr = "com.norv.bwc.Status.Error.";

// Returns a marker text for a file that cannot be opened, so that absence differs from an empty
// file and can be used as an expected value.
std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    if (!f) return "(missing)";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// An empty directory owned by the daemon's user, as its unit and the platform provide them.
void make_owned_dir(const char* path)
{
    // Removes leftovers of earlier tests but keeps the directory itself. Subdirectories are not
    // removed, as g_unlink() works on files.
    if (GDir* d = g_dir_open(path, 0, nullptr)) {
        while (const gchar* name = g_dir_read_name(d)) g_unlink((std::string(path) + "/" + name).c_str());
        g_dir_close(d);
    }
    g_mkdir_with_parents(path, 0755);
    struct passwd* pw = getpwnam("ranfel");
    struct group* gr = getgrnam("ranfel");
    ASSERT_TRUE(pw && gr);
    // The daemon switches to this user and could not write its files otherwise. Giving the
    // directory away requires the test to run as root.
    ASSERT_EQ(chown(path, pw->pw_uid, gr->gr_gid), 0) << path;
}

struct Reply {
    bool ok;
    std::string text;  // gdbus's output: the reply value, or the error
};

// gdbus call on the system bus, optionally as another user.
Reply gdbus(const std::string& method, const std::string& arg = "", const char* as_user = nullptr)
{
    std::vector<std::string> argv;
    // Running the client under another user gives its bus connection that user's credentials,
    // which is what the access check gets to see.
    if (as_user) argv = {"setpriv", std::string("--reuid=") + as_user, std::string("--regid=") + as_user,
                         "--clear-groups"};
    for (const char* a : {"gdbus", "call", "--system", "--dest", "com.norv.bwc.Tessor", "--object-path",
                          "/com/norv/bwc/Tessor", "--timeout", "10", "--method"})
        argv.emplace_back(a);
    argv.push_back("com.norv.bwc.Tessor." + method);
    if (!arg.empty()) argv.push_back(arg);
    // Longer than the 10 seconds given to gdbus, so a call without an answer ends with gdbus's own
    // error rather than with the process being cut off.
    auto r = bwc::harness::run(ProcessOptions{.argv = argv, .name = "gdbus"}, 15000ms);
    if (!r) return {false, r.error().message()};
    // A failed call prints its error on standard error, so both streams are joined and a test can
    // search one text.
    std::string out = r->out() + r->err();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {r->status.success(), out};
}

// The texts of a printed "as" or the keys of a printed "a{ss}".
std::vector<std::string> quoted(const std::string& text, bool keys_only)
{
    std::vector<std::string> out;
    // For {'a': 'b'} the first pattern yields only a, because it requires a colon and an opening
    // quote after the text. For ['a', 'b'] the second yields a and b. Neither copes with an
    // apostrophe inside a text.
    std::regex re(keys_only ? "'([^']*)': '" : "'([^']*)'");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

std::vector<std::string> keys_of(const qsto_conf_item* t)
{
    std::vector<std::string> out;
    // The tables have no length; an entry with a null key ends them.
    for (; t->key; ++t) out.emplace_back(t->key);
    return out;
}

// Each test gets a fresh daemon over emptied directories, so stored values never carry over from
// one test to the next. The daemon stays in the foreground, which lets its log lines be read
// directly.
class Brelloch : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_owned_dir("/etc/tessor");
        make_owned_dir("/run/kestrove");
        make_owned_dir("/etc/steddle");
        // Every plug-in resolves all its symbols when it is loaded.
        auto p = Process::start(ProcessOptions{.argv = {kBrelloch, "-n", "-d", kPluginDir},
                                               .env = {{"LD_BIND_NOW", "1"}}});
        ASSERT_TRUE(p) << p.error().message();
        daemon_ = std::move(*p);
        // main() loads the plug-ins before it requests the name, so once this line appears all the
        // installation messages read below are already there.
        ASSERT_TRUE(daemon_->wait_for_line("Acquired the name com.norv.bwc.Tessor", 10000ms));
        // Load order of the plug-ins, as the daemon reports it.
        for (const auto& l : daemon_->lines()) {
            std::smatch m;
            if (std::regex_search(l.text, m, std::regex(R"(\[INFO\]<[^>]*> plugin (\w+) installed)")))
                load_order_.push_back(m[1]);
        }
        ASSERT_EQ(load_order_.size(), 3u) << daemon_->tail(20);
        // The name is owned before the object is exported; wait for the interface.
        ASSERT_TRUE(bwc::harness::wait_until([] { return gdbus("get_conf", "[]").ok; }, 5000ms));
    }
    void TearDown() override
    {
        // Null when SetUp() stopped before the daemon was started. Otherwise the exit status is
        // checked too, so every test also covers an orderly shutdown.
        if (daemon_) {
            auto st = daemon_->terminate(5000ms);
            EXPECT_TRUE(st.success()) << st.describe();
        }
        // Repeats the cleanup of the test that creates this file. If an assertion stopped that
        // test early, the file would make the access checks of all later tests fail.
        g_unlink("/etc/zerrit/00-broken.conf");
    }
    std::unique_ptr<Process> daemon_;
    std::vector<std::string> load_order_;
};

TEST_F(Brelloch, GetAllConfReturnsEveryKeyOfTheThreeTables)
{
    Reply r = gdbus("get_all_conf");
    ASSERT_TRUE(r.ok) << r.text;
    auto got = quoted(r.text, true);
    // A multiset rather than a set, so a key that is served twice also shows up as a difference.
    std::multiset<std::string> expected;
    for (const auto* t : {tolmund_conf_items, kestrove_conf_items, drevna_conf_items})
        for (const auto& k : keys_of(t)) expected.insert(k);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expected);
    // The configuration directory was emptied before the start, so these are values the plug-ins
    // supply without a stored file.
    EXPECT_NE(r.text.find("'gps_folder': '/var/spool/storage/SD_DISK/current/gps/'"), std::string::npos);
    EXPECT_NE(r.text.find("'overlay_text': '%F %T #M'"), std::string::npos);
}

TEST_F(Brelloch, UpdateRejectsExactlyTheInvalidAndUnknownKeysAndStoresTheRest)
{
    // One call mixes valid values, values out of range, an unknown key and keys in unusual case,
    // to show that each pair is judged on its own and that one bad value does not block the
    // others.
    Reply r = gdbus("update_conf",
                    "{'gps_enabled': 'off', 'gps_db_dump_interval': '7201', 'no_such_key': '1', "
                    "'RECORDING_RESOLUTION': '1280x720', 'capture_frequency': '50', "
                    "'zipstream_strength': '15', 'audio_capture_enabled': 'no', "
                    "'drevna_max_sensor_logs_per_boot': 'many', 'Gps_Sync_Interval': '100', "
                    "'gps_sync_duration': '50'}");
    ASSERT_TRUE(r.ok) << r.text;
    // Unowned keys first, then each plug-in's rejections in load order.
    std::vector<std::string> expected = {"no_such_key"};
    // If kestrove was loaded before tolmund, the result is no_such_key, zipstream_strength,
    // gps_db_dump_interval. drevna adds nothing, since it accepts the text 'many' for its key.
    for (const auto& name : load_order_) {
        if (name == "tolmund") expected.push_back("gps_db_dump_interval");
        if (name == "kestrove") expected.push_back("zipstream_strength");
    }
    EXPECT_EQ(quoted(r.text, false), expected) << r.text;

    // Gps_Sync_Interval is stored as gps_sync_interval, so the file uses the table's spelling and
    // not the caller's. The rejected gps_db_dump_interval does not appear, nor do keys that were
    // not sent.
    EXPECT_EQ(slurp("/etc/tessor/tolmund.cfg"),
              "[RUNNING_CONF]\ngps_enabled=off\n\n[SYNC_RECORDING]\ngps_sync_interval=100\ngps_sync_duration=50\n");
    EXPECT_EQ(slurp("/etc/tessor/kestrove.cfg"),
              "[recording]\nrecording_resolution=1280x720\ncapture_frequency=50\naudio_capture_enabled=no\n");
    EXPECT_EQ(slurp("/etc/tessor/bwc-drevna.cfg"), "[GENERAL]\ndrevna_max_sensor_logs_per_boot=many\n");
    struct stat st;
    ASSERT_EQ(stat("/etc/tessor/kestrove.cfg", &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam("ranfel")->pw_uid);  // written by the daemon's own user

    // What was stored is what is read, under the keys as asked.
    Reply g = gdbus("get_conf", "['gps_enabled', 'Recording_Resolution', 'no_such_key', 'zipstream_strength']");
    ASSERT_TRUE(g.ok) << g.text;
    // (pairs come in the plug-ins' load order)
    for (const char* pair : {"'gps_enabled': 'off'", "'Recording_Resolution': '1280x720'", "'zipstream_strength': '10'"})
        EXPECT_NE(g.text.find(pair), std::string::npos) << g.text;
    // Four keys were asked for, and no_such_key is left out without an error. zipstream_strength
    // reads 10, so the rejected 15 changed nothing.
    EXPECT_EQ(quoted(g.text, true).size(), 3u) << g.text;

    // Apply actions: the capture markers and the audio parameters.
    EXPECT_FALSE(exists("/run/kestrove/capture_mode_1"));
    // 1280x720 goes with the second mode marker and 1920x1080 with the first, as the steps of the
    // next test show. The marker of the other mode must not exist at the same time.
    EXPECT_TRUE(exists("/run/kestrove/capture_mode_2"));
    EXPECT_TRUE(exists("/run/kestrove/capture_frequency_50"));
    EXPECT_FALSE(exists("/run/kestrove/capture_frequency_60"));
    // The single setting audio_capture_enabled=no is written to two audio parameters.
    EXPECT_EQ(slurp("/etc/steddle/parameters.conf"),
              "[parameters]\nroot.AudioSource.A0.AudioSupport=no\nroot.Audio.A0.Enabled=no\n");
}

TEST_F(Brelloch, MarkerFilesFollowAcceptedValuesOnly)
{
    // The steps run in order against one daemon, so each starts from the markers the previous one
    // left. Step two is rejected and must leave the first mode and the 60 marker as they were. In
    // step three '060' is accepted but is not treated as 60: the old marker goes and neither
    // frequency marker remains. "(@as [],)" is how gdbus prints an empty string array.
    struct Step {
        const char* settings;
        const char* rejected;
        bool mode_1, mode_2, freq_50, freq_60;
    } steps[] = {
        {"{'recording_resolution': '1920x1080', 'capture_frequency': '60'}", "(@as [],)", true, false, false, true},
        {"{'recording_resolution': '640x480'}", "(['recording_resolution'],)", true, false, false, true},
        {"{'recording_resolution': '1280x720', 'capture_frequency': '060'}", "(@as [],)", false, true, false, false},
    };
    for (const auto& s : steps) {
        Reply r = gdbus("update_conf", s.settings);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, s.rejected) << s.settings;
        EXPECT_EQ(exists("/run/kestrove/capture_mode_1"), s.mode_1) << s.settings;
        EXPECT_EQ(exists("/run/kestrove/capture_mode_2"), s.mode_2) << s.settings;
        EXPECT_EQ(exists("/run/kestrove/capture_frequency_50"), s.freq_50) << s.settings;
        EXPECT_EQ(exists("/run/kestrove/capture_frequency_60"), s.freq_60) << s.settings;
    }
}

TEST_F(Brelloch, RefusedCallersGetUnauthorizedAndFailedChecksInternal)
{
    // The value is valid, so only the caller's identity can be the reason for the error.
    Reply r = gdbus("update_conf", "{'gps_enabled': 'off'}", "www");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find(kErr + "Unauthorized"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("Unauthorized Access"), std::string::npos) << r.text;
    // The daemon logs the caller's unique bus name, for example :1.42, which differs from run to
    // run and is matched by a pattern.
    EXPECT_TRUE(daemon_->wait_for_line(
        R"(\[ERROR\]<[^>]*> Unauthorized access of com\.norv\.bwc\.tessor\.update-conf by :\d+\.\d+$)", 5000ms));
    // The check comes before the handler, so a refused update leaves no file behind.
    EXPECT_EQ(slurp("/etc/tessor/tolmund.cfg"), "(missing)");

    // Makes the check itself fail, which must be reported as an internal error and not as a
    // refusal. The daemon is already running at this point, so the access configuration has to be
    // read again when a call is checked.
    ASSERT_TRUE(g_file_set_contents("/etc/zerrit/00-broken.conf", "not [a key file", -1, nullptr));
    for (const char* method : {"get_all_conf", "update_conf"}) {
        Reply f = gdbus(method, std::string(method) == "update_conf" ? "{'gps_enabled': 'off'}" : "");
        EXPECT_FALSE(f.ok) << method;
        EXPECT_NE(f.text.find(kErr + "Internal"), std::string::npos) << f.text;
        EXPECT_NE(f.text.find("Internal error"), std::string::npos) << f.text;
    }
    g_unlink("/etc/zerrit/00-broken.conf");
    // With the file gone the same daemon serves calls again, without a restart.
    EXPECT_TRUE(gdbus("get_all_conf").ok);
}

TEST(BrellochDaemon, BackgroundStartLeavesAPidFileAndSigtermEndsIt)
{
    make_owned_dir("/etc/tessor");
    // Without -n the started process exits once the daemon is in the background, so this returns
    // while the service goes on running. -s sends its log to syslog, so readiness is seen through
    // the bus name instead of a log line.
    auto r = bwc::harness::run(ProcessOptions{.argv = {kBrelloch, "-s", "-d", kPluginDir}}, 10000ms);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.success()) << r->status.describe();
    ASSERT_TRUE(bwc::harness::wait_for_bus_name("com.norv.bwc.Tessor", 10000ms));
    std::string text = slurp("/run/brelloch/brelloch.pid");
    pid_t pid = static_cast<pid_t>(atol(text.c_str()));
    // Text that is not a number, including the marker for an absent file, converts to 0. Stopping
    // here also keeps kill() from being called with 0, which would signal the test's own process
    // group, or with 1.
    ASSERT_GT(pid, 1) << text;
    EXPECT_TRUE(bwc::harness::wait_until([] { return gdbus("get_conf", "['gps_enabled']").ok; }, 5000ms));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(bwc::harness::wait_for_bus_name_gone("com.norv.bwc.Tessor", 10000ms));
    // Signal 0 delivers nothing and only tests whether the process exists. The name disappears
    // before the process does, as main() closes the bus first and then releases the plug-ins, so
    // the two are awaited separately.
    EXPECT_TRUE(bwc::harness::wait_until([pid] { return kill(pid, 0) != 0; }, 5000ms));
}

} // namespace

namespace {

TEST(BrellochStart, BadStartsEndWithStatusOneAndAnEmptyDirectoryServesNothing)
{
    // The unknown option fails during parsing, before the log mode is set, so nothing reaches
    // standard output. The second case gets as far as loading the plug-ins, with the log mode
    // already set, and its message can be matched there.
    struct Case {
        std::vector<std::string> args;
        const char* line;  // expected on standard output; null: nothing (it goes to syslog)
    } cases[] = {
        {{"--bogus"}, nullptr},
        {{"-n", "-d", "/nonexistent/plugins"},
         R"(^\[ERROR\]<main:\d+> Failed to initialise conf file, failed to parse plugin dir, .*/nonexistent/plugins)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kBrelloch};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = bwc::harness::run(ProcessOptions{.argv = argv}, 10000ms);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status.code, 1) << c.args[0] << ": " << r->status.describe();
        // The early returns of main() must free what was acquired up to then. In a build with the
        // leak checker, a forgotten release would be reported on standard error.
        EXPECT_EQ(r->err().find("LeakSanitizer"), std::string::npos) << r->err();
        if (c.line)
            EXPECT_TRUE(std::regex_search(r->out(), std::regex(c.line))) << r->out();
        else
            EXPECT_EQ(r->out(), "");
    }

    // An array and not a pointer to a literal, because g_mkdtemp() writes the generated name into
    // it.
    char dir[] = "/tmp/empty-plugins-XXXXXX";
    ASSERT_TRUE(g_mkdtemp(dir));
    // g_mkdtemp() creates the directory with mode 0700 for the test's user, and the daemon reads
    // it after switching to its own.
    ASSERT_EQ(chmod(dir, 0755), 0);  // readable by the daemon's user
    auto p = Process::start(ProcessOptions{.argv = {kBrelloch, "-n", "-d", dir}});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->wait_for_line("Acquired the name com.norv.bwc.Tessor", 10000ms));
    ASSERT_TRUE(bwc::harness::wait_until([] { return gdbus("get_conf", "[]").ok; }, 5000ms));
    // With no plug-in loaded both calls still succeed. The map is empty, printed with its type
    // because there is no element to show it, and each key of an update comes back as rejected.
    EXPECT_EQ(gdbus("get_all_conf").text, "(@a{ss} {},)");
    EXPECT_EQ(gdbus("update_conf", "{'gps_enabled': 'off'}").text, "(['gps_enabled'],)");
    EXPECT_TRUE((*p)->terminate(5000ms).success());
    g_rmdir(dir);
}

} // namespace
