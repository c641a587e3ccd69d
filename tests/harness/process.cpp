// Programs started by system tests: spawning, output capture, exit status.
#include "tests/harness/harness.h"

#include "base/glib.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

// POSIX has the program declare environ itself; build_environment() reads it as the base of what a
// started program inherits.
extern char** environ;

namespace bwc::harness {
namespace {

using Clock = std::chrono::steady_clock;

// Lines of several programs go to one stderr; one write per line keeps them whole.
void echo_line(const std::string& name, Stream stream, const std::string& text)
{
    std::string out = "[" + name + (stream == Stream::Err ? "!] " : "] ") + text + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
}

// Clamped at zero, so a passed deadline never hands a negative duration to a wait or sleep.
Millis remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return left.count() > 0 ? left : Millis(0);
}

// FALSE makes each iteration return at once when nothing is ready, so this only dispatches
// callbacks already due, on the calling thread.
void run_pending_main_context()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// std::regex throws on a bad pattern; turning that into an error result lets the callers report it
// like other failures.
Result<std::regex> compile(const std::string& regex)
{
    try {
        return std::regex(regex, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        return failf("bad regular expression '%s': %s", regex.c_str(), e.what());
    }
}

bool stream_matches(const Line& line, std::optional<Stream> stream)
{
    return !stream || line.stream == *stream;
}

// Starts from the test's own environment, then removes unset_env, then applies env, so a name in
// both ends up with the value from env. The map leaves one entry for each name.
std::vector<std::string> build_environment(const ProcessOptions& o)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        // Split at the first '=' only: "A=b=c" becomes name "A" and value "b=c".
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& name : o.unset_env) vars.erase(name);
    for (const auto& [name, value] : o.env) vars[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

} // namespace

std::string ExitStatus::describe() const
{
    if (signal == 0) return strprintf("exit status %d", code);
    return strprintf("killed by signal %d (%s)", signal, strsignal(signal));
}

// A signal death also gets the shell's style of code: signal 9 gives signal = 9 and code = 137. A
// normal exit leaves signal at 0, which describe() relies on.
ExitStatus ExitStatus::from_wait_status(int status)
{
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.code = 128 + s.signal;
    }
    return s;
}

