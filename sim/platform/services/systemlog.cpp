// System log. GetLog(b, a{ss}) hands out the read end of a pipe that a feeder thread fills from the
// file or FIFO named by "systemlog.Source", in writes of "systemlog.WriteSize" bytes with
// "systemlog.WriteDelayMs" between them, and closes at the source's end. Quota warnings and other
// signals are sent with the control interface's EmitSignal.
#include "sim/platform/sim.h"

#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.SystemLog1">
    <method name="GetLog">
      <arg name="follow" type="b" direction="in"/>
      <arg name="filter" type="a{ss}" direction="in"/>
      <arg name="stream" type="h" direction="out"/>
    </method>
  </interface>
</node>)xml";

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies `source` into `out` and closes both. A reader that went away ends the copy.
void feed(std::string source, int out, size_t chunk, unsigned delay_ms)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr); // a closed reader gives EPIPE, not a signal
    int in = source.empty() ? -1 : open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(chunk);
    for (bool first = true; in >= 0;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!first && delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        first = false;
        if (!write_all(out, buf.data(), static_cast<size_t>(n))) break;
    }
    if (in >= 0) close(in);
    close(out);
}

Status start(Sim& sim)
{
    sim.define("systemlog.Source", Variant(g_variant_new_string("")));
    sim.define("systemlog.WriteSize", Variant(g_variant_new_uint32(65536)));
    sim.define("systemlog.WriteDelayMs", Variant(g_variant_new_uint32(0)));
    auto obj = sim.export_object("com.norv.SystemLog1", "/com/norv/SystemLog1", kXml,
                                 "com.norv.SystemLog1");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "GetLog", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                       std::strerror(errno));
            return;
        }
        guint32 chunk = g_variant_get_uint32(sim.get("systemlog.WriteSize").get());
        guint32 delay = g_variant_get_uint32(sim.get("systemlog.WriteDelayMs").get());
        // The source is opened on the feeder thread: opening a FIFO waits for its writer.
        std::thread(feed, sim.get_string("systemlog.Source"), fds[1], chunk ? chunk : 1, delay)
            .detach();
        GObjectPtr<GUnixFDList> list(g_unix_fd_list_new());
        gint index = g_unix_fd_list_append(list.get(), fds[0], nullptr);
        close(fds[0]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index),
                                                                list.get());
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("systemlog", "com.norv.SystemLog1: the log stream from a file or FIFO (GetLog)",
                &start);

} // namespace bwc::sim
