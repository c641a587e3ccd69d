/*
 * Plays the transfer library in memory, steered by a FakeState that the test shares. file_async_fd
 * records a Transfer and starts a thread in run(), which drains the descriptor, picks the final
 * status from the script, stores passed data and then calls the completion handler. The shared
 * state is guarded by FakeState::mu, and changes wake the condition variable on which tests, held
 * transfers and hanging connection checks wait. complete() and file_abort() merely set flags that
 * run() acts on. free_context aborts what is left and joins the threads.
 */
#include "upload/velmar/tests/fake_gravik.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace velmar::test {

// Takes effect once run() has read the descriptor to its end; an unknown tid changes nothing. The
// status given here also overrides the fail list.
void FakeState::complete(int tid, int status)
{
    std::lock_guard lk(mu);
    for (auto& t : transfers)
        if (t.tid == tid) {
            t.release = true;
            t.release_status = status;
        }
    cv.notify_all();
}

// The predicate runs with mu held, so it may read the fields directly but must not call anything
// that locks mu again.
bool FakeState::wait_for(const std::function<bool()>& pred, int timeout_ms)
{
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
}

// Takes no lock: the caller holds mu. When a destination was tried more than once this gives the
// earliest attempt, and null when there was none.
const FakeState::Transfer* FakeState::find(const std::string& dst)
{
    for (auto& t : transfers)
        if (t.dst == dst) return &t;
    return nullptr;
}

namespace {

// Compares endings, not substrings: ".json" matches "manifest.json" but not
// "manifest.json.complete". An empty part would match everything.
bool contains_any(const std::string& s, const std::vector<std::string>& parts)
{
    for (const auto& p : parts)
        if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0) return true;
    return false;
}

