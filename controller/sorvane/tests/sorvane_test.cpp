// sorvane against Apache's WebDAV store: mod_dav_fs writes a PUT into ".davfs.tmpXXXXXX" beside
// its target and renames it at the end, so a collection named "tmp" holds real temporary files.
#include "tests/faults/relay.h"
#include "tests/harness/harness.h"
#include "webdav_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace h = bwc::harness;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void touch(const std::string& path, const std::string& data = "x")
{
    // The stream is a temporary that closes at the end of the statement, so the content is written
    // out on return. An existing file is emptied first.
    std::ofstream(path, std::ios::binary) << data;
}

// Uses the steady clock, so a change of the system time during the long waits does not distort the
// measured timeouts.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Names in `dir` that begin with ".davfs.tmp".
std::vector<std::string> temp_files(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code given, a directory that cannot be opened yields an empty list instead of
    // an exception.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(".davfs.tmp", 0) == 0) out.push_back(e.path().string());
    return out;
}

std::vector<pid_t> apache_processes()
{
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        // Directories in /proc with purely numeric names are processes. One that ends between the
        // listing and the read leaves `c` empty and is passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(e.path() / "comm");
        std::string c;
        std::getline(comm, c);
        // Matches by name alone, so it takes in each apache2 process visible in /proc, whoever
        // started it.
        if (c == "apache2") out.push_back(std::stoi(name));
    }
    return out;
}

std::unique_ptr<h::Process> start(const std::vector<std::string>& args, const std::string& name)
{
    h::ProcessOptions o;
    o.argv = args;
    o.name = name;
    // GLib hides debug messages by default. The lines on started timers, removed watches and
    // reported deletions are debug messages, and the tests wait for them.
    o.env["G_MESSAGES_DEBUG"] = "all";
    auto p = h::Process::start(o);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
}

// A PUT with curl; prints the HTTP status on standard output ("000" when no answer came).
std::unique_ptr<h::Process> put(const std::string& url, const std::string& file, const std::string& rate = "")
{
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}\n", "-T", file};
    // The limit is in bytes per second and stretches the upload, which keeps the server's
    // temporary file in place for longer.
    if (!rate.empty()) argv.insert(argv.end(), {"--limit-rate", rate});
    argv.push_back(url);
    return start(argv, "curl");
}

std::string http_code(h::Process& p, h::Millis timeout)
{
    auto st = p.wait(timeout);
    EXPECT_TRUE(st.has_value()) << "curl did not end";
    // Takes the first line of standard output, which is the status from -w; curl's error texts go
    // to standard error and are skipped.
    for (const auto& l : p.lines())
        if (l.stream == h::Stream::Out) return l.text;
    return "";
}

TEST(SorvaneOptions, StatusesAndMessages)
{
    h::TempDir dir;
    // The walk compares whole names with "tmp", so "notmp" does not match. A run with accepted
    // options thus finds nothing to watch and ends with status 0 instead of entering the main
    // loop.
    std::string notmp = dir.file("notmp");
    fs::create_directories(notmp + "/a/b");
    std::string file = dir.file("plain-file");
    touch(file);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* text;
    };
    const char* range = "Error: Timeout period must be between 10 and 259200 seconds";
    const char* none = "No suitable webDAV tmp directories found, terminating";
    // 9 and 259201 lie just outside the accepted range, 10 and 259200 on its edges. "12abc" stops
    // the number parser at 'a', while "" and "-20" already fail the test for a leading digit. With
    // two directories, the second is still checked after the first was scanned.
    const std::vector<Case> cases = {
        {{"-t", "9", notmp}, 1, range},
        {{"-t", "10", notmp}, 0, none},
        {{"-t", "259200", notmp}, 0, none},
        {{"-t", "259201", notmp}, 1, range},
        {{"-t", "12abc", notmp}, 1, range},
        {{"-t", "", notmp}, 1, range},
        {{"-t", "-20", notmp}, 1, range},
        {{"--file-timeout=60", notmp}, 0, none},
        {{"-t"}, 1, "Error: Invalid argument"},
        {{"-x", notmp}, 1, "Error: Invalid argument"},
        {{}, 1, "Error: At least one basedir must be supplied"},
        {{"-h"}, 0, "Usage: "},
        {{"--help"}, 0, "default 3600"},
        {{dir.file("missing")}, 1, "is not a directory or does not exist"},
        {{file}, 1, "Provided path '"},
        {{notmp, file}, 1, "is not a directory or does not exist"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {SORVANE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& a : c.args) shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        h::ProcessOptions o;
        o.argv = argv;
        o.echo = false;
        auto r = h::run(o, 10s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status.code, c.code) << r->err();
        // Usage text and GLib messages both go to standard error, so one stream serves all cases.
        EXPECT_NE(r->err().find(c.text), std::string::npos) << r->err();
        // Option errors go through usage(), which prints the version line first. Path errors print
        // their own line without it, so they are left out of this check.
        if (c.code == 1 && std::string(c.text).rfind("Error: ", 0) == 0) {
            EXPECT_EQ(r->err().rfind("SCU WebDAV cleanup monitor v0.1\n", 0), 0u) << r->err();
        }
    }
}

