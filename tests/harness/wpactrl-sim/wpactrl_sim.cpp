/*
 * Plays a wpa_supplicant control socket inside the test process, with one background thread
 * serving requests and test threads steering it. The thread sleeps in poll on the socket and a
 * wake pipe, records each datagram, lets the scripted replies or the built-in commands answer it,
 * and sends the result back to the sender. Scripts, network table, request log, listeners and the
 * current descriptor are shared under one mutex. A descriptor of -1 means the socket is down while
 * the thread lives on, so a later restart can bring it back. Calls that replace or close the
 * socket write to the pipe so that the thread picks up the change.
 */
#include "tests/harness/wpactrl-sim/wpactrl_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bwc::wpasim {

// `error` must be non-null, as failures write through it. An early return destroys the half-built
// object, which the destructor copes with: descriptors still at -1 are skipped and a thread never
// started is not joined.
std::unique_ptr<WpaCtrlSim> WpaCtrlSim::start(const std::string& socket_path, std::string* error)
{
    std::unique_ptr<WpaCtrlSim> sim(new WpaCtrlSim());
    sim->path_ = socket_path;
    // Non-blocking because run() drains the pipe until read fails; a blocking read would hang
    // there once the pipe is empty.
    if (pipe2(sim->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    if (!sim->bind_socket(error)) return nullptr;
    sim->thread_ = std::thread([s = sim.get()] { s->run(); });
    return sim;
}

// Sets the stop flag before waking the thread, so the pass that follows the wake sees it. The join
// comes before the descriptors are closed because the thread polls them until it returns. After
// kill() the descriptor is already -1, so the socket file is left in place.
WpaCtrlSim::~WpaCtrlSim()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

// Must be called without the mutex, which it takes itself to publish the descriptor. On failure
// fd_ is left as it was.
bool WpaCtrlSim::bind_socket(std::string* error)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, to keep room for the terminating NUL: with Linux's 108-byte
    // sun_path the longest path is 107 characters.
    if (path_.size() >= sizeof addr.sun_path) {
        *error = "socket path too long";
        close(fd);
        return false;
    }
    std::strcpy(addr.sun_path, path_.c_str());
    // bind fails with EADDRINUSE if the path exists, as it does after kill().
    unlink(path_.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "bind " + path_ + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    std::lock_guard lock(mutex_);
    fd_ = fd;
    listeners_.clear();
    return true;
}

void WpaCtrlSim::close_socket()
{
    // mutex held
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    listeners_.clear();
}

void WpaCtrlSim::run()
{
    for (;;) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            fd = fd_;
        }
        pollfd pfd[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // With the socket down only the pipe is watched, so the thread sleeps until restart() or
        // the destructor writes to it.
        int n = poll(pfd, fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno != EINTR) return;
        // Several wake bytes collapse into one pass; going round again re-reads stop_ and fd_.
        if (pfd[0].revents) {
            char buf[64];
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
            continue;
        }
        if (fd < 0 || !(pfd[1].revents & POLLIN)) continue;
        char buf[4096];
        sockaddr_un from{};
        socklen_t fromlen = sizeof from;
        std::lock_guard lock(mutex_);
        // The descriptor was copied before poll, without the lock held since. If restart() was
        // given the same number, this check passes and the non-blocking recvfrom just returns -1
        // when nothing is queued.
        if (fd != fd_) continue; // killed meanwhile
        ssize_t len = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (len < 0) continue;
        std::string request(buf, static_cast<size_t>(len));
        std::string from_path = fromlen > offsetof(sockaddr_un, sun_path) ? from.sun_path : "";
        // Recorded even when no reply follows. The mutex stays held through the send, so a test
        // that sees the request counted knows its reply has already been sent.
        requests_.push_back(request);
        auto reply = answer(request, from_path);
        changed_.notify_all();
        if (reply)
            sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromlen);
        if (request == "TERMINATE" && reply) {
            // As the supplicant does: say so to the listeners, then go.
            std::string ev = "<2>CTRL-EVENT-TERMINATING ";
            for (const auto& l : listeners_) {
                sockaddr_un to{};
                to.sun_family = AF_UNIX;
                std::strncpy(to.sun_path, l.c_str(), sizeof to.sun_path - 1);
                sendto(fd, ev.data(), ev.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            close_socket();
            unlink(path_.c_str());
        }
    }
}

std::optional<std::string> WpaCtrlSim::answer(const std::string& request, const std::string& from)
{
    // mutex held
    auto it = scripts_.find(request);
    if (it != scripts_.end() && !it->second.empty()) {
        Script& s = it->second.front();
        // Copied first, since the erase below destroys the script `s` refers to.
        auto reply = s.reply;
        // With count 2, the first request leaves 1, the second reaches 0 and removes the script,
        // and the third goes to the next script or the built-in answer. A count of 0 is never
        // decremented, so that script hides later ones for the command until clear_scripts().
        if (s.remaining > 0 && --s.remaining == 0) it->second.erase(it->second.begin());
        return reply;
    }
    // Yields the number after a command prefix: "ENABLE_NETWORK 3" is parsed from offset 15 and
    // gives 3. Without an argument it yields nullopt, and the request ends as an unknown command.
    auto arg_id = [&](const char* cmd) -> std::optional<int> {
        size_t n = std::strlen(cmd);
        if (request.compare(0, n, cmd) != 0 || request.size() <= n) return std::nullopt;
        return std::atoi(request.c_str() + n);
    };
    if (request == "PING") return "PONG\n";
    if (request == "ATTACH") {
        if (std::find(listeners_.begin(), listeners_.end(), from) == listeners_.end())
            listeners_.push_back(from);
        return "OK\n";
    }
    if (request == "DETACH") {
        auto pos = std::find(listeners_.begin(), listeners_.end(), from);
        if (pos == listeners_.end()) return "FAIL\n";
        listeners_.erase(pos);
        return "OK\n";
    }
    if (request == "STATUS") return status_;
    if (request == "LIST_NETWORKS") return list_networks();
    auto find = [&](int id) {
        return std::find_if(networks_.begin(), networks_.end(),
                            [id](const SimNetwork& n) { return n.id == id; });
    };
    if (auto id = arg_id("REMOVE_NETWORK ")) {
        auto pos = find(*id);
        if (pos == networks_.end()) return "FAIL\n";
        networks_.erase(pos);
        return "OK\n";
    }
    if (auto id = arg_id("ENABLE_NETWORK ")) {
        auto pos = find(*id);
        if (pos == networks_.end()) return "FAIL\n";
        // Other flags, such as "[CURRENT]", are kept, whereas DISABLE_NETWORK overwrites whatever
        // was there.
        if (pos->flags == "[DISABLED]") pos->flags.clear();
        return "OK\n";
    }
    if (auto id = arg_id("DISABLE_NETWORK ")) {
        auto pos = find(*id);
        if (pos == networks_.end()) return "FAIL\n";
        pos->flags = "[DISABLED]";
        return "OK\n";
    }
    if (auto id = arg_id("SELECT_NETWORK ")) {
        if (find(*id) == networks_.end()) return "FAIL\n";
        return "OK\n";
    }
    if (request == "SAVE_CONFIG") {
        if (save_path_.empty()) return "FAIL\n";
        std::ofstream out(save_path_, std::ios::binary | std::ios::trunc);
        out << save_content_;
        return out ? "OK\n" : "FAIL\n";
    }
    for (const char* ok : {"DISCONNECT", "RECONNECT", "REASSOCIATE", "SCAN", "WPS_PBC", "TERMINATE"})
        if (request == ok) return "OK\n";
    return "UNKNOWN COMMAND\n";
}

std::string WpaCtrlSim::list_networks() const
{
    std::string out = "network id / ssid / bssid / flags\n";
    for (const SimNetwork& n : networks_)
        out += std::to_string(n.id) + "\t" + n.ssid + "\tany\t" + n.flags + "\n";
    return out;
}

void WpaCtrlSim::set_status(std::string text)
{
    std::lock_guard lock(mutex_);
    status_ = std::move(text);
}

void WpaCtrlSim::set_networks(std::vector<SimNetwork> networks)
{
    std::lock_guard lock(mutex_);
    networks_ = std::move(networks);
}

std::vector<SimNetwork> WpaCtrlSim::networks() const
{
    std::lock_guard lock(mutex_);
    return networks_;
}

void WpaCtrlSim::set_save_config(std::string path, std::string content)
{
    std::lock_guard lock(mutex_);
    save_path_ = std::move(path);
    save_content_ = std::move(content);
}

// Scripts for one command queue up: a "FAIL" with count 1 followed by a nullopt with count 1 fails
// the first request, ignores the second and answers the third normally.
void WpaCtrlSim::script(const std::string& command, std::optional<std::string> reply, unsigned count)
{
    std::lock_guard lock(mutex_);
    scripts_[command].push_back({std::move(reply), count});
}

void WpaCtrlSim::clear_scripts()
{
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

void WpaCtrlSim::emit(const std::string& text, int priority)
{
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    std::string msg = "<" + std::to_string(priority) + ">" + text;
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, it->c_str(), sizeof to.sun_path - 1);
        // Drops listeners whose socket is gone. On other errors, such as a full receive queue, the
        // listener stays and misses this event.
        if (sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
            (errno == ECONNREFUSED || errno == ENOENT))
            it = listeners_.erase(it);
        else
            ++it;
    }
}

void WpaCtrlSim::terminate()
{
    // Sent before the lock is taken, because emit() locks the same non-recursive mutex, and before
    // close_socket() empties the listener list.
    emit("CTRL-EVENT-TERMINATING ");
    {
        std::lock_guard lock(mutex_);
        close_socket();
        unlink(path_.c_str());
    }
    (void)!write(wake_[1], "x", 1);
}

void WpaCtrlSim::kill()
{
    {
        std::lock_guard lock(mutex_);
        close_socket();
    }
    (void)!write(wake_[1], "x", 1);
}

// The lock is released before bind_socket() takes it again. If binding fails the socket stays
// down, and restart() may be tried again.
bool WpaCtrlSim::restart(std::string* error)
{
    {
        std::lock_guard lock(mutex_);
        close_socket();
    }
    bool ok = bind_socket(error);
    (void)!write(wake_[1], "x", 1);
    return ok;
}

std::vector<std::string> WpaCtrlSim::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

// Matches by prefix, so "SCAN" also counts "SCAN_RESULTS", and an empty prefix counts every
// request.
size_t WpaCtrlSim::count(const std::string& prefix) const
{
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const std::string& r) {
        return r.compare(0, prefix.size(), prefix) == 0;
    }));
}

void WpaCtrlSim::clear_requests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

size_t WpaCtrlSim::listeners() const
{
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

// `n` is the total since the last clear_requests(), not the number of new arrivals. The mutex is
// held only inside count(), so the serving thread can work between checks, and a zero timeout
// still checks once.
bool WpaCtrlSim::wait_for_count(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(prefix) < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool WpaCtrlSim::wait_for_listeners(size_t n, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (listeners() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace bwc::wpasim
