// A power cut during the recording database's backup to the card, played by SIGKILL of every
// program in the sandbox (the bus daemon aside) at a chosen moment of the backup, then a reboot:
// RAM is gone (the live copy in /tmp with it), the programs start again. The card copy
// "/var/spool/storage/SD_DISK/current/bwc_db/bwc.db" is whole and either the old or the new one;
// the daemon starts from it and its next backup replaces the interrupted one's leftovers.
//
// The moment is held exactly: a fanotify permission mark on the live copy stops sarvik inside its
// n-th read of the live copy once the backup's temporary file exists, and the programs are killed
// while it waits there.
#include "base/dbus.h"
#include "base/glib.h"
#include "recdb/schema/recdb_schema.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <climits>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace h = bwc::harness;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSarvik = "/usr/bin/sarvik";
constexpr const char* kSim = "/usr/libexec/bwc-sim/sim-platform";
constexpr const char* kLive = "/tmp/bwc.db";
constexpr const char* kCard = "/var/spool/storage/SD_DISK/current/bwc_db/bwc.db";
constexpr const char* kCardTmp = "/var/spool/storage/SD_DISK/current/bwc_db/bwc.db.tmp";
constexpr const char* kPristine = "/tmp/pristine-card.db";
constexpr int kOldRows = 150000;  // a card copy of some thousand pages, so that a backup takes many reads