class FakeLibrary : public TransferLibrary {
public:
    explicit FakeLibrary(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
    ~FakeLibrary() override { free_context(); }

    bool init(const gravik_opts&, Completion done, GError**) override
    {
        done_ = std::move(done);
        return true;
    }
    int test_connection(GError** error) override
    {
        std::unique_lock lk(s_->mu);
        s_->connection_tests++;
        s_->checks_running++;
        s_->cv.notify_all();
        // Remembers the count at the start, so an abort from before this check does not end it,
        // while an abort-everything call during the wait does.
        unsigned seen = aborts_;
        s_->cv.wait(lk, [&] { return !s_->connection_hangs || aborts_ != seen; });
        s_->checks_running--;
        s_->cv.notify_all();
        if (aborts_ != seen) {
            g_set_error(error, g_quark_from_static_string("fake"), 4, "connection test aborted");
            return 0;
        }
        if (s_->connection_result == 0) g_set_error(error, g_quark_from_static_string("fake"), 1, "no route to host");
        return s_->connection_result;
    }
    int file_async_fd(int fd, gint64, const char* dst, int encr, const guint8* key, const guint8* iv, void* ud,
                      GError** error) override
    {
        std::lock_guard lk(s_->mu);
        // Once closing_ is set no thread may be added, because free_context walks threads_ without
        // holding the lock.
        if (closing_ || contains_any(dst, s_->refuse_start)) {
            g_set_error(error, g_quark_from_static_string("fake"), 2, "refused to start '%s'", dst);
            return -1;
        }
        FakeState::Transfer t;
        t.tid = s_->next_tid++;
        t.dst = dst;
        t.encr = encr;
        if (key) {
            guint32 kl = 0, il = 0;
            gravik_encryption_get_key_sizes(encr, &kl, &il);
            t.key.assign(key, key + kl);
            t.iv.assign(iv, iv + il);
        }
        t.status = GRAVIK_STATUS_QUEUED;
        s_->transfers.push_back(t);
        int tid = t.tid;
        threads_.emplace_back([this, tid, fd, ud] { run(tid, fd, ud); });
        s_->cv.notify_all();
        return tid;
    }
    int file_get_status(int tid) override
    {
        std::lock_guard lk(s_->mu);
        for (auto& t : s_->transfers)
            if (t.tid == tid) return t.status;
        return GRAVIK_STATUS_NOT_FOUND;
    }
    // A tid of -1 means every unfinished transfer and also ends a hanging connection check. The
    // result says whether an unfinished transfer was marked; its thread stops a little later.
    bool file_abort(int tid) override
    {
        std::lock_guard lk(s_->mu);
        bool found = false;
        if (tid == -1) aborts_++;
        for (auto& t : s_->transfers)
            if ((tid == -1 || t.tid == tid) && !t.finished) {
                t.aborted = true;
                found = true;
            }
        s_->cv.notify_all();
        return found;
    }
    unsigned files_processing() override
    {
        std::lock_guard lk(s_->mu);
        unsigned n = 0;
        for (auto& t : s_->transfers) n += t.finished ? 0 : 1;
        return n;
    }
    bool reload_cert_info(const char* host, GError**) override
    {
        std::lock_guard lk(s_->mu);
        s_->reloads++;
        s_->reload_host = host;
        s_->cv.notify_all();
        return true;
    }
    void dump_transfers() override {}
    void free_context() override
    {
        {
            std::lock_guard lk(s_->mu);
            closing_ = true;
        }
        // The lock is dropped before this because file_abort takes it, and the threads being
        // joined need it to finish.
        file_abort(-1);
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    FakeState::Transfer* find(int tid)
    {
        for (auto& t : s_->transfers)
            if (t.tid == tid) return &t;
        return nullptr;
    }
    bool aborted(int tid)
    {
        std::lock_guard lk(s_->mu);
        return find(tid)->aborted;
    }
    void run(int tid, int fd, void* ud)
    {
        {
            std::lock_guard lk(s_->mu);
            find(tid)->status = GRAVIK_STATUS_ACTIVE;
        }
        std::string data;
        char buf[65536];
        bool cut = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (aborted(tid)) {
                cut = true;
                break;
            }
            // The 20 ms limit brings the loop back to the abort check even if the writer of the
            // pipe stays silent.
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
        int status;
        {
            std::unique_lock lk(s_->mu);
            auto* t = find(tid);
            // A transfer cut off while reading skips the wait. Otherwise an abort wins over
            // complete(), and complete() over the fail list. The pointer survives the wait because
            // a deque does not move its elements on push_back.
            if (!cut && (!s_->auto_complete || contains_any(t->dst, s_->hold)))
                s_->cv.wait(lk, [&] { return t->release || t->aborted; });
            if (t->aborted) status = GRAVIK_STATUS_ABORTED;
            else if (t->release) status = t->release_status;
            else status = contains_any(t->dst, s_->fail) ? GRAVIK_STATUS_FAILED : GRAVIK_STATUS_DONE;
            t->data = data;
        }
        gravik_info info{};
        info.status = status;
        info.encr_type = 0;
        std::string dst;
        {
            std::lock_guard lk(s_->mu);
            dst = find(tid)->dst;
        }
        // info points into the local copy of the destination, which lives until the handler has
        // returned.
        info.dst = dst.data();
        info.bytes = data.size();
        info.duration_us = 1000;
        GError* e = status == GRAVIK_STATUS_DONE ? nullptr
                                                 : g_error_new(g_quark_from_static_string("fake"), 3, "upload of '%s' %s",
                                                               dst.c_str(), status == GRAVIK_STATUS_ABORTED ? "aborted" : "failed");
        info.error = e;
        // The store records what passed, in order, before the daemon hears of it.
        {
            std::lock_guard lk(s_->mu);
            if (status == GRAVIK_STATUS_DONE) {
                s_->store[dst] = data;
                s_->order.push_back(dst);
            }
        }
        // Called without mu, so the handler can call back into this library. finished is set
        // afterwards, so a transfer that reads as finished has also been reported.
        done_(tid, &info, ud);
        if (e) g_error_free(e);
        std::lock_guard lk(s_->mu);
        auto* t = find(tid);
        t->status = status;
        t->finished = true;
        s_->cv.notify_all();
    }

    std::shared_ptr<FakeState> s_;
    Completion done_;
    std::vector<std::thread> threads_;
    bool closing_ = false;
    unsigned aborts_ = 0;  // abort-everything calls so far (they end a hanging connection check)
};

} // namespace

// The state is shared, so the store and the counters can still be read after the library is gone,
// and a later library can go on with the same server contents.
std::unique_ptr<TransferLibrary> make_fake_library(std::shared_ptr<FakeState> state)
{
    return std::make_unique<FakeLibrary>(std::move(state));
}

} // namespace velmar::test
