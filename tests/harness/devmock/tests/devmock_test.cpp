// The shim and the device endpoint together, as a program under test sees them.
#include "input_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using bwc::devmock::InputDevice;
using namespace std::chrono_literals;

// Drives a mocked input device from inside the test process: the tests make ordinary file calls on
// kPath and compare the results with what the endpoint was told or has recorded. The fixture gives
// each test its own directory, endpoint socket and BWC_DEVMOCK entry. The shim's functions must
// already stand in for the C library's in this process, or kPath would reach a real device. The
// endpoint serves its connections on another thread, so tests call wait_open or wait_written
// before relying on what it has seen.
class DevMock : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/devmock-XXXXXX";
        // mkdtemp writes the final name into its argument, so the template has to be a writable
        // array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto d = InputDevice::create(dir_ + "/event2");
        ASSERT_TRUE(d) << d.error().message();
        dev_ = std::move(*d);
        // The shim reads this variable again on each path lookup, so a test can remap the path
        // later with another setenv.
        setenv("BWC_DEVMOCK", bwc::devmock::map_value({{kPath, dev_->socket_path()}}).c_str(), 1);
    }
    void TearDown() override
    {
        // The endpoint's socket lives in dir_, and rmdir removes only an empty directory, so the
        // endpoint goes first.
        dev_.reset();
        rmdir(dir_.c_str());
        unsetenv("BWC_DEVMOCK");
    }
    // Returns 0 on timeout or poll failure; POLLHUP and POLLERR are reported even though only
    // POLLIN is requested.
    static short revents(int fd, int timeout_ms = 2000)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) > 0 ? p.revents : 0;
    }
    static constexpr const char* kPath = "/dev/input/event2";
    std::string dir_;
    std::unique_ptr<InputDevice> dev_;
};

