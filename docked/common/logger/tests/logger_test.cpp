/*
 * Tests the logger from two sides: the lines it writes to a descriptor and the text that
 * Logger::message builds. The line tests hand the logger the write end of a pipe and read back
 * what arrived, so priority tag, prefix, text and line end are compared byte for byte. The message
 * tests need no descriptor. The failure test passes by surviving writes that cannot succeed.
 */
#include "docked/common/logger/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using bwc::logger::Level;
using bwc::logger::Logger;

struct Point {
    int x, y;
};
// The cases below expect names to be set for %+v, giving {X:3 Y:4}, and clear for %v or a lone
// value, giving {1 2}.
void log_format(std::string& out, const Point& p, bool names)
{
    out += names ? bwc::strprintf("{X:%d Y:%d}", p.x, p.y) : bwc::strprintf("{%d %d}", p.x, p.y);
}
const char* log_type_name(const Point&) { return "Point"; }

// Captures what a logger writes through a pipe.
class Capture {
public:
    // Non-blocking matters because this object keeps the write end open: reading the drained pipe
    // then fails instead of waiting forever, which ends the loop in take().
    Capture() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
    ~Capture() { close(fds_[0]); close(fds_[1]); }
    int fd() const { return fds_[1]; }
    // Empties the pipe, so a second call returns only what was written since the first.
    std::string take()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int fds_[2];
};

TEST(Logger, LinesCarryPriorityAndPrefixAndObeyTheLevel)
{
    Capture cap;
    Logger log("main:", bwc::logger::kDefaultLevel, cap.fd());
    log.Error("boom");
    log.Warning("careful");
    log.Info("hello");
    log.Debug("hidden at level 6");
    EXPECT_EQ(cap.take(), "<3>main:boom\n<4>main:careful\n<6>main:hello\n");

    log.set_level(Level::Debug);
    log.Debug("shown at level %d", 7);
    // A call without arguments still writes a line, made of the prefix and the line end.
    log.Info();
    EXPECT_EQ(cap.take(), "<7>main:shown at level 7\n<6>main:\n");

    log.set_level(Level::Warning);
    log.Info("not shown");
    log.Warning("shown");
    EXPECT_EQ(cap.take(), "<4>main:shown\n");
}

TEST(Logger, MessageBuilding)
{
    bwc::Error cause("disk full");
    bwc::Error err = bwc::Error::wrap(cause, "failed to write: %w");
    // Contains a percent sequence to show that a lone std::string is not read as a format.
    std::string s = "x%sy";
    struct Case {
        std::string got, want;
    } cases[] = {
        // A single text is printed unchanged, percent signs and all.
        {Logger::message("100% done %v"), "100% done %v"},
        {Logger::message(s), "x%sy"},
        // A single value of another type is printed in its natural form.
        {Logger::message(42), "42"},
        {Logger::message(Point{1, 2}), "{1 2}"},
        {Logger::message(err), "failed to write: disk full"},
        {Logger::message("Connection to SCU failed, will retry %s", "dial refused"),
         "Connection to SCU failed, will retry dial refused"},
        {Logger::message("waiting for boot completed %f", 0.5), "waiting for boot completed 0.500000"},
        {Logger::message("RecordingState updated: %+v, %+v", 1, Point{3, 4}),
         "RecordingState updated: 1, {X:3 Y:4}"},
        {Logger::message("%v|%d|%q|%T|%T", Point{5, 6}, -3, "a\"b", Point{0, 0}, std::string("t")),
         "{5 6}|-3|\"a\\\"b\"|Point|string"},
        {Logger::message("Bad config: %v", err), "Bad config: failed to write: disk full"},
        {Logger::message("wrapped: %w", cause), "wrapped: disk full"},
        {Logger::message("%d%% of %v", 50, true), "50% of true"},
        // Mismatches are shown, not hidden.
        {Logger::message("%v and %v", 1), "1 and %!v(MISSING)"},
        {Logger::message("only %v", 1, 2), "only 1%!(EXTRA int32=2)"},
        {Logger::message("%d", "text"), "%!d(string=text)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Logger, FailedWriteIsIgnored)
{
    Logger log("x:", Level::Debug, -1);
    log.Error("nowhere to go");  // must neither crash nor throw
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    Logger broken("x:", Level::Debug, fds[1]);
    // SIGPIPE ends the process by default, so it must be ignored before the first write to a pipe
    // without a reader.
    signal(SIGPIPE, SIG_IGN);
    broken.Info("reader gone");
    close(fds[1]);
}

} // namespace