// Spawns the program with both outputs on pipes and hands their read ends to a reader thread. Each
// failure path closes what was opened before it; on success the Process keeps the pid and the
// eventfd, and the thread owns the read ends.
Result<std::unique_ptr<Process>> Process::start(ProcessOptions o)
{
    if (o.argv.empty()) return fail("cannot start a program: no argv given");
    std::unique_ptr<Process> p(new Process());
    p->echo_ = o.echo;
    p->name_ = o.name;
    if (o.name.empty()) {
        GCharPtr base(g_path_get_basename(o.argv[0].c_str()));
        p->name_ = base.get();
    }

    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray write
    // end there would hold back end of file. The dup2 actions below give the child copies without
    // the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        return fail(errno_error("pipe", e));
    }
    int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        int e = errno;
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return fail(errno_error("eventfd", e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added, so a relative stdin_path is opened before the change to
    // cwd.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                     o.stdin_path.empty() ? "/dev/null" : o.stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child leader of a new group numbered like its pid, so killpg(pid_) reaches
    // its children but not the test.
    posix_spawnattr_setpgroup(&attr, 0);
    // Signals blocked or ignored by the test (gtest, GLib) must not leak into the program.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    // argv and envp only point into o.argv and env_strings, so both must stay unchanged until the
    // spawn call returns.
    std::vector<char*> argv;
    for (auto& a : o.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_strings = build_environment(o);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write ends, or the reader would never see end of file.
    close(out[1]);
    close(err[1]);
    // posix_spawnp returns the error number instead of setting errno, hence rc in the message.
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        close(stop);
        return fail(errno_error("cannot start " + o.argv[0], rc));
    }
    p->pid_ = pid;
    p->stop_fd_ = stop;
    // The thread uses the bare pointer and stop_fd_, so stop_fd_ is set before it starts and the
    // destructor joins it before the members go.
    p->reader_ = std::thread([raw = p.get(), o0 = out[0], e0 = err[0]] { raw->read_output(o0, e0); });
    return p;
}

// Kills and collects a program still running, then stops the reader. A pid already collected gets
// no signal, since the kernel may have given the number to another process.
Process::~Process()
{
    if (pid_ > 0 && !status_) {
        killpg(pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (reader_.joinable()) {
        // The reader may be waiting on a pipe that some descendant still holds open; the eventfd
        // wakes it regardless. It is closed only after the join because the reader polls it.
        uint64_t one = 1;
        ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
        (void)ignored;
        reader_.join();
    }
    if (stop_fd_ >= 0) close(stop_fd_);
}

// Body of the reader thread: splits each pipe into lines, stores them under mutex_ and wakes
// waiters. For input "ab\ncd" it emits "ab" and keeps "cd" in partial until more text or end of
// file arrives.
void Process::read_output(int out_fd, int err_fd)
{
    struct Source {
        int fd;
        Stream stream;
        std::string partial;
    };
    Source sources[2] = {{out_fd, Stream::Out, {}}, {err_fd, Stream::Err, {}}};
    auto emit = [this](Stream stream, std::string text) {
        if (echo_) echo_line(name_, stream, text);
        std::lock_guard lock(mutex_);
        lines_.push_back({stream, std::move(text)});
        changed_.notify_all();
    };
    bool stopped = false;
    while (!stopped && (sources[0].fd >= 0 || sources[1].fd >= 0)) {
        // poll ignores negative descriptors, so a source already closed keeps its slot without
        // causing wakeups.
        pollfd fds[3] = {{sources[0].fd, POLLIN, 0}, {sources[1].fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The pass is still finished after a stop request, so a pipe that is ready gets one last
        // read.
        if (fds[2].revents) stopped = true;
        for (int i = 0; i < 2; ++i) {
            Source& s = sources[i];
            if (s.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(s.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of file and read errors both end the source; an unterminated last line is
            // emitted first.
            if (n <= 0) {
                if (!s.partial.empty()) emit(s.stream, std::exchange(s.partial, {}));
                close(s.fd);
                s.fd = -1;
                continue;
            }
            s.partial.append(buf, size_t(n));
            size_t nl;
            while ((nl = s.partial.find('\n')) != std::string::npos) {
                emit(s.stream, s.partial.substr(0, nl));
                s.partial.erase(0, nl + 1);
            }
        }
    }
    for (Source& s : sources) {
        if (!s.partial.empty()) emit(s.stream, s.partial);
        if (s.fd >= 0) close(s.fd);
    }
    // Set only after the leftovers are stored, so whoever sees output_closed_ also sees every line
    // there will be.
    std::lock_guard lock(mutex_);
    output_closed_ = true;
    changed_.notify_all();
}

// Searches from cursor_ and moves it just past the match, so successive calls find successive
// lines, and lines skipped on the way are not looked at again. A failed call leaves cursor_ alone.
Result<std::string> Process::wait_for_line(const std::string& regex, Millis timeout,
                                           std::optional<Stream> stream)
{
    auto re = compile(regex);
    if (!re) return fail(re.error());
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    size_t next = cursor_;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (stream_matches(lines_[next], stream) && std::regex_search(lines_[next].text, *re)) {
                cursor_ = next + 1;
                return lines_[next].text;
            }
        }
        // Checked after the scan, so a match among the final lines, or with a zero timeout, still
        // counts. The lock is released first because tail() takes mutex_ itself.
        if (output_closed_) {
            lock.unlock();
            reap(false);
            return failf("%s closed its output (%s) without a line matching '%s'; last lines:\n%s",
                         name_.c_str(), status_ ? status_->describe().c_str() : "still running",
                         regex.c_str(), tail().c_str());
        }
        if (Clock::now() >= deadline) {
            lock.unlock();
            return failf("no line matching '%s' from %s within %lld ms; last lines:\n%s",
                         regex.c_str(), name_.c_str(), (long long)timeout.count(), tail().c_str());
        }
        // Waits at most 10 ms at a time so that GLib callbacks of the test keep running; they run
        // unlocked, as they may call methods that take mutex_.
        changed_.wait_for(lock, std::min(remaining(deadline), Millis(10)));
        lock.unlock();
        run_pending_main_context();
        lock.lock();
    }
}

// Looks at all output since the start, independent of cursor_. An invalid pattern yields false,
// not an error.
bool Process::has_line(const std::string& regex, std::optional<Stream> stream) const
{
    auto re = compile(regex);
    if (!re) return false;
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
        if (stream_matches(l, stream) && std::regex_search(l.text, *re)) return true;
    }
    return false;
}

std::vector<Line> Process::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string Process::tail(size_t n) const
{
    std::lock_guard lock(mutex_);
    std::string out;
    // The comparison avoids unsigned wraparound when there are fewer than n lines; with 10 lines
    // and n = 3 it starts at index 7.
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) {
        out += (lines_[i].stream == Stream::Err ? "  ! " : "    ") + lines_[i].text + "\n";
    }
    if (out.empty()) out = "    (no output)\n";
    return out;
}

// Returns true once the program has ended and status_ is set. The status is kept because waitpid
// delivers it only once; without block, a running program gives false.
bool Process::reap(bool block)
{
    if (status_) return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = ExitStatus::from_wait_status(st);
        return true;
    }
    // Recorded as code -1, so that wait() ends instead of polling until its timeout.
    if (r < 0) {
        // Reaped elsewhere (a SIGCHLD handler of the test): nothing more to learn.
        status_ = ExitStatus{-1, 0};
        return true;
    }
    return false;
}

void Process::finish_output(Millis timeout)
{
    // Programs that leave children holding the pipes never close them; do not wait for those.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return output_closed_; });
}

// Polls for the exit every 5 ms at most, without running the GLib main context. On timeout the
// program is left running; run() and terminate() deal with that.
Result<ExitStatus> Process::wait(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            return failf("%s still running after %lld ms; last lines:\n%s", name_.c_str(),
                         (long long)timeout.count(), tail().c_str());
        }
        std::this_thread::sleep_for(std::min(remaining(deadline), Millis(5)));
    }
    // Exit can come before the reader has drained the pipes. An exit 300 ms into a 1000 ms timeout
    // leaves up to 700 ms for that, and an exit near the deadline still gets 200 ms.
    finish_output(std::max(remaining(deadline), Millis(200)));
    return *status_;
}

