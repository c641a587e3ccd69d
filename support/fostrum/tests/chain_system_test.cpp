// The core-dump chain with the installed programs: fostrum subscribes through the bus-activated
// ulvenor; kavrel, run as the kernel would run it (as root, three arguments, the image on its
// standard input), hands the dump over.
#include "tests/harness/harness.h"

#include "base/dbus.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
namespace h = bwc::harness;
namespace fs = std::filesystem;

namespace {

// SetUp makes /run/ulvenor while this path goes through /var/run, so the tests count on /var/run
// leading to /run.
constexpr const char* kSubscriberFile = "/var/run/ulvenor/current_subscriber";

// A file that cannot be opened gives an empty string instead of an error, so a caller cannot tell
// a missing file from an empty one. The stream-buffer iterators skip no white space, which the
// byte comparisons need.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fixed seed gives the same bytes on each run, so a failed comparison can be repeated. Each
// draw keeps only its low eight bits.
std::string random_blob(size_t size, unsigned seed)
{
    std::string b(size, '\0');
    std::mt19937 rng(seed);
    for (auto& c : b) c = char(rng());
    return b;
}

// Members are destroyed in reverse order, so the handle of the fostrum process goes before the
// temporary directory it stores into.
class Chain : public ::testing::Test {
protected:
    // Leaves fostrum stopped, so that a test can first arrange the subscriber file or check what
    // happens without a subscriber. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        // The service's run-time directory, as the platform's tmpfiles entry makes it.
        fs::create_directories("/run/ulvenor");
        passwd* pw = getpwnam("ulvenor");
        ASSERT_TRUE(pw) << "the sandbox has no ulvenor account";
        ASSERT_EQ(chown("/run/ulvenor", pw->pw_uid, pw->pw_gid), 0);
        chmod("/run/ulvenor", 0755);
        fs::remove(kSubscriberFile); // the tests share one sandbox
        ASSERT_FALSE(tmp_.path().empty());
        // Given without a trailing "/": the dumps must still land inside it.
        dumps_ = tmp_.file("dumps");
        fs::create_directory(dumps_);
    }

    // Waiting for the log line makes the subscription complete before the test goes on. A kavrel
    // started earlier could find no subscriber file and throw its dump away.
    void start_fostrum()
    {
        auto p = h::Process::start({.argv = {"/usr/bin/fostrum", dumps_}});
        ASSERT_TRUE(p) << p.error().message();
        fostrum_ = std::move(*p);
        auto line = fostrum_->wait_for_line("Subscribed for coredumps", 20s);
        ASSERT_TRUE(line) << line.error().message();
    }

