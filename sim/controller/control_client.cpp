/*
 * Runs a controller simulator as a child process and talks to it in text lines over a Unix stream
 * socket. Launching prepares the PKI, forks, waits for the ready line on the child's stdout, takes
 * both ports from it and only then connects. Replies and events share the socket: a command queues
 * the lines that are no reply, and a wait for an event searches that queue before it reads. Buffer
 * and queue have no lock, so one object serves one thread at a time. The destructor closes the
 * socket and ends the child.
 */
#include "sim/controller/control_client.h"

#include "tests/harness/pki/pki.h"

#include <filesystem>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bwc::simctl {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait forever"; with 0 it still reports
// input that is already there.
int remaining_ms(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads one line from `fd` into `buf` within `timeout_ms`.
Result<std::string> line_from(int fd, std::string& buf, int timeout_ms)
{
    // One deadline for the whole line: partial reads and interrupted polls don't extend it.
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto nl = buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf.substr(0, nl);
            // What follows the newline stays for the next call: "ok\nannounce x\n" returns "ok"
            // and leaves "announce x\n". The caller must therefore pass the same buffer for the
            // same descriptor.
            buf.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, remaining_ms(end));
        if (r == 0) return fail("sim-controller: no answer in time");
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error("poll", errno));
        }
        char tmp[65536];
        ssize_t n = read(fd, tmp, sizeof tmp);
        // End of file and a read error end alike; an unfinished line is not returned.
        if (n <= 0) return fail("sim-controller: control channel closed");
        buf.append(tmp, static_cast<size_t>(n));
    }
}

} // namespace

// Keeps the control socket in `workdir` and asks for port 0, so the real ports come from the ready
// line.
Result<std::unique_ptr<SimController>> SimController::start(const std::string& workdir,
                                                            const std::string& server_name,
                                                            const std::string& program,
                                                            const std::vector<std::string>& extra)
{
    return launch(workdir, server_name, program, false, extra);
}

// Passes no port or socket options; the client connects to the fixed socket path under
// /run/bwc-sim.
Result<std::unique_ptr<SimController>> SimController::start_installed(const std::string& workdir,
                                                                      const std::string& server_name,
                                                                      const std::vector<std::string>& extra)
{
    return launch(workdir, server_name, kInstalledPath, true, extra);
}

Result<std::unique_ptr<SimController>> SimController::launch(const std::string& workdir,
                                                             const std::string& server_name,
                                                             const std::string& program, bool default_ports,
                                                             const std::vector<std::string>& extra)
{
    std::unique_ptr<SimController> s(new SimController());
    s->pki_ = workdir + "/pki";
    // A PKI already in the working directory is kept: the controller of an earlier run (the one a
    // camera was claimed by) comes back with the same authority and certificates.
    if (!std::filesystem::exists(s->pki_ + "/ca.pem"))
        if (auto st = pki::write_set(s->pki_, server_name, "ACC0000001"); !st) return fail(st.error());
    std::string control = default_ports ? "/run/bwc-sim/controller.sock" : workdir + "/control.sock";

    // The command line is built before the fork: the child only execs.
    std::vector<std::string> args{program, "--pki", s->pki_, "--name", server_name};
    if (!default_ports)
        args.insert(args.end(), {"--listen", "127.0.0.1", "--secure-port", "0", "--insecure-port", "0",
                                 "--control", control});
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers point into the strings of `args`, which must not change or go away before the
    // exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Both ends close on exec; the copy dup2 makes as descriptor 1 lacks that flag and stays open
    // in the simulator.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
    pid_t pid = fork();
    if (pid < 0) return fail(errno_error("fork", errno));
    if (pid == 0) {
        // The simulator ends with the test, even when the test dies without cleaning up.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        execv(program.c_str(), argv.data());
        // Reached only when the exec fails; the pipe then closes and the parent stops waiting at
        // once.
        _exit(127);
    }
    // With this end open in the parent, a child that dies early would give no end of file, and the
    // wait would last the full 20 s.
    close(out[1]);
    // Set before the first wait, so that a failed return below lets the destructor end the child.
    s->pid_ = pid;
    std::string buf;
    auto ready = line_from(out[0], buf, 20000);
    close(out[0]);
    if (!ready) return fail(Error::wrap(ready.error(), "sim-controller did not start: %w"));
    unsigned sp = 0, ip = 0;
    // Both ports must parse: "ready secure=4001 insecure=4002" gives 4001 and 4002.
    if (sscanf(ready->c_str(), "ready secure=%u insecure=%u", &sp, &ip) != 2)
        return failf("sim-controller: unexpected first line %s", ready->c_str());
    s->secure_port_ = static_cast<unsigned short>(sp);
    s->insecure_port_ = static_cast<unsigned short>(ip);

    s->ctl_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
    if (connect(s->ctl_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(errno_error("connect " + control, errno));
    return s;
}

SimController::~SimController()
{
    if (ctl_ >= 0) close(ctl_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Up to 100 checks 20 ms apart, about 2 s, for a normal exit. Once the loop has reaped the
        // child, the next waitpid returns -1, not 0, and SIGKILL is skipped.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
}

Result<std::string> SimController::read_line(int timeout_ms) { return line_from(ctl_, buf_, timeout_ms); }

Result<std::string> SimController::command(const std::string& line, int timeout_ms)
{
    std::string l = line + "\n";
    if (write(ctl_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        return fail(errno_error("write control", errno));
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto r = read_line(remaining_ms(end));
        if (!r) return r;
        // "ok 12" returns "12", a bare "ok" an empty string.
        if (*r == "ok" || r->rfind("ok ", 0) == 0) return r->size() > 3 ? r->substr(3) : std::string();
        if (r->rfind("error", 0) == 0) return fail("sim-controller: " + *r);
        events_.push_back(std::move(*r));
    }
}

Result<std::string> SimController::wait_event(const std::string& prefix, int timeout_ms)
{
    // Oldest first; a match is removed, so each event is handed out once.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
            std::string e = std::move(*it);
            events_.erase(it);
            return e;
        }
    }
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto r = read_line(remaining_ms(end));
        if (!r) return fail(Error::wrapf(r.error(), "waiting for \"%s\": %%w", prefix.c_str()));
        if (r->rfind(prefix, 0) == 0) return r;
        // Kept for a later wait with another prefix.
        events_.push_back(std::move(*r));
    }
}

} // namespace bwc::simctl
