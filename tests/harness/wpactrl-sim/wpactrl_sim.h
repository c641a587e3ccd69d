// A wpa_supplicant control socket played in the test process, written from the supplicant's
// public control-interface description: a UNIX datagram socket at a path; each datagram a client
// sends is one request, answered with one datagram to the sender's address; "ATTACH" makes the
// sender an event listener ("DETACH" ends that) and events reach listeners as "<N>TEXT".
//
// Built in: PING, ATTACH, DETACH, STATUS (the scripted text), LIST_NETWORKS (a header line and
// one "id<TAB>ssid<TAB>bssid<TAB>flags" line per network of the table), REMOVE_NETWORK,
// ENABLE_NETWORK, DISABLE_NETWORK, SELECT_NETWORK (the table), SAVE_CONFIG (writes a scripted
// file), DISCONNECT, RECONNECT, REASSOCIATE, SCAN, WPS_PBC ("OK"), TERMINATE; anything else
// "UNKNOWN COMMAND". Any command can be given another reply, a "FAIL", or no reply at all
// (the client's request then times out), for the next N requests or for ever. Every request is
// recorded in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bwc::wpasim {

struct SimNetwork {
    int id;
    std::string ssid;
    std::string flags; // "[CURRENT]", "[DISABLED]", ""
};

class WpaCtrlSim {
public:
    // Binds `socket_path` (a stale file is replaced) and serves it on a thread of its own.
    static std::unique_ptr<WpaCtrlSim> start(const std::string& socket_path, std::string* error);
    ~WpaCtrlSim();
    WpaCtrlSim(const WpaCtrlSim&) = delete;
    WpaCtrlSim& operator=(const WpaCtrlSim&) = delete;

    // Scripting (any thread).
    void set_status(std::string text);
    void set_networks(std::vector<SimNetwork> networks);
    std::vector<SimNetwork> networks() const;
    // SAVE_CONFIG writes `content` to `path` and answers "OK".
    void set_save_config(std::string path, std::string content);
    // The next `count` requests equal to `command` (0: all of them) get `reply` instead; with
    // `reply` nullopt they get no reply.
    void script(const std::string& command, std::optional<std::string> reply, unsigned count = 0);
    void clear_scripts();

    // Sends "<priority>text" to every attached listener.
    void emit(const std::string& text, int priority = 2);

    // The supplicant going away: terminate() says CTRL-EVENT-TERMINATING first and removes the
    // socket file; kill() just stops answering and leaves the file (as SIGKILL does); restart()
    // binds the path again with no listeners.
    void terminate();
    void kill();
    bool restart(std::string* error);

    std::vector<std::string> requests() const;
    size_t count(const std::string& prefix) const; // requests starting with `prefix`
    void clear_requests();
    size_t listeners() const;
    // Waits until `count(prefix)` reaches `n`.
    bool wait_for_count(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_listeners(size_t n, std::chrono::milliseconds timeout) const;

private:
    WpaCtrlSim() = default;
    bool bind_socket(std::string* error);
    void close_socket();
    void run();
    std::optional<std::string> answer(const std::string& request, const std::string& from);
    std::string list_networks() const;

    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    bool stop_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string status_ = "wpa_state=DISCONNECTED\n";
    std::vector<SimNetwork> networks_;
    std::string save_path_, save_content_;
    struct Script {
        std::optional<std::string> reply;
        unsigned remaining;
    };
    std::map<std::string, std::vector<Script>> scripts_;
    std::vector<std::string> requests_;
    std::vector<std::string> listeners_; // client socket paths
};

} // namespace bwc::wpasim
