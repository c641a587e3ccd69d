// The installed pendrak in the sandbox, reading the simulated platform's log stream (a file or a
// FIFO the test feeds) onto a tmpfs log volume, with the quota shim answering its quota reads and
// quota warnings sent through the simulator.
#include "quota_table.h"
#include "sim/platform/control/testing.h"

#include <gtest/gtest.h>

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>
#include <set>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace h = bwc::harness;

namespace {

// kRoot has to lie below kMount: the daemon is given both, its quota messages name the mount, and
// its files go under the root. kSub is a name relative to the root, not a path.
constexpr const char* kMount = "/var/spool/storage";
constexpr const char* kRoot = "/var/spool/storage/logs";
constexpr const char* kSub = "rotated";

// The empty line closes the record, so the message must not hold a newline itself. For "first" the
// result is "MESSAGE=first\n_PID=42\n\n".
std::string text_record(const std::string& message)
{
    return "MESSAGE=" + message + "\n_PID=42\n\n";
}

// The length is a parameter of its own rather than data.size(), so a test can announce more bytes
// than it supplies, as MalformedStreamsEndWithStatusOne does.
std::string binary_field(const std::string& key, const std::string& data, uint64_t length)
{
    // The eight length bytes are little-endian in the stream whatever the host's byte order is.
    uint64_t le = htole64(length);
    return key + "\n" + std::string(reinterpret_cast<const char*>(&le), sizeof le) + data + "\n";
}

// A record as it is stored: the firmware line becomes its last field.
std::string stored(const std::string& record, const std::string& fw = "1.2")
{
    std::string r = record;
    // A record ends in two newlines, and size() - 1 is the place of the second, so the line lands
    // after the last field and before the empty line. "MESSAGE=a\n\n" has 11 characters; inserting
    // at 10 gives "MESSAGE=a\nFW=1.2\n\n". An empty record is not allowed, as the position would
    // wrap round.
    r.insert(r.size() - 1, "FW=" + fw + "\n");
    return r;
}

// A file that cannot be opened reads as an empty string. Callers can therefore poll a log before
// the daemon has created it.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the real daemon as a child process against a fresh simulator and quota table for each test.
// A test first calls source(), then start() or start_serving(), and then either waits for
// exit_code() or feeds a FIFO through open_writer() and send(). Results are read from the log
// files, the daemon's output and the simulator's record of calls.
class PendrakTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto sim = bwc::sim::start_sim();
        ASSERT_TRUE(sim) << sim.error().message();
        sim_ = std::make_unique<bwc::sim::RunningSim>(std::move(*sim));
        // The same version is the default of stored(), so the two have to change together.
        ASSERT_TRUE(sim_->control.set_value("deviceinfo.Version", g_variant_new_string("1.2")));
        table_ = std::make_unique<h::QuotaTable>(dir_.path());
        table_->fail("*", "*", ESRCH); // no quotas unless a test sets some
        // The log volume outlives a single test. Logs left by an earlier one would be moved into
        // the sub-directory at start-up and upset the counts of moved files.
        fs::remove_all(kRoot);
    }

    // Call this before start(), so that the values are in place when the daemon asks for its log.
    // By default the stream comes in large writes without a pause; a small write_size forces
    // records to be split.
    void source(const std::string& path, guint32 write_size = 65536, guint32 delay_ms = 0)
    {
        ASSERT_TRUE(sim_->control.set_value("systemlog.Source", g_variant_new_string(path.c_str())));
        ASSERT_TRUE(sim_->control.set_value("systemlog.WriteSize", g_variant_new_uint32(write_size)));
        ASSERT_TRUE(sim_->control.set_value("systemlog.WriteDelayMs", g_variant_new_uint32(delay_ms)));
    }
    std::string source_file(const std::string& content)
    {
        // The counter gives each call its own name, stream1, stream2 and so on, so a test that
        // loops never overwrites an earlier stream. The temporary ofstream is closed at the end of
        // its statement, so the content is on disk before the path is returned.
        std::string path = dir_.file("stream" + std::to_string(++files_));
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The extra options come after the required ones. CommandLine uses the same list to reach
    // errors that show only when nothing required is missing.
    std::vector<std::string> args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> a = {"/usr/bin/pendrak", "-l", "-m", kMount, "-r", kRoot, "-s", kSub};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Returns once the process is launched, which is before it serves; this suits streams that end
    // by themselves. A fatal assertion leaves only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. Calling it again replaces the previous Process object.
    void start(std::vector<std::string> extra = {})
    {
        auto p = h::Process::start({.argv = args(std::move(extra)), .env = table_->env()});
        ASSERT_TRUE(p) << p.error().message();
        pendrak_ = std::move(*p);
    }
    // Started and serving: its name is owned once the stream, quota and rotation are set up.
    void start_serving(std::vector<std::string> extra = {})
    {
        ASSERT_NO_FATAL_FAILURE(start(std::move(extra)));
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.kvt.Pendrak", 10s)) << pendrak_->tail();
    }
    // Blocks until the daemon ends by itself. ASSERT macros need a void function, so a timeout is
    // recorded with ADD_FAILURE and reported as -1, which matches none of the expected statuses.
    int exit_code(h::Millis timeout = 20s)
    {
        auto st = pendrak_->wait(timeout);
        if (!st) {
            ADD_FAILURE() << st.error().message();
            return -1;
        }
        EXPECT_TRUE(st->exited()) << st->describe();
        return st->code;
    }

    // A FIFO as the stream; open_writer() once pendrak has asked for the stream.
    std::string fifo()
    {
        // The name is fixed, so this works once per test: a second mkfifo() on the same path fails
        // with EEXIST.
        std::string path = dir_.file("fifo");
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        return path;
    }
    void open_writer(const std::string& path)
    {
        // Opening a FIFO for writing blocks until somebody has it open for reading, hence the
        // order after start_serving(). The descriptor then stays open until TearDown(), because
        // closing it would end the stream, and the daemon exits with status 1 at the end of its
        // stream.
        writer_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer_, 0) << std::strerror(errno);
    }
    void send(const std::string& data)
    {
        // One write() must take the whole text, so this is meant for short records; a partial
        // write or an error fails the test.
        ASSERT_EQ(write(writer_, data.data(), data.size()), ssize_t(data.size()));
    }
    void TearDown() override
    {
        // Tests that read from a plain file never open a writer and leave the -1 in place.
        if (writer_ >= 0) close(writer_);
    }

    std::string log(const std::string& name) const { return read_file(std::string(kRoot) + "/" + name); }
    // The daemon writes from another process, so the file is read again in full until the text
    // appears. False means that the timeout passed without it.
    bool log_has(const std::string& name, const std::string& text, h::Millis timeout = 5s) const
    {
        return h::wait_until([&] { return log(name).find(text) != std::string::npos; }, timeout);
    }
    // Name -> content of the files moved into the sub-directory.
    std::map<std::string, std::string> moved() const
    {
        std::map<std::string, std::string> out;
        std::error_code ec;
        // With the error code, a sub-directory that does not exist gives an empty map instead of
        // an exception, which is the right answer before the first move.
        for (const auto& e : fs::directory_iterator(std::string(kRoot) + "/" + kSub, ec))
            out[e.path().filename().string()] = read_file(e.path());
        return out;
    }

    // Success means only that the request was answered. The files move when the next data arrives,
    // so a test has to send a record before it looks at moved().
    bwc::Status rotate_logs()
    {
        auto r = bwc::dbus::call(sim_->bus.get(), "com.norv.kvt.Pendrak", "/com/norv/kvt/Pendrak",
                                 "com.norv.kvt.Pendrak", "RotateLogs", nullptr, "()", 5000);
        if (!r) return bwc::fail(r.error());
        return {};
    }
    void warn(uint32_t type, uint64_t id)
    {
        // The simulator emits the signal on the test's behalf. The id fills both 64-bit places of
        // the "(utuuut)" body and the type the third place. The guint64 casts matter because
        // g_variant_new() takes variable arguments and reads 64 bits for each "t".
        auto r = bwc::dbus::call(
            sim_->bus.get(), "com.norv.sim.Platform1", "/com/norv/sim/Platform1",
            "com.norv.sim.Platform1", "EmitSignal",
            g_variant_new("(sssv)", "/", "com.system.quota.warning", "warning",
                          g_variant_new("(utuuut)", 0u, guint64(id), type, 7u, 0u, guint64(id))),
            nullptr, 5000);
        ASSERT_TRUE(r) << r.error().message();
    }

    // Members are destroyed in reverse order, so the Process goes before the quota table, the
    // simulator and finally the directory that holds the streams and the FIFO.
    h::TempDir dir_;
    std::unique_ptr<bwc::sim::RunningSim> sim_;
    std::unique_ptr<h::QuotaTable> table_;
    std::unique_ptr<h::Process> pendrak_;
    int writer_ = -1;
    int files_ = 0;
};