TEST_F(DevMock, AnswersStateRequestsAndDeliversRecords)
{
    dev_->set_switch(SW_DOCK, true);
    dev_->set_key(KEY_POWER, true);
    int fd = open(kPath, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(dev_->wait_open(1, 2s));

    int clk = CLOCK_MONOTONIC;
    EXPECT_EQ(ioctl(fd, EVIOCSCLOCKID, &clk), 0);
    EXPECT_EQ(dev_->clock_id(), CLOCK_MONOTONIC);
    uint8_t sw[2] = {};
    // A state request returns the number of bytes filled in, here 2; SW_DOCK is 5, so byte 0 reads
    // 0x20.
    EXPECT_EQ(ioctl(fd, EVIOCGSW(sizeof sw), sw), 2);
    EXPECT_EQ(sw[0], 1u << SW_DOCK);
    uint8_t keys[96] = {};
    EXPECT_EQ(ioctl(fd, EVIOCGKEY(sizeof keys), keys), 96);
    // KEY_POWER is 116, which lands in byte 14, bit 4.
    EXPECT_TRUE(keys[KEY_POWER / 8] & (1u << (KEY_POWER % 8)));
    EXPECT_EQ(ioctl(fd, EVIOCGRAB, 0), 0);
    EXPECT_EQ(dev_->grab_releases(), 1);
    EXPECT_EQ(ioctl(fd, EVIOCGMTSLOTS(8), keys), -1);
    EXPECT_EQ(errno, ENOTTY);

    dev_->send(EV_SW, SW_DOCK, 0);
    EXPECT_TRUE(revents(fd) & POLLIN);
    input_event ev{};
    ASSERT_EQ(read(fd, &ev, sizeof ev), ssize_t(sizeof ev));
    EXPECT_EQ(ev.type, EV_SW);
    EXPECT_EQ(ev.code, SW_DOCK);
    EXPECT_EQ(ev.value, 0);
    // Sending the switch record also changed the stored state, so the request now agrees with the
    // event.
    EXPECT_EQ(ioctl(fd, EVIOCGSW(sizeof sw), sw), 2);
    EXPECT_EQ(sw[0], 0);

    close(fd);
    EXPECT_TRUE(dev_->wait_open(0, 2s));
}

TEST_F(DevMock, OpenFailuresAndUnmappedPaths)
{
    dev_->fail_open(EACCES);
    EXPECT_EQ(open(kPath, O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    dev_->fail_open(0);
    setenv("BWC_DEVMOCK", "/dev/input/event2=/nonexistent/socket", 1);
    EXPECT_EQ(open(kPath, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = open("/dev/null", O_RDONLY); // not mocked: the real file
    ASSERT_GE(fd, 0);
    close(fd);
}

// A presence check (access, the stat family) sees the mocked path while its endpoint listens and
// the device is plugged in; unplugged or with no endpoint it is absent; other paths are real.
TEST_F(DevMock, MockedPathExistsWhileItsEndpointListens)
{
    auto exists = [](const char* path) {
        struct stat st {};
        struct statx stx {};
        std::error_code ec;
        const bool a = access(path, F_OK) == 0;
        const bool s = stat(path, &st) == 0 && S_ISCHR(st.st_mode);
        const bool l = lstat(path, &st) == 0 && S_ISCHR(st.st_mode);
        const bool at = fstatat(AT_FDCWD, path, &st, 0) == 0 && S_ISCHR(st.st_mode);
        const bool x = statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &stx) == 0 && S_ISCHR(stx.stx_mode);
        const bool fs = std::filesystem::exists(path, ec);
        EXPECT_TRUE(a == s && s == l && l == at && at == x && x == fs)
            << path << ": access " << a << " stat " << s << " lstat " << l << " fstatat " << at << " statx " << x
            << " filesystem " << fs;
        return a;
    };
    EXPECT_TRUE(exists(kPath));
    EXPECT_EQ(access(kPath, R_OK | W_OK), 0);
    EXPECT_EQ(access(kPath, X_OK), -1);
    // Probes use their own magic number and get no descriptor, so they never count as opens.
    EXPECT_EQ(dev_->open_count(), 0); // a presence check opens nothing

    dev_->unplug();
    EXPECT_FALSE(exists(kPath));
    EXPECT_EQ(errno, ENOENT);
    dev_->plug();
    EXPECT_TRUE(exists(kPath));

    dev_->fail_open(EACCES); // there, but refusing opens
    EXPECT_TRUE(exists(kPath));
    dev_->fail_open(0);

    setenv("BWC_DEVMOCK", "/dev/input/event2=/nonexistent/socket", 1);
    EXPECT_FALSE(exists(kPath));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(exists("/dev/null")); // not mocked: the real file
    EXPECT_FALSE(exists("/dev/input/event99"));
}

TEST_F(DevMock, UnplugReportsHangUpWithOrWithoutError)
{
    struct Case {
        bool with_error;
        short want;
    } cases[] = {{true, POLLHUP | POLLERR}, {false, POLLHUP}};
    for (const auto& c : cases) {
        // Undoes the unplug of the previous round; without it the open below would fail.
        dev_->plug();
        int fd = open(kPath, O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(dev_->wait_open(1, 2s));
        dev_->unplug(c.with_error);
        EXPECT_EQ(revents(fd) & (POLLHUP | POLLERR), c.want) << c.with_error;
        uint8_t sw[2];
        EXPECT_EQ(ioctl(fd, EVIOCGSW(sizeof sw), sw), -1);
        EXPECT_EQ(errno, ENODEV);
        EXPECT_EQ(open(kPath, O_RDONLY), -1);
        close(fd);
        // Lets the old descriptor leave the count, so the next round's wait_open(1) cannot be met
        // by it.
        ASSERT_TRUE(dev_->wait_open(0, 2s));
    }
}

TEST_F(DevMock, ForceFeedbackUploadPlayAndRemove)
{
    int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    ff_effect e{};
    e.type = FF_RUMBLE;
    // An id of -1 asks for a new effect, and the chosen id is copied back into the struct. The
    // copy e2 starts with id 0 and is reset to -1 to get a second effect.
    e.id = -1;
    e.replay.length = 200;
    ASSERT_EQ(ioctl(fd, EVIOCSFF, &e), 0);
    EXPECT_EQ(e.id, 0);
    ff_effect e2 = e;
    e2.id = -1;
    ASSERT_EQ(ioctl(fd, EVIOCSFF, &e2), 0);
    EXPECT_EQ(e2.id, 1);
    EXPECT_EQ(dev_->effects().size(), 2u);

    input_event play{};
    play.type = EV_FF;
    play.code = uint16_t(e.id);
    play.value = 1;
    ASSERT_EQ(write(fd, &play, sizeof play), ssize_t(sizeof play));
    // The shim does not intercept write, so the record travels over the data socket without a
    // reply and has to be waited for.
    ASSERT_TRUE(dev_->wait_written(1, 2s));
    EXPECT_EQ(dev_->written()[0].type, EV_FF);
    EXPECT_EQ(dev_->written()[0].value, 1);

    EXPECT_EQ(ioctl(fd, EVIOCRMFF, 0), 0);
    // Effect 0 is already gone, so removing it again fails.
    EXPECT_EQ(ioctl(fd, EVIOCRMFF, 0), -1);
    EXPECT_EQ(dev_->effects().count(0), 0u);
    dev_->fail_ioctl(EVIOCSFF, EIO);
    EXPECT_EQ(ioctl(fd, EVIOCSFF, &e), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
}

} // namespace