// Runs a real WebDAV server and gives two views of the same files: curl goes through url(), while
// sorvane and the file helpers work directly on the directory in `store`.
class SorvaneWebdav : public ::testing::Test {
protected:
    void SetUp() override
    {
        bwc::testing::WebdavServer::Options o;
        o.plain = true;
        server = std::make_unique<bwc::testing::WebdavServer>(o);
        ASSERT_TRUE(server->start()) << server->error_log();
        store = server->store();
        // Parents come before children, because MKCOL fails when the parent collection is missing.
        // "c/tmp/tmp" checks that the walk goes on below a directory that already matched.
        for (const char* col : {"a", "a/tmp", "c", "c/tmp", "c/tmp/tmp", "b"}) {
            h::ProcessOptions m;
            // -f turns an HTTP error status into a failing exit code; without it a refused MKCOL
            // would look like a success.
            m.argv = {"curl", "-sS", "-f", "-X", "MKCOL", url(col)};
            auto r = h::run(m, 10s);
            ASSERT_TRUE(r && r->status.success()) << col;
        }
        payload = std::string(server->root() + "/payload");
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->port()) + "/webdav/" + path;
    }
    std::string url_via(int port, const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/webdav/" + path;
    }
    void make_payload(size_t n) { touch(payload, std::string(n, 'p')); }

    std::unique_ptr<bwc::testing::WebdavServer> server;
    std::string store;
    std::string payload;
};