TEST_F(PendrakTest, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says; // a line of standard error
    };
    // The size limits are decimal and count bytes when there is no suffix: 4999K is 4,999,000 and
    // falls just short of 5 MB, 101M is above 100 MB, and 20 is twenty bytes. Each of these cases
    // leaves with status 1 before any stream is needed.
    const Case cases[] = {
        {{"/usr/bin/pendrak", "--help"}, 0, "--mountpath"},
        {{"/usr/bin/pendrak", "-r", kRoot, "-s", kSub}, 1, "^Error: Missing mount path$"},
        {{"/usr/bin/pendrak", "-m", kMount, "-s", kSub}, 1, "^Error: Missing log root directory$"},
        {{"/usr/bin/pendrak", "-m", kMount, "-r", kRoot}, 1,
         "^Error: Missing sub directory for rotated files$"},
        {args({"-S", "4999K"}), 1, "^Error: Invalid max log size$"},
        {args({"-S", "101M"}), 1, "^Error: Invalid max log size$"},
        {args({"-S", "20"}), 1, "^Error: Invalid max log size$"},
        {args({"--bogus"}), 1, "^Error: Illegal arguments$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = h::run({.argv = c.args, .env = table_->env(), .echo = false}, 10s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status.code, c.status) << r->err();
        EXPECT_NE(r->err().find("5.0 MB"), std::string::npos) << "the usage text is shown";
        bool found = false;
        // The pattern is tried on one line at a time, so ^ and $ pin the whole error line even
        // though the usage text is printed with it.
        for (const auto& l : r->lines)
            found = found || (l.stream == h::Stream::Err && std::regex_search(l.text, std::regex(c.says)));
        EXPECT_TRUE(found) << r->err();
    }
}