    // Runs kavrel to its end with the file at stdin_path as the image. It returns a value, which
    // rules out ASSERT macros, so a run that fails or times out is recorded as a test failure and
    // an empty result is handed back.
    h::RunResult kavrel(std::vector<std::string> args, const std::string& stdin_path)
    {
        std::vector<std::string> argv{"/usr/bin/kavrel"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = h::run({.argv = argv, .stdin_path = stdin_path}, 60s);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : h::RunResult{};
    }

    // The temporary stream is closed at the end of its statement, so the bytes are on file before
    // the path is returned. Opening truncates, which lets the cases reuse the name "core".
    std::string image(const std::string& name, const std::string& bytes)
    {
        std::string path = tmp_.file(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    h::TempDir tmp_;
    std::string dumps_;
    std::unique_ptr<h::Process> fostrum_;
};

} // namespace

TEST_F(Chain, DumpsReachTheStoreByteForByte)
{
    start_fostrum();
    auto stored = read_all(kSubscriberFile);
    // The whole content must match: a unique bus name, a comma and the object path, as in
    // ":1.42,/com/norv/bwc/Fostrum". A trailing newline would already fail.
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(:1\.[0-9]+,/com/norv/bwc/Fostrum)"))) << stored;

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string bytes;
        int code;
        const char* file; // null: no file may appear
    };
    // File names carry the time in UTC: 1706745599 is one second before February 2024 and gives
    // 20240131_235959. Leading digits are enough, so "12ab" counts as 12 seconds, while "abc" has
    // none and is refused. With two arguments kavrel gives up before it looks for a subscriber.
    const Case cases[] = {
        {"a blob", {"0", "123", "cam"}, random_blob(1 << 20, 1), 0, "cam_123_19700101_000000.core"},
        {"an empty image", {"1706745599", "7", "app"}, "", 0, "app_7_20240131_235959.core"},
        {"digits then letters", {"12ab", "123", "cam"}, "x", 0, "cam_123_19700101_000012.core"},
        {"no digits", {"abc", "123", "cam"}, "x", 1, nullptr},
        {"a name with a slash", {"0", "1", "../evil"}, "x", 1, nullptr},
        {"two arguments", {"0", "123"}, "x", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Dumps of earlier cases stay in the directory, so a refused case is judged by an
        // unchanged count and not by an empty directory.
        auto before = std::distance(fs::directory_iterator(dumps_), {});
        auto r = kavrel(c.args, image("core", c.bytes));
        EXPECT_EQ(r.status.code, c.code) << r.status.describe();
        if (!c.file) {
            EXPECT_EQ(std::distance(fs::directory_iterator(dumps_), {}), before);
            continue;
        }
        std::string path = dumps_ + "/" + c.file;
        ASSERT_TRUE(fs::exists(path));
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
        EXPECT_TRUE(read_all(path) == c.bytes) << "the stored dump differs from the image";
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask 07777 takes in the set-id and sticky bits, so these must be clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // Had the slash been accepted, "dumps/../evil_1_..." would have landed beside the dump
    // directory, where the counts in the loop cannot see it.
    EXPECT_FALSE(fs::exists(tmp_.file("evil_1_19700101_000000.core")));
}

// The kernel writes the image into a pipe as the crashing process is read; a slow producer must
// still give the whole dump. Meanwhile kavrel is looked at: it runs as ulvenor, without the
// supplementary groups of root and unable to gain privileges.
TEST_F(Chain, ASlowPipeGivesTheWholeDumpToAnUnprivilegedHandler)
{
    start_fostrum();
    std::string fifo = tmp_.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The blob is 262149 bytes, more than a pipe holds by default (64 KiB), so the writes below
    // get through only while the other side keeps reading.
    std::string blob = random_blob(256 * 1024 + 5, 2);
    // Opened read-write, the FIFO needs no reader yet; once this descriptor is closed the handler
    // sees the end of the image.
    int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Started directly and not through the kavrel helper, which returns only after the program has
    // ended. While this test holds the pipe open the image has no end, so the handler is still
    // waiting for its reply when its status is read. O_CLOEXEC on the descriptor matters here: a
    // copy inherited by the handler would keep the end of the image from showing.
    auto handler = h::Process::start({.argv = {"/usr/bin/kavrel", "0", "99", "slow"}, .stdin_path = fifo});
    ASSERT_TRUE(handler) << handler.error().message();
    passwd* pw = getpwnam("ulvenor");
    ASSERT_TRUE(pw);
    std::string id = std::to_string(pw->pw_uid);
    // No-new-privileges comes first and the user last: once both show, the drop is complete.
    std::string status;
    // The four numbers are the real, effective, saved and file-system user ids. All must be the
    // account's, since a saved id of 0 would allow a return to root.
    std::regex uid_line("Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n");
    EXPECT_TRUE(h::wait_until([&] {
        status = read_all("/proc/" + std::to_string((*handler)->pid()) + "/status");
        return status.find("NoNewPrivs:\t1") != std::string::npos && std::regex_search(status, uid_line);
    }, 10s)) << "kavrel never ran as ulvenor with no-new-privileges:\n" << status;
    // The group checks use the same snapshot of the status file. kavrel sets its groups before its
    // user, so once the user shows, the group lines are final.
    std::string gid = std::to_string(pw->pw_gid);
    EXPECT_TRUE(std::regex_search(status, std::regex("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n")))
        << status;
    // The kernel writes a space after each group, hence the optional "gid " before the newline.
    // Any further group, such as root's 0, breaks the match.
    EXPECT_TRUE(std::regex_search(status, std::regex("Groups:\t(" + gid + " )?\n"))) << status;

    // Eight writes of 32768 bytes reach offset 262144, then a ninth carries the last 5. The pauses
    // make the reader run dry between the pieces, and a short read must not be taken for the end.
    for (size_t off = 0; off < blob.size(); off += 32 * 1024) {
        size_t n = std::min<size_t>(32 * 1024, blob.size() - off);
        ASSERT_EQ(write(fd, blob.data() + off, n), ssize_t(n));
        std::this_thread::sleep_for(50ms);
    }
    close(fd);
    auto done = (*handler)->wait(30s);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(done->success()) << done->describe();
    EXPECT_TRUE(read_all(dumps_ + "/slow_99_19700101_000000.core") == blob);
}

TEST_F(Chain, TheDumpDirectoryIsMadeAgainWhenItWentAway)
{
    start_fostrum();
    // fostrum has already accepted the directory at its start, so only the handling of a later
    // dump can bring it back.
    fs::remove_all(dumps_);
    auto r = kavrel({"0", "5", "cam"}, image("core", "again"));
    EXPECT_TRUE(r.status.success()) << r.status.describe();
    struct stat st {};
    ASSERT_EQ(stat(dumps_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    EXPECT_EQ(read_all(dumps_ + "/cam_5_19700101_000000.core"), "again");

    // A regular file where the directory was: refused, the file left alone.
    fs::remove_all(dumps_);
    std::ofstream(dumps_) << "not a directory";
    // The handler's exit status shows that fostrum's refusal travels back over the bus to kavrel.
    EXPECT_EQ(kavrel({"0", "6", "cam"}, image("core", "x")).status.code, 1);
    EXPECT_EQ(read_all(dumps_), "not a directory");
    fs::remove(dumps_);
}

TEST_F(Chain, DumpsWithoutALiveSubscriberAreThrownAway)
{
    // No subscriber file at all.
    fs::remove(kSubscriberFile);
    EXPECT_EQ(kavrel({"0", "123", "cam"}, image("core", "x")).status.code, 1);
    // A subscriber that has left the bus.
    std::ofstream(kSubscriberFile) << ":1.9999,/com/norv/bwc/Fostrum";
    // The content is well formed, so kavrel gets past the parsing and fails only when it calls a
    // bus name that nobody holds.
    EXPECT_EQ(kavrel({"0", "123", "cam"}, image("core", "x")).status.code, 1);
    // A file that cannot be parsed.
    std::ofstream(kSubscriberFile) << ":1.9999";
    EXPECT_EQ(kavrel({"0", "123", "cam"}, image("core", "x")).status.code, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dumps_), {}), 0);
}

TEST_F(Chain, OnlyTheCoreDumpHandlerMayHandOverDumps)
{
    start_fostrum();
    auto bus = bwc::dbus::system_bus();
    ASSERT_TRUE(bus);
    int fd = open(image("core", "not a dump").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The list takes over the descriptor, so it is not closed here; dropping the list closes it.
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    // Makes the same call as kavrel but from the test's own root connection. The last 0 in the
    // arguments is an index into the descriptor list, not a descriptor.
    auto r = bwc::dbus::call_with_fds(bus->get(), "com.norv.bwc.Fostrum", "/com/norv/bwc/Fostrum",
                                      "com.norv.Ulvenor1.Callback", "HandleCoreDump",
                                      g_variant_new("(sssh)", "0", "1", "root", 0), nullptr, 10000, fds);
    g_object_unref(fds);
    ASSERT_FALSE(r) << "root handed over a dump";
    // The exact error name tells a refusal apart from a timeout or an unknown method, which would
    // also make the call fail.
    EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(std::distance(fs::directory_iterator(dumps_), {}), 0);
}

TEST_F(Chain, TerminationUnsubscribes)
{
    start_fostrum();
    // Seeing the file first proves that its absence below comes from the termination and not from
    // a subscription that was never written.
    ASSERT_TRUE(fs::exists(kSubscriberFile));
    auto status = fostrum_->terminate(10s);
    EXPECT_TRUE(status.success()) << status.describe();
    EXPECT_FALSE(fostrum_->killed());
    EXPECT_FALSE(fs::exists(kSubscriberFile));
    EXPECT_EQ(kavrel({"0", "123", "cam"}, image("core", "x")).status.code, 1);
}

TEST_F(Chain, TheStoreRefusesABadDirectory)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* line;
    };
    std::string file = image("plain", "x");
    // "<3>" is the syslog prefix for an error. The multiline flag lets ^ and $ match at each line
    // of the output, so other messages may stand around the expected one.
    const Case cases[] = {
        {"no argument", {}, "^<3>Usage: .*fostrum <COREDUMPS directory>$"},
        {"a missing directory", {tmp_.file("none")}, "does not exist or is not a directory$"},
        {"a regular file", {file}, "does not exist or is not a directory$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{"/usr/bin/fostrum"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A fostrum that accepted its arguments would stay running, so the time limit turns a
        // missing refusal into a failure.
        auto r = h::run({.argv = argv}, 20s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status.code, 1);
        EXPECT_TRUE(std::regex_search(r->err(), std::regex(c.line, std::regex::multiline))) << r->err();
    }
}