// Holds the n-th read of a file made once `trigger` exists: the reader waits inside read() until
// release() (or the destructor) lets it go. Every other read of the file system passes at once.
class ReadGate {
public:
    // The mark is on the whole mount of `file`, made before the reader opens the file: a file
    // opened while no permission mark exists on its file system never reports reads.
    ReadGate(const std::string& file, std::string trigger, int nth)
        : file_(file), trigger_(std::move(trigger)), nth_(nth)
    {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fan_ < 0) {
            error_ = std::string("fanotify_init: ") + strerror(errno);
            return;
        }
        std::string mount = fs::path(file).parent_path().string();
        if (fanotify_mark(fan_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_ACCESS_PERM, AT_FDCWD, mount.c_str()) != 0) {
            error_ = "fanotify_mark " + mount + ": " + strerror(errno);
            return;
        }
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            error_ = std::string("pipe: ") + strerror(errno);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ReadGate()
    {
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        release();
        if (thread_.joinable()) thread_.join();
        for (int fd : {fan_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    const std::string& error() const { return error_; }
    bool wait_held(h::Millis timeout)
    {
        std::unique_lock l(m_);
        return cv_.wait_for(l, timeout, [this] { return held_ >= 0; });
    }
    void release()
    {
        {
            std::lock_guard l(m_);
            released_ = true;
        }
        if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    }

private:
    bool is_file(int fd) const
    {
        char path[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
        return n > 0 && std::string(path, static_cast<size_t>(n)) == file_;
    }
    void answer(int fd)
    {
        fanotify_response r{fd, FAN_ALLOW};
        (void)!write(fan_, &r, sizeof r);
        close(fd);
    }
    void run()
    {
        alignas(fanotify_event_metadata) char buf[8192];
        for (;;) {
            {
                std::lock_guard l(m_);
                if (released_ && held_ >= 0) {
                    answer(held_);
                    held_ = -2;  // answered; never held again
                }
                if (stop_) return;
            }
            pollfd fds[2] = {{fan_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, 100) < 0 && errno != EINTR) return;
            if (fds[1].revents) {
                char b[16];
                while (read(wake_[0], b, sizeof b) > 0) {}
            }
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t n = read(fan_, buf, sizeof buf);
            if (n <= 0) continue;
            for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                if (m->fd < 0) continue;
                std::lock_guard l(m_);
                if (held_ == -1 && !released_ && is_file(m->fd) && access(trigger_.c_str(), F_OK) == 0 &&
                    ++seen_ == nth_) {
                    held_ = m->fd;
                    cv_.notify_all();
                    continue;
                }
                answer(m->fd);
            }
        }
    }

    std::string file_, trigger_;
    int nth_;
    int seen_ = 0;
    int fan_ = -1;
    int wake_[2] = {-1, -1};
    std::string error_;
    std::mutex m_;
    std::condition_variable cv_;
    int held_ = -1;  // the held event's descriptor; -1 none yet, -2 answered
    bool released_ = false, stop_ = false;
    std::thread thread_;
};

std::string query(const char* path, const std::string& sql)
{
    if (!fs::exists(path)) return "<no file>";
    sqlite3* raw = nullptr;
    const std::string uri = std::string("file:") + path + "?immutable=1";
    int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    recdb::DbPtr db(raw);
    if (rc != SQLITE_OK) return "<cannot open>";
    auto v = recdb::query_text(db.get(), sql);
    if (!v) return "<" + v.error().message() + ">";
    return *v ? **v : "<none>";
}

// What the card copy holds: "ok <rows> <ids of the rows added after the history>", or the
// integrity check's complaint.
std::string card_state()
{
    std::string integrity = query(kCard, "PRAGMA integrity_check");
    if (integrity != "ok") return "integrity: " + integrity;
    return "ok " + query(kCard, "SELECT count(*) FROM recording_groups_v2") + " " +
           query(kCard, "SELECT coalesce(group_concat(recording_id_bwc, ','), '-') FROM (SELECT recording_id_bwc FROM "
                        "recording_groups_v2 WHERE recording_id_bwc NOT LIKE 'old-%' AND stoptime IS NOT NULL ORDER BY id)");
}

std::string state_with(std::vector<std::string> ids)
{
    std::string list;
    for (const auto& i : ids) list += (list.empty() ? "" : ",") + i;
    return "ok " + std::to_string(kOldRows + ids.size()) + " " + (list.empty() ? "-" : list);
}

// Every process of the sandbox but this test, its ancestors and the bus daemon, killed at once.
void power_cut()
{
    std::set<pid_t> keep{getpid(), 1};
    for (pid_t p = getppid(); p > 1;) {
        keep.insert(p);
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        auto close_paren = s.rfind(')');
        if (close_paren == std::string::npos) break;
        std::istringstream rest(s.substr(close_paren + 2));
        char state;
        rest >> state >> p;
    }
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        std::ifstream comm(e.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (!keep.count(pid) && c != "dbus-daemon") kill(pid, SIGKILL);
    }
}

class BackupPowerCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto bus = bwc::dbus::system_bus();
        ASSERT_TRUE(bus) << bus.error().message();
        bus_ = std::move(*bus);
    }
    void boot()
    {
        // RAM is gone: the live copy and whatever else lived in /tmp.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(std::string(kLive) + suffix);
        auto s = h::Process::start({.argv = {kSim}, .echo = false});
        ASSERT_TRUE(s) << s.error().message();
        sim_ = std::move(*s);
        ASSERT_TRUE(sim_->wait_for_line("sim-platform: ready", 10s));
        auto d = h::Process::start({.argv = {kSarvik}, .env = {{"G_MESSAGES_DEBUG", ""}}});
        ASSERT_TRUE(d) << d.error().message();
        sarvik_ = std::move(*d);
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.bwc.Sarvik", 15s));
        // It listens to the recording events once it has said so.
        ASSERT_TRUE(sarvik_->wait_for_line("GPS fix minimum age", 15s));
    }
    void emit(std::initializer_list<std::pair<const char*, std::string>> kv)
    {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [k, v] : kv) g_variant_builder_add(&b, "{ss}", k, v.c_str());
        auto r = bwc::dbus::call(bus_.get(), "com.norv.sim.Platform1", "/com/norv/sim/EventBus", "com.norv.sim.EventBus1",
                                 "Emit", g_variant_new("(a{ss}a{ss})", &b, nullptr), nullptr, 5000);
        ASSERT_TRUE(r) << r.error().message();
    }
    // One main recording from start to stop: two writes of its recording group.
    void record(const std::string& id)
    {
        bwc::GCharPtr group(g_uuid_string_random());
        emit({{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"TriggerName", "bwc"}, {"RecordingId", id},
              {"TriggerTrigger", group.get()}, {"StartTime", "2026-12-27T10:00:00Z"}});
        emit({{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"RecordingId", id},
              {"StopTime", "2026-12-27T10:01:00Z"}});
    }
    void wait_dead()
    {
        for (auto* p : {&sarvik_, &sim_}) {
            if (!*p) continue;
            auto st = (*p)->wait(10s);
            EXPECT_TRUE(st) << st.error().message();
            if (st) {
                EXPECT_EQ(st->signal, SIGKILL) << st->describe();
            }
            p->reset();
        }
    }