TEST_F(PendrakTest, ABadPriorityWarnsAndAsksForOneToSix)
{
    // An empty stream ends at once, so the daemon stops without being told to and exit_code() can
    // collect it.
    ASSERT_NO_FATAL_FAILURE(source(source_file("")));
    ASSERT_NO_FATAL_FAILURE(start({"-p9", "-S", "5MB"}));
    EXPECT_TRUE(pendrak_->wait_for_line("Invalid log priority '9', using default '6'", 10s));
    EXPECT_TRUE(pendrak_->wait_for_line("Using maximum log size of 5.0 MB", 10s));
    EXPECT_EQ(exit_code(), 1) << "the stream ended";
    auto calls = sim_->control.calls("com.norv.SystemLog1", "GetLog");
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 1u);
    // The refused 9 must not reach the platform: the request carries the default 6 as the upper
    // end of the range.
    EXPECT_EQ(calls->at(0).args.print(), "(true, {'priority': '1..6'})");
}

TEST_F(PendrakTest, RecordsInSmallWritesAreStoredWholeWithTheFirmwareLast)
{
    // Binary data with newlines, "=" and NUL bytes: it must cross many reads untouched.
    std::string blob;
    // The order of the tests decides each byte: 7 gives a newline, 5 gives "=", and 35, which both
    // divide, gives a newline. The NUL comes from 256, which neither 7 nor 5 divides and whose
    // remainder by 256 is 0, so the loop has to run past 256.
    for (int i = 0; i < 300; ++i) blob += char(i % 7 == 0 ? '\n' : i % 5 == 0 ? '=' : i % 256);
    const std::string records[] = {
        "MESSAGE=one field\n\n",
        "MESSAGE=with binary\n" + binary_field("BLOB", blob, blob.size()) + "_PID=7\n\n",
        "MESSAGE=carriage\rreturn\n_PID=8\n\n",
    };
    std::string stream, expected;
    for (const auto& r : records) {
        stream += r;
        expected += stored(r);
    }
    // Checks the helper against a literal, since all the later comparisons rest on it.
    EXPECT_EQ(stored(records[0]), "MESSAGE=one field\nFW=1.2\n\n");
    // One byte per write, and sizes that split the length bytes and lines at odd places.
    for (guint32 write_size : {1u, 5u, 13u}) {
        SCOPED_TRACE(write_size);
        ASSERT_NO_FATAL_FAILURE(source(source_file(stream), write_size, 1));
        ASSERT_NO_FATAL_FAILURE(start());
        // The daemon has exited before the log is read, so the file is complete and can be
        // compared as a whole without polling.
        EXPECT_EQ(exit_code(30s), 1) << "the end of the stream is fatal";
        EXPECT_TRUE(pendrak_->has_line("Syslog API"));
        EXPECT_EQ(log("boot.log"), expected);
        struct stat st;
        ASSERT_EQ(stat((std::string(kRoot) + "/boot.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // The next round starts without a boot.log, so the comparison and the mode check can only
        // see a file that this round created.
        fs::remove_all(kRoot);
    }
}

TEST_F(PendrakTest, MalformedStreamsEndWithStatusOne)
{
    struct Case {
        const char* name;
        std::string stream;
        const char* says;
    };
    // The two refused lengths come with no data at all, so the daemon has to reject them on the
    // number alone and not after trying to read that much.
    const Case cases[] = {
        {"length 2^64-1", "MESSAGE=x\n" + binary_field("B", "", ~uint64_t{0}), "binary field of"},
        {"length at the limit", "MESSAGE=x\n" + binary_field("B", "", 13631487), "binary field of"},
        {"record without an ending", "\n", "Unexpected end of log record"},
        // One below the limit is a valid length: the stream then ends inside the field.
        {"length below the limit", "MESSAGE=x\n" + binary_field("B", "abc", 13631486),
         "Syslog API"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sound record in front shows two things at once: what was complete before the error
        // is kept, and nothing of the broken record reaches the file.
        ASSERT_NO_FATAL_FAILURE(source(source_file(text_record("good") + c.stream)));
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(exit_code(), 1);
        EXPECT_TRUE(pendrak_->has_line(c.says)) << pendrak_->tail();
        EXPECT_EQ(log("boot.log"), stored(text_record("good")));
        // "Syslog API" is the message for a stream that ends. It is expected in the last case,
        // where the field is cut short, and must be absent where the format itself is refused.
        if (std::string(c.says) != "Syslog API") {
            EXPECT_FALSE(pendrak_->has_line("Syslog API")) << "a format error, not the end";
        }
        fs::remove_all(kRoot);
    }
}

TEST_F(PendrakTest, FilesSwitchAboveTheMaximumSize)
{
    // About 13 MB in records of 1000 bytes: boot.log, then log1.log, which becomes log2.log, then
    // a new log1.log.
    std::string stream, expected;
    // Each record has 978 characters plus the digits of i, so about 13,200 records are needed. The
    // firmware line adds 7 bytes to each, which makes roughly 13.1 MB stored: two files just above
    // 5 MB and a third of about 3.1 MB.
    for (int i = 0; stream.size() < 13000000; ++i) {
        std::string r = text_record(std::to_string(i) + std::string(960, 'x'));
        stream += r;
        expected += stored(r);
    }
    ASSERT_NO_FATAL_FAILURE(source(source_file(stream)));
    ASSERT_NO_FATAL_FAILURE(start({"-S", "5MB"}));
    EXPECT_EQ(exit_code(60s), 1);
    std::string boot = log("boot.log"), first = log("log2.log"), last = log("log1.log");
    EXPECT_GT(boot.size(), 5000000u);
    // A file is left only after it has passed the maximum, so it ends slightly above it. A stored
    // record is at most 990 bytes, and the bound leaves room for two of them.
    EXPECT_LT(boot.size(), 5002000u);
    EXPECT_GT(first.size(), 5000000u);
    EXPECT_LT(first.size(), 5002000u);
    // Oldest first: the second switch renamed the first log1.log to log2.log, so log2.log holds
    // the middle part and log1.log the end.
    std::string all = boot + first + last;
    // The form with four iterators stops at the shorter string, so a truncated log is handled too.
    // The comparison below sits in EXPECT_TRUE because EXPECT_EQ would print both strings of 13 MB
    // on a failure.
    auto diverge = std::mismatch(all.begin(), all.end(), expected.begin(), expected.end());
    EXPECT_TRUE(all == expected) << "nothing lost, nothing twice, in order: " << all.size()
                                 << " bytes stored of " << expected.size() << ", first difference at "
                                 << (diverge.first - all.begin());
}

TEST_F(PendrakTest, RotateLogsWhileIdleMovesAllThreeFilesAtTheNextData)
{
    std::string path = fifo();
    ASSERT_NO_FATAL_FAILURE(source(path));
    ASSERT_NO_FATAL_FAILURE(start_serving());
    ASSERT_NO_FATAL_FAILURE(open_writer(path));
    ASSERT_NO_FATAL_FAILURE(send(text_record("first")));
    ASSERT_TRUE(log_has("boot.log", "first"));
    // Written by the test itself, so that all three names exist without sending 10 MB through the
    // stream.
    std::ofstream(std::string(kRoot) + "/log1.log") << "one\n";
    std::ofstream(std::string(kRoot) + "/log2.log") << "two\n";

    ASSERT_TRUE(rotate_logs());
    EXPECT_TRUE(pendrak_->wait_for_line("rotating logs\\.\\.\\.", 5s));
    // That nothing happens can only be seen by allowing time for it; the same holds for the other
    // fixed sleeps in these tests.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(moved().empty()) << "nothing moves before data arrives";

    ASSERT_NO_FATAL_FAILURE(send(text_record("second")));
    // The move comes before the write of the new data, so once "second" is visible the
    // sub-directory can be read without further waiting.
    ASSERT_TRUE(log_has("log1.log", "second")) << "the next data goes to log1.log";
    auto files = moved();
    ASSERT_EQ(files.size(), 3u);
    std::set<std::string> stems;
    // Cutting at the last underscore removes the file's own name:
    // "systemlog_20240131_235959_boot.log" leaves "systemlog_20240131_235959".
    for (const auto& [name, content] : files) stems.insert(name.substr(0, name.rfind('_')));
    EXPECT_EQ(stems.size(), 1u) << "one time stamp for the three";
    const std::string stem = *stems.begin();
    EXPECT_TRUE(std::regex_match(stem, std::regex("systemlog_[0-9]{8}_[0-9]{6}"))) << stem;
    EXPECT_EQ(files[stem + "_boot.log"], stored(text_record("first")));
    EXPECT_EQ(files[stem + "_log1.log"], "one\n");
    EXPECT_EQ(files[stem + "_log2.log"], "two\n");
    EXPECT_FALSE(fs::exists(std::string(kRoot) + "/boot.log"));

    // SIGHUP asks for the same; a second move within the second keeps both sets.
    ASSERT_TRUE(pendrak_->signal(SIGHUP));
    EXPECT_TRUE(pendrak_->wait_for_line("Rotate log files", 5s));
    ASSERT_NO_FATAL_FAILURE(send(text_record("third")));
    ASSERT_TRUE(log_has("log1.log", "third"));
    files = moved();
    // Only log1.log existed this time, so the second move adds one file to the three.
    ASSERT_EQ(files.size(), 4u);
    std::string all;
    for (const auto& [name, content] : files) all += content;
    EXPECT_NE(all.find("second"), std::string::npos) << "the first log1.log is kept";
    // Within the same second the second move's name carries a counter.
    std::string second_name;
    for (const auto& [name, content] : files)
        if (content.find("second") != std::string::npos) second_name = name;
    // Both outcomes are valid because the test does not control the daemon's clock: the same
    // second gives the stem with ".1", a later second gives another stem.
    if (second_name.starts_with(stem + ".")) {
        EXPECT_EQ(second_name, stem + ".1_log1.log");
    } else {
        EXPECT_NE(second_name.substr(0, stem.size()), stem) << second_name;
    }
    EXPECT_EQ(log("log1.log"), stored(text_record("third")));

    // A requested stop is a success, whereas the end of the stream gives status 1.
    auto st = pendrak_->terminate(5s);
    EXPECT_TRUE(st.success()) << st.describe();
    EXPECT_TRUE(pendrak_->has_line("Caught termination signal, shutting down"));
}

TEST_F(PendrakTest, StartUpMovesOldFilesAndReadsTheFirmwareOnce)
{
    fs::create_directories(kRoot);
    std::ofstream(std::string(kRoot) + "/boot.log") << "old boot\n";
    // With the value gone the version lookup fails. That is not fatal: the daemon logs it and
    // stores the records without a firmware line, hence the comparison with text_record() and not
    // stored() below.
    ASSERT_TRUE(sim_->control.remove_value("deviceinfo.Version"));
    std::string path = fifo();
    ASSERT_NO_FATAL_FAILURE(source(path));
    ASSERT_NO_FATAL_FAILURE(start_serving());
    EXPECT_TRUE(pendrak_->wait_for_line("Failed to get the FW version line: Failed to unpack 'Version'", 5s));
    // No wait is needed, since start_serving() returns only after the start-up rotation is done.
    auto files = moved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, "old boot\n");
    ASSERT_NO_FATAL_FAILURE(open_writer(path));
    ASSERT_NO_FATAL_FAILURE(send(text_record("no firmware")));
    EXPECT_TRUE(log_has("boot.log", "no firmware"));
    EXPECT_EQ(log("boot.log"), text_record("no firmware"));
    auto st = pendrak_->terminate(5s);
    EXPECT_TRUE(st.success()) << st.describe();
}

// Quota under the shim. The collector runs as root (uid 0) on the tmpfs volume.
class PendrakQuota : public PendrakTest {
protected:
    // The limits are in units of 1024 bytes and the usage is in bytes, so 100 * 1024 is exactly
    // the soft limit. The entry for user 0 takes effect over the ESRCH answer from SetUp(). Call
    // it before start_on_fifo() if quotas are to be enabled at start-up.
    void set_usage(uint64_t bytes) { table_->set("*", "0", 100, 200, bytes); }
    // Starts on a FIFO and writes one record.
    void start_on_fifo()
    {
        // On return the daemon is serving and the writer is open, with nothing sent yet.
        path_ = fifo();
        ASSERT_NO_FATAL_FAILURE(source(path_));
        ASSERT_NO_FATAL_FAILURE(start_serving());
        ASSERT_NO_FATAL_FAILURE(open_writer(path_));
    }
    // Counts matching lines, not matches within a line, so a test can demand that something was
    // logged exactly once.
    size_t count(const std::string& regex) const
    {
        std::regex re(regex);
        size_t n = 0;
        for (const auto& l : pendrak_->lines()) n += std::regex_search(l.text, re);
        return n;
    }
    std::string path_;
};

TEST_F(PendrakQuota, UsageAtTheSoftLimitStopsReadingUntilAWarningOfType10)
{
    set_usage(100 * 1024);
    ASSERT_NO_FATAL_FAILURE(start_on_fifo());
    EXPECT_TRUE(pendrak_->has_line("Quota exceeded for user 'root'"));
    ASSERT_NO_FATAL_FAILURE(send(text_record("held back")));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(std::string(kRoot) + "/boot.log")) << "no watch while exceeded";

    // The usage has to drop before the warning is sent, because the warning is what makes the
    // daemon read its quota again. The held record is not lost: it stays in the stream and is
    // stored once the watch is back.
    set_usage(10);
    ASSERT_NO_FATAL_FAILURE(warn(10, 0));
    EXPECT_TRUE(pendrak_->wait_for_line("Re-enabled I/O channel watch with ID [0-9]+", 5s));
    EXPECT_TRUE(log_has("boot.log", "held back"));
}

TEST_F(PendrakQuota, TwoSoftLimitWarningsPauseOnceAndAnotherUsersWarningRereads)
{
    set_usage(10);
    ASSERT_NO_FATAL_FAILURE(start_on_fifo());
    EXPECT_TRUE(pendrak_->has_line("Quota is enabled for user 'root' \\(UID=0\\)"));

    // Another user's warning: our quota is read again and found within range; reading goes on.
    size_t reads = table_->reads().size();
    ASSERT_NO_FATAL_FAILURE(warn(6, 1000));
    // The start-up's read logged "is within range" too: wait for the read itself.
    EXPECT_TRUE(h::wait_until([&] { return table_->reads().size() > reads; }, 5s));
    EXPECT_TRUE(pendrak_->wait_for_line("is within range", 5s));
    std::this_thread::sleep_for(100ms);
    // Exactly one read per warning; the short sleep before gives a surplus read time to show up.
    EXPECT_EQ(table_->reads().size(), reads + 1);
    ASSERT_NO_FATAL_FAILURE(send(text_record("still read")));
    EXPECT_TRUE(log_has("boot.log", "still read"));

    // Our own soft limit, twice: one pause.
    set_usage(300 * 1024);
    // 300 KiB is above the hard limit of 200 KiB as well. The second warning finds the watch
    // already removed and must change nothing.
    ASSERT_NO_FATAL_FAILURE(warn(6, 0));
    ASSERT_NO_FATAL_FAILURE(warn(6, 0));
    EXPECT_TRUE(pendrak_->wait_for_line("Removing I/O channel watch [0-9]+ due to exceeded quota \\(cb\\)", 5s));
    EXPECT_TRUE(h::wait_until([&] { return count("Quota for '/var/spool/storage' is now exceeded") == 2; }, 5s))
        << "the other user's warning and the first of ours";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("due to exceeded quota \\(cb\\)"), 1u);
    EXPECT_EQ(count("Quota for '/var/spool/storage' is now exceeded"), 2u);
    ASSERT_NO_FATAL_FAILURE(send(text_record("paused")));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log("boot.log").find("paused"), std::string::npos);
}