// SIGTERM goes to the program alone; if it outlasts the timeout, SIGKILL goes to its whole group.
// The blocking reap then guarantees that status_ is set for the return.
ExitStatus Process::terminate(Millis timeout)
{
    if (!status_) {
        kill(pid_, SIGTERM);
        if (!wait(timeout)) {
            killpg(pid_, SIGKILL);
            kill(pid_, SIGKILL);
            reap(true);
            killed_ = true;
            finish_output(Millis(200));
        }
    }
    return *status_;
}

Status Process::signal(int sig)
{
    // status_ is only as fresh as the last reap: a program that has ended but was not collected
    // still accepts the signal without an error.
    if (status_) return failf("%s has already ended (%s)", name_.c_str(), status_->describe().c_str());
    if (kill(pid_, sig) != 0) return fail(errno_error("kill " + name_, errno));
    return {};
}

// Every line gets a newline back, including a last one the program left unterminated.
std::string RunResult::out() const
{
    std::string s;
    for (const auto& l : lines) {
        if (l.stream == Stream::Out) s += l.text + "\n";
    }
    return s;
}

std::string RunResult::err() const
{
    std::string s;
    for (const auto& l : lines) {
        if (l.stream == Stream::Err) s += l.text + "\n";
    }
    return s;
}

// A nonzero exit is still a successful result here; errors mean that the program did not start or
// did not end in time.
Result<RunResult> run(ProcessOptions options, Millis timeout)
{
    auto p = Process::start(std::move(options));
    if (!p) return fail(p.error());
    auto status = (*p)->wait(timeout);
    if (!status) {
        (*p)->terminate(Millis(1000));
        return fail(status.error());
    }
    return RunResult{*status, (*p)->lines()};
}

// The condition is tested before the deadline, so it runs at least once with a zero timeout and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& done, Millis timeout, Millis interval)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        run_pending_main_context();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::min(remaining(deadline), interval));
    }
}

// Failure to start, timeout, an unsuccessful exit and empty output all give "", so callers cannot
// tell them apart.
std::string output_of(const std::vector<std::string>& argv, Millis timeout)
{
    auto r = run({.argv = argv, .echo = false}, timeout);
    if (!r || !r->status.success()) return "";
    return trimmed(r->out());
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

} // namespace bwc::harness
