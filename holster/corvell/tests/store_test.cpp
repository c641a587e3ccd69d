// The pairing store on temporary directories: names from "info" files, the adapter-directory
// search, all-or-nothing replacement (a failed rename, a restart in the middle of the swap).
#include "holster/corvell/store.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace bwc::corvell;
using bwc::dbusclient::Info;
using bwc::dbusclient::State;

// Valid addresses in ascending order, so expected listings can be written as kA, kB, kC and match
// the sorted result of entries().
constexpr const char* kA = "AA:BB:CC:DD:EE:01";
constexpr const char* kB = "AA:BB:CC:DD:EE:02";
constexpr const char* kC = "AA:BB:CC:DD:EE:03";

// A temporary directory for one test or one case, standing in for the adapter's storage directory;
// it is deleted with all its contents when it goes out of scope.
struct Dir {
    std::string path;
    Dir()
    {
        // mkdtemp writes the generated name over the X characters, so it needs a writable array
        // and not a string literal.
        char t[] = "/tmp/corvell-XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
    // Creates missing parents too, so "cache/sub" or a device below ".corvell-new" takes a single
    // call.
    std::string mkdir(const std::string& name) const
    {
        std::string p = path + "/" + name;
        g_mkdir_with_parents(p.c_str(), 0700);
        return p;
    }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path + "/" + name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(path + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& name) const { return access((path + "/" + name).c_str(), F_OK) == 0; }
    // Lists hidden names as well, leaving out only "." and "..". A staging directory or journal
    // left behind therefore breaks the comparisons with the expected names. The directory order is
    // unspecified, hence the sort.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        GDir* d = g_dir_open(path.c_str(), 0, nullptr);
        while (const char* n = g_dir_read_name(d)) out.emplace_back(n);
        g_dir_close(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string info(const std::string& name) { return "[General]\nName=" + name + "\nClass=0x000000\n\n[LinkKey]\nKey=00112233\n"; }

// `mac` may carry a leading directory, as in ".corvell-new/AA:BB:CC:DD:EE:02", which the restart
// cases use to place a device in a staging directory.
void device(const Dir& d, const char* mac, const std::string& content)
{
    d.mkdir(mac);
    d.write(std::string(mac) + "/info", content);
}

TEST(CorvellNames, KeyLinesAndTheDevicePrefix)
{
    // "Key=a=b" is split at its first '=', giving the value "a=b". "=novalue" has an empty key and
    // would become "General/" if it were kept.
    auto kv = parsekv("Top=1\n[General]\nName=YA H42\nBroken line\n=novalue\n[Link Key]\nKey=a=b\n[]\n");
    EXPECT_EQ(kv["/Top"], "1");
    EXPECT_EQ(kv["General/Name"], "YA H42");
    EXPECT_EQ(kv["Link Key/Key"], "a=b");
    // count() is used because operator[] would insert the very key that must be absent.
    EXPECT_EQ(kv.count("General/"), 0u);
    // "YA " has three characters, just over the limit, and becomes empty, while "YA" stays as it
    // is. The prefix needs its space and its upper case.
    struct Case {
        const char* value;
        const char* name;
    } cases[] = {{"YA H42", "H42"}, {"YAH42", "YAH42"}, {"YA ", ""}, {"YA", "YA"}, {"ya H42", "ya H42"}, {"H42", "H42"}};
    for (const auto& c : cases) EXPECT_EQ(device_name(c.value), c.name) << c.value;
    for (const char* ok : {"AA:BB:CC:DD:EE:FF", "00:11:22:33:44:55"}) EXPECT_TRUE(is_address(ok)) << ok;
    // The near misses each break one rule: lower case, five pairs, a wrong separator and a digit
    // too many.
    for (const char* bad : {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE", "AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:FFF", "cache", ""})
        EXPECT_FALSE(is_address(bad)) << bad;
}

TEST(CorvellSearch, FirstEntryByNameMustBeAnAdapterDirectory)
{
    // The first entry by name decides. "0-file" and "00-other" both sort before
    // "00:11:22:33:44:55", because '-' comes before '0' and ':', so the valid directory behind
    // them does not help. "zz" sorts after it and does no harm.
    struct Case {
        std::function<void(const Dir&)> setup;
        const char* error; // nullptr: found
    } cases[] = {
        {[](const Dir&) {}, "no local device dir found"},
        {[](const Dir& d) { d.write("0-file", "x"); d.mkdir("00:11:22:33:44:55"); },
         "found non-directory in bluetooth state directory"},
        {[](const Dir& d) { d.mkdir("00-other"); d.mkdir("00:11:22:33:44:55"); }, "found non-device directory: 00-other"},
        {[](const Dir& d) { d.mkdir("00:11:22:33:44:55"); d.mkdir("zz"); }, nullptr},
    };
    for (const auto& c : cases) {
        Dir d;
        c.setup(d);
        auto r = selectDevicePath(d.path);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, d.path + "/00:11:22:33:44:55");
        }
    }
    EXPECT_FALSE(selectDevicePath("/nonexistent/corvell"));
}

TEST(CorvellStore, ReadsNamedDevicesOnly)
{
    Dir d;
    device(d, kA, info("YA H42"));
    device(d, kB, "[General]\nClass=1\n");                 // no name: left out
    device(d, kC, info("YA H43") + "Alias=\xff\xfe\n");     // not UTF-8: left out
    // Neither these two names nor "settings" is an address, so they are passed over and their lack
    // of an "info" file is no error.
    d.mkdir("cache");
    d.mkdir("not-a-device");
    d.write("settings", "[General]\n");
    Store s(d.path);
    auto state = s.GetState();
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_EQ(state->size(), 1u);
    EXPECT_EQ(state->at("H42"), (Info{kA, info("YA H42")}));

    d.mkdir("AA:BB:CC:DD:EE:04"); // a device without "info" fails the whole call
    auto failed = s.GetState();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("AA:BB:CC:DD:EE:04/info"), std::string::npos);
}

TEST(CorvellStore, ReplacesEverythingWithModesAndRoundTripsByteForByte)
{
    Dir d;
    device(d, kA, info("YA OLD"));
    device(d, kB, info("YA OTHER"));
    d.mkdir("cache/sub");
    // "settings" is neither a device nor "cache", so a replacement has to leave it alone.
    d.write("settings", "kept");
    Store s(d.path);
    State next{{"H42", {kC, info("YA H42") + "\n\nTrailing=\"quoted\\\"\"\n"}}};
    ASSERT_TRUE(s.SetState(next));
    // The exact listing also proves that no staging directory or journal remains after a
    // successful swap.
    EXPECT_EQ(d.entries(), (std::vector<std::string>{kC, "settings"}));
    struct stat st;
    ASSERT_EQ(stat((d.path + "/" + kC).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((d.path + "/" + kC + "/info").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto back = s.GetState();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, next);
    EXPECT_EQ(bwc::dbusclient::encode(*back), bwc::dbusclient::encode(next));

    ASSERT_TRUE(s.SetState({}));
    EXPECT_EQ(d.entries(), std::vector<std::string>{"settings"});
}

TEST(CorvellStore, RefusedStatesChangeNothing)
{
    Dir d;
    device(d, kA, info("YA OLD"));
    d.mkdir("cache");
    Store s(d.path);
    auto before = d.entries();
    // The address becomes a directory name, so each of these has to be refused before anything is
    // written: one in the wrong case, one used twice, and one that would lead out of the adapter
    // directory.
    State bad_mac{{"H42", {"aa:bb:cc:dd:ee:01", info("YA H42")}}};
    State dup{{"H42", {kB, info("YA H42")}}, {"H43", {kB, info("YA H43")}}};
    State traversal{{"H42", {"../../etc", info("YA H42")}}};
    for (const State* st : {&bad_mac, &dup, &traversal}) {
        EXPECT_FALSE(s.SetState(*st));
        EXPECT_EQ(d.entries(), before);
        EXPECT_EQ(d.read(std::string(kA) + "/info"), info("YA OLD"));
    }
}

TEST(CorvellStore, FailedRenameKeepsTheOldSetWhole)
{
    // Two old entries, kA and "cache", have to go out and two new ones, kB and kC, have to come
    // in. Failing each of the first four renames in turn breaks the swap at different stages.
    for (int fail_at = 1; fail_at <= 4; ++fail_at) {
        SCOPED_TRACE(fail_at);
        Dir d;
        device(d, kA, info("YA OLD"));
        d.mkdir("cache");
        int calls = 0;
        Store s(d.path, StoreOps{[&](const char* a, const char* b) {
                    // Only one call fails, in the way rename(2) does, with -1 and errno set. The
                    // later renames work, so the store is able to move back what it had already
                    // moved.
                    if (++calls == fail_at) {
                        errno = EIO;
                        return -1;
                    }
                    return ::rename(a, b);
                }});
        State next{{"H42", {kB, info("YA H42")}}, {"H43", {kC, info("YA H43")}}};
        auto r = s.SetState(next);
        ASSERT_FALSE(r);
        EXPECT_EQ(d.entries(), (std::vector<std::string>{kA, "cache"}));
        EXPECT_EQ(d.read(std::string(kA) + "/info"), info("YA OLD"));
        // And the next replacement goes through.
        calls = 100;
        ASSERT_TRUE(s.SetState(next));
        EXPECT_EQ(d.entries(), (std::vector<std::string>{kB, kC}));
    }
}

TEST(CorvellStore, RestartInTheMiddleOfTheSwapFinishesIt)
{
    // `interrupted` builds what a stopped replacement leaves on disk, and `after` is the full
    // listing expected once recover() has run.
    struct Case {
        const char* label;
        std::function<void(const Dir&)> interrupted;
        std::vector<std::string> after;
    } cases[] = {
        {"moving the old set out",
         [](const Dir& d) {
             // With "out" in the journal the new set is already complete in ".corvell-new".
             // Recovery therefore goes forward: kA leaves, kB comes in, and neither kA nor "cache"
             // returns.
             device(d, kA, info("YA OLD"));      // still in place
             d.mkdir(".corvell-old/cache");      // already moved
             device(d, std::string(".corvell-new/") .append(kB).c_str(), info("YA H42"));
             d.write(".corvell-swap", "out");
         },
         {kB}},
        {"moving the new set in",
         [](const Dir& d) {
             // With "in" the old set has left completely and kB has arrived. Recovery has only to
             // bring in kC and clear away the old set.
             device(d, std::string(".corvell-old/").append(kA).c_str(), info("YA OLD"));
             device(d, kB, info("YA H42"));      // already in place
             device(d, std::string(".corvell-new/").append(kC).c_str(), info("YA H43"));
             d.write(".corvell-swap", "in");
         },
         {kB, kC}},
        {"staging, before the swap",
         [](const Dir& d) {
             // Without a journal the swap had not begun, so the staged kB is dropped and the old
             // set stays.
             device(d, kA, info("YA OLD"));
             device(d, std::string(".corvell-new/").append(kB).c_str(), info("YA H42"));
         },
         {kA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Dir d;
        c.interrupted(d);
        Store s(d.path);
        ASSERT_TRUE(s.recover());
        EXPECT_EQ(d.entries(), c.after);
        auto state = s.GetState();
        ASSERT_TRUE(state);
        // Every remaining entry must also be a readable device with a name, so the count of
        // devices equals the count of entries.
        EXPECT_EQ(state->size(), c.after.size());
    }
}

} // namespace
