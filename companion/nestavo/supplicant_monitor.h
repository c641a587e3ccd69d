// wpa_supplicant monitor: a command connection (requests serialised by a mutex, from any thread)
// and an attached event connection to the supplicant's control socket, watched on the main loop.
// It reports the supplicant's own connection (from STATUS and the CONNECTED / DISCONNECTED
// events) and hands every event to the subscribers of its first word, in subscription order.
//
// When the supplicant goes away - it says CTRL-EVENT-TERMINATING, a request fails on the command
// connection, or the event connection hangs up - both connections are closed, the supplicant
// connection becomes none, and opening is retried every second until it works.
#pragma once

#include "companion/nestavo/wpa_text.h"

#include <glib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct wpa_ctrl;

namespace nestavo {

class SupplicantMonitor {
public:
    using ConnectionHandler = std::function<void(const std::optional<Bssid>& bssid)>;
    // The index of the matching name in the subscription's list, and the whole event text.
    using EventHandler = std::function<void(size_t index, const std::string& text)>;

    static constexpr guint kRetryMs = 1000;
    static constexpr size_t kStatusReplyMax = 511;
    static constexpr size_t kEventMax = 255;

    // `on_connection` runs on the main loop's thread (the thread-default context of start()).
    SupplicantMonitor(std::string socket_path, ConnectionHandler on_connection);
    ~SupplicantMonitor();
    SupplicantMonitor(const SupplicantMonitor&) = delete;
    SupplicantMonitor& operator=(const SupplicantMonitor&) = delete;

    // Connects (or keeps retrying every second) on the calling thread's default main context.
    void start();
    // Removes the watches, detaches and closes both connections. Subscriptions are dropped.
    void close();

    // Sends `command` and waits for its reply (at most `reply_max` bytes); nullopt when there is
    // no connection or the request fails (which starts the reconnect). Any thread.
    std::optional<std::string> request(std::string_view command, size_t reply_max);
    // "OK" as the first two bytes of the reply.
    bool request_ok(std::string_view command, size_t reply_max = 127);

    // Returns the subscription's id (counting up from 1), or -1 without a handler or names.
    int subscribe(EventHandler handler, std::vector<std::string> names);
    bool unsubscribe(int id);

    bool connected() const;
    const std::string& socket_path() const { return path_; }

private:
    struct Subscriber {
        int id;
        EventHandler handler;
        std::vector<std::string> names;
    };

    bool try_connect();        // main thread
    void disconnect();         // main thread: close both connections, supplicant none
    void schedule_retry();     // main thread
    void request_reconnect(unsigned generation); // any thread
    void read_events();        // main thread
    void dispatch(const std::string& text);
    void pause_watch();        // after a failed receive: no busy loop on a socket in error
    void add_watch();
    static void drop(GSource*& source);
    static gboolean on_readable(gint fd, GIOCondition cond, gpointer self);

    std::string path_;
    ConnectionHandler on_connection_;
    GMainContext* context_ = nullptr;

    mutable std::mutex cmd_mutex_; // the command connection and the generation
    wpa_ctrl* cmd_ = nullptr;
    unsigned generation_ = 0;      // counts connections, so a stale failure reconnects nothing
    GSource* reconnect_source_ = nullptr; // guarded by cmd_mutex_

    wpa_ctrl* event_ = nullptr;    // main thread only
    GSource* watch_ = nullptr;
    GSource* retry_ = nullptr;
    GSource* pause_ = nullptr;     // the event watch resting after a failed receive
    bool closed_ = false;

    std::mutex subscribers_mutex_;
    std::vector<Subscriber> subscribers_;
    int next_id_ = 1;
};

} // namespace nestavo