    bwc::GObjectPtr<GDBusConnection> bus_;
    std::unique_ptr<h::Process> sim_, sarvik_;
};

TEST_F(BackupPowerCut, CardCopyIsTheOldOrTheNewNeverTorn)
{
    // The history: a card copy written by sarvik itself, then grown to many pages.
    boot();
    if (HasFatalFailure()) return;
    sarvik_->terminate(30s);
    sarvik_.reset();
    sim_->terminate(10s);
    sim_.reset();
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(kCard, &raw), SQLITE_OK);
        recdb::DbPtr db(raw);
        ASSERT_TRUE(recdb::execute(db.get(), "BEGIN"));
        for (int i = 0; i < kOldRows; i++) {
            std::string id = "old-" + std::to_string(i);
            ASSERT_TRUE(recdb::execute(db.get(),
                                       "INSERT INTO recording_groups_v2 (uuid, recording_id_bwc, start_trigger, starttime, "
                                       "stoptime) VALUES (?, ?, 'Button', '2026-01-01T00:00:00Z', '2026-01-01T00:05:00Z')",
                                       {std::string_view(id), std::string_view(id)}));
        }
        ASSERT_TRUE(recdb::execute(db.get(), "COMMIT"));
    }
    ASSERT_EQ(card_state(), state_with({}));
    fs::copy_file(kCard, kPristine, fs::copy_options::overwrite_existing);

    struct Case {
        const char* name;
        int nth;          // the held read of the live copy once the temporary file exists; 0: none
        bool new_copy;    // the card copy after the cut is the new one
    } cases[] = {
        {"backup just started", 1, false},
        {"copy half-way", 2000, false},
        {"backup finished", 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n++;
        fs::copy_file(kPristine, kCard, fs::copy_options::overwrite_existing);
        std::unique_ptr<ReadGate> gate;
        if (c.nth) {
            gate = std::make_unique<ReadGate>(kLive, kCardTmp, c.nth);
            if (!gate->error().empty()) GTEST_SKIP() << "no fanotify here: " << gate->error();
        }
        boot();
        if (HasFatalFailure()) return;
        std::vector<std::string> ids;
        for (int i = 0; i < 3; i++) {
            ids.push_back("new-" + std::to_string(n) + "-" + std::to_string(i));
            record(ids.back());
        }
        // The backup follows 10 s after the last write.
        if (c.nth) {
            ASSERT_TRUE(gate->wait_held(40s)) << sarvik_->tail(20);
            EXPECT_TRUE(fs::exists(kCardTmp));
            if (c.nth > 1) {
                EXPECT_GT(fs::file_size(kCardTmp), 0u) << "nothing of the copy written yet";
            }
        } else {
            ASSERT_TRUE(sarvik_->wait_for_line("Backed up [0-9]+ new DB events", 40s));
        }
        power_cut();
        if (gate) gate->release();
        wait_dead();
        gate.reset();
        // The kill came before the rename exactly when the temporary file is still there.
        EXPECT_EQ(fs::exists(kCardTmp), !c.new_copy);
        std::vector<std::string> expected = c.new_copy ? ids : std::vector<std::string>{};
        EXPECT_EQ(card_state(), state_with(expected));

        // The reboot: sarvik starts from the card copy; its next backup replaces the leftovers.
        boot();
        if (HasFatalFailure()) return;
        const std::string after = "after-" + std::to_string(n);
        record(after);
        ASSERT_TRUE(sarvik_->wait_for_line("Backed up [0-9]+ new DB events", 40s));
        expected.push_back(after);
        EXPECT_EQ(card_state(), state_with(expected));
        EXPECT_FALSE(fs::exists(kCardTmp));
        EXPECT_FALSE(fs::exists(std::string(kCardTmp) + "-journal"));
        power_cut();
        wait_dead();
    }
}

} // namespace