TEST_F(SorvaneWebdav, TemporaryFilesGoOneTimeoutAfterTheyAppear)
{
    // Before the start: an old temporary file, a file with another name, a "tmp" that is a
    // symbolic link to a directory outside the base (not followed).
    h::TempDir outside;
    fs::create_directories(outside.file("tmp"));
    touch(outside.file("tmp/.davfs.tmpOUT"));
    // The walk uses FTW_PHYS and so reports this entry as a link, not a directory; it gets no
    // monitor and the file behind it no timer.
    fs::create_symlink(outside.file("tmp"), store + "/b/tmp");
    // Created before the start, so no event announces it; the initial read of the directory has to
    // find it. "keep.txt" lacks the prefix, hence the expected count of 1.
    touch(store + "/a/tmp/.davfs.tmpOLD");
    touch(store + "/a/tmp/keep.txt");

    // Taken before the launch. Later steps sleep until fixed offsets from it, so time spent in
    // between does not shift the schedule.
    auto t0 = Clock::now();
    auto sv = start({SORVANE_BIN, "-t", "10", store}, "sorvane");
    ASSERT_TRUE(sv);
    ASSERT_TRUE(sv->wait_for_line("Monitoring files on '" + store + "/a/tmp' with 10 sec timeout. Initial file\\(s\\): 1",
                                  5s));
    ASSERT_TRUE(sv->has_line("Monitoring files on '" + store + "/c/tmp/tmp' with 10 sec timeout. Initial file\\(s\\): 0"));
    ASSERT_TRUE(sv->has_line("Monitoring files on '" + store + "/c/tmp' with"));
    EXPECT_FALSE(sv->has_line("/b/tmp'"));

    // An upload that ends in time keeps its final file; one that writes for longer than the
    // timeout loses its temporary file and fails at the server.
    make_payload(4096);
    // The server renames its temporary file to final.txt at the end. That event drops the timer of
    // the old name, and the new one lacks the prefix, so it gets none.
    auto quick = put(url("a/tmp/final.txt"), payload);
    std::string slow_payload = server->root() + "/slow-payload";
    touch(slow_payload, std::string(400000, 's'));
    // 400000 bytes at 20000 per second take about 20 s, twice the timeout, so the temporary file
    // is deleted in the middle of the upload.
    auto slow = put(url("a/tmp/slow.bin"), slow_payload, "20000");
    // A directory monitor does not cover subdirectories, so this file is noticed only if the
    // nested "tmp" has a monitor of its own.
    touch(store + "/c/tmp/tmp/.davfs.tmpNEST");
    std::this_thread::sleep_for(1s);
    touch(store + "/a/tmp/.davfs.tmpR1");
    EXPECT_EQ(http_code(*quick, 10s), "201");

    // A rename to another temporary name starts the full timeout again.
    std::this_thread::sleep_until(t0 + 6s);
    // R1 appeared after about 1 s and would be due at about 11 s. The rename at 6 s erases its
    // entry, which cancels that timer, and adds R2 with a full 10 s, due at about 16 s.
    ASSERT_EQ(rename((store + "/a/tmp/.davfs.tmpR1").c_str(), (store + "/a/tmp/.davfs.tmpR2").c_str()), 0);
    auto renamed_at = Clock::now();

    // The file present at the start goes one timeout after the start, whatever its age.
    ASSERT_TRUE(h::wait_until([&] { return !exists(store + "/a/tmp/.davfs.tmpOLD"); }, 15s, 50ms));
    double old_gone = seconds_since(t0);
    // g_timeout_add_seconds fires on a coarse grid of seconds to save wakeups, so the time is
    // checked as a range around 10 s.
    EXPECT_GE(old_gone, 9.5);
    EXPECT_LE(old_gone, 12.5);
    EXPECT_TRUE(h::wait_until([&] { return !exists(store + "/c/tmp/tmp/.davfs.tmpNEST"); }, 4s, 50ms));

    // At 13 s the timer of R1 would have run out but that of R2 has not, so the file is there only
    // if the wait was restarted.
    std::this_thread::sleep_until(t0 + 13s);
    EXPECT_TRUE(exists(store + "/a/tmp/.davfs.tmpR2")) << "the rename did not restart the timeout";
    ASSERT_TRUE(h::wait_until([&] { return !exists(store + "/a/tmp/.davfs.tmpR2"); }, 6s, 50ms));
    double r2_gone = std::chrono::duration<double>(Clock::now() - renamed_at).count();
    EXPECT_GE(r2_gone, 9.5);
    EXPECT_LE(r2_gone, 12.5);

    // The slow upload: its temporary file was removed under it; the server reports a failure.
    std::string code = http_code(*slow, 40s);
    // Any status but a 2xx will do, including curl's "000" for no answer.
    EXPECT_NE(code.substr(0, 1), "2") << code;
    EXPECT_FALSE(exists(store + "/a/tmp/slow.bin"));
    EXPECT_TRUE(temp_files(store + "/a/tmp").empty());
    EXPECT_TRUE(sv->has_line("Removed '" + store + "/a/tmp/\\.davfs\\.tmp[^']*' due to expired timeout"));

    // Never removed: finished uploads, other names, files behind a symbolic link.
    EXPECT_TRUE(exists(store + "/a/tmp/final.txt"));
    EXPECT_TRUE(exists(store + "/a/tmp/keep.txt"));
    EXPECT_TRUE(exists(outside.file("tmp/.davfs.tmpOUT")));

    // A stop signal cancels the pending timers and ends cleanly.
    touch(store + "/a/tmp/.davfs.tmpPENDING");
    // Waits for the timer to exist before the stop; otherwise there might be no pending watch for
    // the shutdown to remove.
    ASSERT_TRUE(sv->wait_for_line("Started delete timer for file '" + store + "/a/tmp/.davfs.tmpPENDING'", 5s));
    auto st = sv->terminate(5s);
    EXPECT_TRUE(st.success()) << st.describe();
    EXPECT_TRUE(sv->has_line("Caught signal, shutting down"));
    EXPECT_TRUE(sv->has_line("Removed watch on '" + store + "/a/tmp/.davfs.tmpPENDING' with ID"));
    EXPECT_TRUE(sv->has_line("Removed monitor on '" + store + "/a/tmp'"));
    // Destroying the monitor removes the timer's source without running it, so a pending file
    // outlives the daemon.
    EXPECT_TRUE(exists(store + "/a/tmp/.davfs.tmpPENDING"));
}