TEST_F(PendrakQuota, WithoutQuotasItNeverPauses)
{
    // The shim's table says ESRCH for every read (set up by the fixture).
    ASSERT_NO_FATAL_FAILURE(start_on_fifo());
    // The line is read from the daemon's output by a thread of its own: wait for it.
    EXPECT_TRUE(pendrak_->wait_for_line("Running without using disk quota on '/var/spool/storage'", 5s));
    ASSERT_NO_FATAL_FAILURE(warn(6, 0));
    ASSERT_NO_FATAL_FAILURE(send(text_record("always read")));
    EXPECT_TRUE(log_has("boot.log", "always read"));
    EXPECT_FALSE(pendrak_->has_line("Removing I/O channel watch"));
    // The single read is the one at start-up, which found that there are no quotas; the warning
    // must not cause another.
    EXPECT_EQ(table_->reads().size(), 1u) << "a disabled quota is never read again";
}

TEST_F(PendrakQuota, APlainExt4LoopMountAnswersEsrch)
{
    h::LoopExt4 volume;
    // mount() returns the reason for a failure and an empty string on success, so the test is
    // skipped where a loop mount is not possible.
    if (std::string why = volume.mount(dir_.path()); !why.empty()) GTEST_SKIP() << why;
    table_ = std::make_unique<h::QuotaTable>(dir_.path()); // empty: the kernel answers
    std::string root = volume.mount_point() + "/logs";
    std::string path = fifo();
    ASSERT_NO_FATAL_FAILURE(source(path));
    // Started by hand because args() is tied to kMount and kRoot. The polling below reads the file
    // directly for the same reason, as log_has() looks only under kRoot.
    auto p = h::Process::start({.argv = {"/usr/bin/pendrak", "-l", "-m", volume.mount_point(), "-r",
                                         root, "-s", kSub},
                                .env = table_->env()});
    ASSERT_TRUE(p) << p.error().message();
    pendrak_ = std::move(*p);
    EXPECT_TRUE(pendrak_->wait_for_line("Running without using disk quota on", 10s));
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.kvt.Pendrak", 10s));
    ASSERT_NO_FATAL_FAILURE(open_writer(path));
    ASSERT_NO_FATAL_FAILURE(send(text_record("on ext4")));
    EXPECT_TRUE(h::wait_until([&] { return read_file(root + "/boot.log").find("on ext4") != std::string::npos; }, 5s));
    // The volume is local to this test and goes away at its end, ahead of the fixture's members.
    // The daemon has to stop first, as it still works with files on that mount.
    pendrak_->terminate(5s);
}

} // namespace
