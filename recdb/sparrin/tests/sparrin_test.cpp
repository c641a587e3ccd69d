// The audit mailbox between processes: errors of both halves, and many client processes posting
// at once to a server that answers each by its user.
#include "sparrin.h"
#include "tests/self_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using sparrin_test::self_comm;
using sparrin_test::self_exe;

std::string unique_name(const char* what)
{
    return "/tmp/sparrin_test_" + std::string(what) + "_" + std::to_string(getpid());
}

// This process as the server: a thread that answers posted entries, recorded unless the user
// starts with "deny".
class TestServer {
public:
    explicit TestServer(const std::string& name, bool answer = true)
    {
        ctrl_ = sparrin_shmem_init(name.c_str(), 1, 0);
        if (!ctrl_) return;
        seg_ = sparrin_shmem_get_segment(ctrl_);
        if (answer) thread_ = std::thread([this] { loop(); });
    }
    ~TestServer()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (ctrl_) sparrin_shmem_release(ctrl_);
    }
    bool ok() const { return seg_ != nullptr; }
    sparrin_segment* seg() const { return seg_; }
    int processed() const { return processed_; }

private:
    void loop()
    {
        while (!stop_) {
            if (__atomic_load_n(&seg_->state, __ATOMIC_ACQUIRE) == SPARRIN_STATE_POSTED &&
                sem_trywait(&seg_->lock) == 0) {
                if (seg_->state == SPARRIN_STATE_POSTED) {
                    seg_->result = std::strncmp(seg_->user, "deny", 4) == 0 ? SPARRIN_RESULT_FAILED
                                                                            : SPARRIN_RESULT_RECORDED;
                    ++processed_;
                    __atomic_store_n(&seg_->state, SPARRIN_STATE_PROCESSED, __ATOMIC_RELEASE);
                }
                sem_post(&seg_->lock);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    sparrin_shmem_ctrl* ctrl_ = nullptr;
    sparrin_segment* seg_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> processed_{0};
};

int connect(const std::string& segment, unsigned timeout = 5)
{
    return sparrin_client_init_exe(self_comm().c_str(), self_exe().c_str(), segment.c_str(), timeout, 0);
}

// Runs `body` in a child process and returns its exit code (the child never returns to gtest).
template <class F>
int in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SparrinLayout, FieldsSitWhereBothSidesExpectThem)
{
    EXPECT_EQ(sizeof(sparrin_segment), 384u);
    EXPECT_EQ(offsetof(sparrin_segment, lock), 8u);
    EXPECT_EQ(offsetof(sparrin_segment, resource), 128u);
}

TEST(SparrinServer, ErrorsOfCreateAndOpen)
{
    errno = 0;
    EXPECT_EQ(sparrin_shmem_init(nullptr, 1, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sparrin_shmem_init("/tmp/x", -1, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sparrin_shmem_release(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sparrin_shmem_get_segment(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Anything at the path in the file system refuses the create.
    std::string taken = unique_name("taken");
    { int fd = open(taken.c_str(), O_CREAT | O_WRONLY, 0600); close(fd); }
    EXPECT_EQ(sparrin_shmem_init(taken.c_str(), 1, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);
    unlink(taken.c_str());

    struct Case {
        const char* what;
        off_t size;
        uint32_t version;
        int err;
    };
    for (const Case& c : {Case{"wrong version", 384, 2, EOPNOTSUPP}, Case{"short file", 100, 1, EINVAL},
                          Case{"empty file", 0, 1, EINVAL}}) {
        SCOPED_TRACE(c.what);
        int fd = memfd_create("other", 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        if (c.size >= 4) {
            ASSERT_EQ(pwrite(fd, &c.version, 4, 0), 4);
        }
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        errno = 0;
        EXPECT_EQ(sparrin_shmem_init(path.c_str(), 0, 0), nullptr);
        EXPECT_EQ(errno, c.err);
        close(fd);
    }
}

TEST(SparrinServer, CreateThenReleaseMarksClosing)
{
    std::string name = unique_name("closing");
    sparrin_shmem_ctrl* c = sparrin_shmem_init(name.c_str(), 1, 0);
    ASSERT_NE(c, nullptr);
    sparrin_segment* s = sparrin_shmem_get_segment(c);
    EXPECT_EQ(s->version, 1u);
    EXPECT_EQ(s->state, 0u);
    int val = -1;
    sem_getvalue(&s->lock, &val);
    EXPECT_EQ(val, 1);
    // A second mapping sees the closing state after the release.
    std::string path = "/proc/self/fd/" + std::to_string(c->fd);
    sparrin_shmem_ctrl* o = sparrin_shmem_init(path.c_str(), 0, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->fd, -1);
    EXPECT_EQ(sparrin_shmem_release(c), 0);
    EXPECT_EQ(sparrin_shmem_get_segment(o)->state, static_cast<uint32_t>(SPARRIN_STATE_CLOSING));
    EXPECT_EQ(sparrin_shmem_release(o), 0);
}

TEST(SparrinServer, ReleaseIsBoundedWhenALockHolderDied)
{
    std::string name = unique_name("held");
    sparrin_shmem_ctrl* c = sparrin_shmem_init(name.c_str(), 1, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(sem_wait(&c->segment->lock), 0);  // as if a client had died holding it
    auto t0 = Clock::now();
    EXPECT_EQ(sparrin_shmem_release(c), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

TEST(SparrinClient, ErrnoTable)
{
    std::string name = unique_name("errno");
    TestServer server(name);
    ASSERT_TRUE(server.ok());

    // Before init.
    EXPECT_EQ(sparrin_client_record_entry("u", "/x/media.cgi", 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sparrin_client_teardown(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sparrin_client_init(nullptr, nullptr, 5, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sparrin_client_init("no-such-server-process", nullptr, 5, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sparrin_client_init(std::string(49, 'a').c_str(), nullptr, 5, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // The right name but another executable is not the server.
    EXPECT_EQ(sparrin_client_init_exe(self_comm().c_str(), "/usr/bin/true", name.c_str(), 5, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // The server without that segment.
    EXPECT_EQ(connect("no_such_segment"), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(connect(name), 0);
    EXPECT_EQ(connect(name), -1) << "a second init";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sparrin_client_usable(), 1);

    struct Case {
        const char* what;
        std::string user;
        std::string resource;
        uint64_t start, end;
        int rc, err;
    };
    const std::string res = "/cgi-bin/media.cgi";
    const Case cases[] = {
        {"63-byte user", std::string(63, 'u'), res, 0, 0, 0, 0},
        {"64-byte user", std::string(64, 'u'), res, 0, 0, -1, EINVAL},
        {"255-byte resource", "u", std::string(255, 'r'), 0, 0, 0, 0},
        {"256-byte resource", "u", std::string(256, 'r'), 0, 0, -1, EINVAL},
        {"end before start", "u", res, 200, 100, -1, EINVAL},
        {"end without start", "u", res, 0, 100, 0, 0},
        {"refused by the server", "deny-me", res, 0, 0, -1, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int before = server.processed();
        errno = 0;
        EXPECT_EQ(sparrin_client_record_entry(c.user.c_str(), c.resource.c_str(), c.start, c.end), c.rc);
        if (c.rc) {
            EXPECT_EQ(errno, c.err);
        }
        // Refused arguments never reach the segment.
        EXPECT_EQ(server.processed() - before, c.err == EINVAL ? 0 : 1);
        EXPECT_EQ(server.seg()->state, 0u);
        EXPECT_EQ(server.seg()->result, 0u);
    }
    EXPECT_EQ(sparrin_client_record_entry(nullptr, "r", 0, 0), -1);
    EXPECT_EQ(sparrin_client_record_entry("u", nullptr, 0, 0), -1);
    EXPECT_EQ(sparrin_client_teardown(), 0);
}

TEST(SparrinClient, ClosingSegmentFailsAtOnceWithEio)
{
    std::string name = unique_name("eio");
    TestServer server(name, false);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(connect(name), 0);
    __atomic_store_n(&server.seg()->state, SPARRIN_STATE_CLOSING, __ATOMIC_RELEASE);
    auto t0 = Clock::now();
    EXPECT_EQ(sparrin_client_record_entry("u", "/m/media.cgi", 0, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_EQ(sparrin_client_usable(), 0);
    EXPECT_EQ(sparrin_client_teardown(), 0);
}

TEST(SparrinClient, SilentServerTimesOutWithinItsLimit)
{
    std::string name = unique_name("timeout");
    TestServer server(name, false);  // never answers
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(connect(name, 2), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(sparrin_client_record_entry("u", "/m/media.cgi", 0, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LE(took, std::chrono::milliseconds(2200));
    EXPECT_EQ(server.seg()->state, static_cast<uint32_t>(SPARRIN_STATE_POSTED)) << "posted, never answered";
    EXPECT_EQ(sparrin_client_teardown(), 0);
}

// The server in a child process under a command name of its own, so that it alone matches; it
// runs until it is killed and never releases its segment.
class ChildServer {
public:
    static constexpr const char* kComm = "sparrin-server";

    ChildServer(const std::string& segment, bool answer)
    {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, kComm);
            TestServer server(segment, answer);
            char ok = server.ok() ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~ChildServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

int join(const std::string& segment, unsigned timeout)
{
    return sparrin_client_init_exe(ChildServer::kComm, self_exe().c_str(), segment.c_str(), timeout, 0);
}

// A server that ends without releasing its segment leaves the state as it was; the client must
// still see it gone, fail at once rather than after its time-out, and join the next server.
TEST(SparrinClient, EndedServerIsSeenAndTheNextOneJoined)
{
    struct Case {
        const char* what;
        int sig;
        bool answering;         // false: the entry waits for a verdict when the server ends
    };
    const Case cases[] = {
        {"killed while idle", SIGKILL, true},
        {"terminated without releasing", SIGTERM, true},
        {"killed while an entry awaits its verdict", SIGKILL, false},
    };
    const std::string name = unique_name("ended");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = std::make_unique<ChildServer>(name, c.answering);
        ASSERT_TRUE(server->ok());
        ASSERT_EQ(join(name, 5), 0);
        EXPECT_EQ(sparrin_client_usable(), 1);
        const pid_t pid = server->pid();

        auto t0 = Clock::now();
        if (c.answering) {
            EXPECT_EQ(sparrin_client_record_entry("u", "/m/media.cgi", 0, 0), 0);
            ASSERT_EQ(kill(pid, c.sig), 0);
            // Not reaped yet: an ended process that is still a zombie counts as gone.
            for (int i = 0; i < 200 && sparrin_client_usable(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(sparrin_client_usable(), 0);
            t0 = Clock::now();
        } else {
            std::thread killer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                kill(pid, c.sig);
            });
            errno = 0;
            EXPECT_EQ(sparrin_client_record_entry("u", "/m/media.cgi", 0, 0), -1);
            EXPECT_EQ(errno, EIO);
            killer.join();
            EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "gave up well before the 5 s time-out";
            EXPECT_EQ(sparrin_client_usable(), 0);
            t0 = Clock::now();
        }
        errno = 0;
        EXPECT_EQ(sparrin_client_record_entry("u", "/m/media.cgi", 0, 0), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));

        // What the web server's monitor does: drop the old client, join the server started next.
        EXPECT_EQ(sparrin_client_teardown(), 0);
        server.reset();
        ChildServer next(name, true);
        ASSERT_TRUE(next.ok());
        ASSERT_EQ(join(name, 5), 0);
        EXPECT_EQ(sparrin_client_usable(), 1);
        EXPECT_EQ(sparrin_client_record_entry("u", "/m/media.cgi", 0, 0), 0);
        EXPECT_EQ(sparrin_client_teardown(), 0);
    }
}

TEST(SparrinClient, ManyProcessesEachGetTheirOwnVerdict)
{
    std::string name = unique_name("stress");
    TestServer server(name);
    ASSERT_TRUE(server.ok());
    constexpr int kClients = 8;
    constexpr int kEntries = 40;
    // The client finds its server by name and executable, the lowest pid first. The forked clients
    // share both with this process, so each takes a name of its own, and none looks before all
    // have: otherwise, once the pids wrap around, a client could take a sibling for its server and
    // give up when that sibling ends.
    const std::string comm = self_comm(), exe = self_exe();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kClients; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, "sparrin-client");
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(101);  // the parent closes its end once all are named
            if (sparrin_client_init_exe(comm.c_str(), exe.c_str(), name.c_str(), 10, 0) != 0) _exit(100);
            int wrong = 0;
            for (int j = 0; j < kEntries; ++j) {
                // Every other entry of a client is one the server refuses.
                bool deny = (i + j) % 2 == 1;
                std::string user = (deny ? "deny-" : "user-") + std::to_string(i);
                std::string res = "/cgi-bin/media.cgi?c=" + std::to_string(i) + "&e=" + std::to_string(j);
                int rc = sparrin_client_record_entry(user.c_str(), res.c_str(), 0, 0);
                if (deny ? (rc != -1 || errno != EPERM) : rc != 0) ++wrong;
            }
            sparrin_client_teardown();
            _exit(wrong);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    // Every client has renamed itself once its name is no longer this process's.
    for (pid_t pid : pids) {
        const std::string path = "/proc/" + std::to_string(pid) + "/comm";
        for (int tries = 0; tries < 2000; ++tries) {
            std::ifstream in(path);
            std::string name_now;
            std::getline(in, name_now);
            if (name_now != comm) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    close(go[1]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong verdicts in client " << pid;
    }
    EXPECT_EQ(server.processed(), kClients * kEntries);
    EXPECT_EQ(server.seg()->state, 0u);
}

} // namespace