TEST_F(SorvaneWebdav, UploadAbandonedByAKilledServerIsRemoved)
{
    auto sv = start({SORVANE_BIN, "-t", "10", store}, "sorvane");
    ASSERT_TRUE(sv);
    ASSERT_TRUE(sv->wait_for_line("Monitoring files on '" + store + "/a/tmp'", 5s));

    // The upload passes through the relay so that it can be frozen with part of the data written
    // and the final rename still to come.
    bwc::faults::Relay relay(server->port(), 64 * 1024);
    make_payload(4 * 1024 * 1024);
    auto upload = put(url_via(relay.port(), "a/tmp/big.bin"), payload);
    std::vector<std::string> temps;
    // Keeps the names it finds, because the same path is checked again after the server is gone.
    // `appeared` can trail the real creation slightly, so the lower bound below is 9 s.
    ASSERT_TRUE(h::wait_until([&] { return !(temps = temp_files(store + "/a/tmp")).empty(); }, 10s, 20ms));
    auto appeared = Clock::now();
    // Frozen half-way, then every server process killed: the temporary file stays behind.
    relay.hold();
    // SIGKILL cannot be caught, so the server has no chance to delete its temporary file itself.
    for (pid_t p : apache_processes()) kill(p, SIGKILL);
    // A killed process keeps its /proc entry until its parent collects it, so this also waits for
    // that.
    ASSERT_TRUE(h::wait_until([] { return apache_processes().empty(); }, 10s));
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(exists(temps[0]));

    ASSERT_TRUE(h::wait_until([&] { return !exists(temps[0]); }, 15s, 50ms));
    double gone = seconds_since(appeared);
    EXPECT_GE(gone, 9.0);
    EXPECT_LE(gone, 12.5);
    EXPECT_TRUE(sv->has_line("Removed '" + temps[0] + "' due to expired timeout"));
    // The deletion comes back to sorvane as a monitor event, and that event drops the entry which
    // on_timeout() left in place.
    EXPECT_TRUE(sv->wait_for_line(temps[0] + " was deleted", 5s));
    EXPECT_FALSE(exists(store + "/a/tmp/big.bin"));
    relay.release();
    upload->terminate(2s);
}

TEST_F(SorvaneWebdav, RemovalFailureIsRetriedOneTimeoutLater)
{
    // A directory with a temporary name is reported as created like a file, and unlink() fails on
    // it every time: the failure is logged and the removal tried again one timeout later.
    auto sv = start({SORVANE_BIN, "-t", "10", store}, "sorvane");
    ASSERT_TRUE(sv);
    ASSERT_TRUE(sv->wait_for_line("Monitoring files on '" + store + "/a/tmp'", 5s));
    std::string victim = store + "/a/tmp/.davfs.tmpDIR";
    // Must be created after the start: the initial read accepts only regular files, while a
    // creation event is judged by name alone. Unlinking a directory gives an error other than
    // ENOENT, so on_timeout() starts the timer again.
    fs::create_directories(victim);
    ASSERT_TRUE(sv->wait_for_line("Failed to remove file '" + victim + "'", 13s));
    auto first = Clock::now();
    ASSERT_TRUE(sv->wait_for_line("Failed to remove file '" + victim + "'", 13s)) << "not retried";
    double again = seconds_since(first);
    // The lower bound also shows that the second wait was met by a new line and not by the first
    // one again.
    EXPECT_GE(again, 9.0);
    EXPECT_LE(again, 12.0);
}

} // namespace
