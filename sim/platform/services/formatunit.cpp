// The platform's SD-card format unit "bwc-sdcard-formatter.service" as the permission service
// starts it: once started it "runs" for "formatunit.DelayMs" and then writes its exit status into
// "<formatunit.Dir>/bwc-sdcard-formatter-exit-code", as the real unit does after the format, and
// stops. The content is "formatunit.Output" (s, default "0\n"), written in one piece, or split at
// "formatunit.SplitAt" bytes (u, 0: not split) into two writes "formatunit.DelayMs" apart. A delay
// of 0xffffffff never reports. "formatunit.Runs" (u) counts the starts.
#include "sim/platform/sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace bwc::sim {
namespace {

constexpr const char* kUnit = "bwc-sdcard-formatter.service";
constexpr const char* kFile = "bwc-sdcard-formatter-exit-code";
constexpr guint kNever = 0xffffffff;

struct Run {
    Sim* sim;
    int fd = -1;
    std::string rest;
};

void stop_unit(Sim& sim)
{
    auto units = sim.get_strv("pordane.ActiveUnits");
    std::erase(units, kUnit);
    (void)sim.set("pordane.ActiveUnits", Variant(strv_variant(units)));
}

void write_all(int fd, std::string_view s)
{
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(size_t(n));
    }
}

gboolean second_piece(gpointer data)
{
    std::unique_ptr<Run> run(static_cast<Run*>(data));
    write_all(run->fd, run->rest);
    ::close(run->fd);
    stop_unit(*run->sim);
    return G_SOURCE_REMOVE;
}

gboolean report(gpointer data)
{
    std::unique_ptr<Run> run(static_cast<Run*>(data));
    Sim& sim = *run->sim;
    std::string path = sim.get_string("formatunit.Dir") + "/" + kFile;
    std::string out = sim.get_string("formatunit.Output");
    guint split = g_variant_get_uint32(sim.get("formatunit.SplitAt").get());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        g_printerr("sim-platform: format unit cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        stop_unit(sim);
        return G_SOURCE_REMOVE;
    }
    if (split == 0 || split >= out.size()) {
        write_all(fd, out);
        ::close(fd);
        stop_unit(sim);
        return G_SOURCE_REMOVE;
    }
    write_all(fd, std::string_view(out).substr(0, split));
    run->fd = fd;
    run->rest = out.substr(split);
    guint delay = std::max<guint>(g_variant_get_uint32(sim.get("formatunit.DelayMs").get()), 20);
    g_timeout_add(delay, second_piece, run.release());
    return G_SOURCE_REMOVE;
}

Status start(Sim& sim)
{
    sim.define("formatunit.Dir", Variant(g_variant_new_string("/run/drasmol")));
    sim.define("formatunit.Output", Variant(g_variant_new_string("0\n")));
    sim.define("formatunit.DelayMs", Variant(g_variant_new_uint32(200)));
    sim.define("formatunit.SplitAt", Variant(g_variant_new_uint32(0)));
    sim.define("formatunit.Runs", Variant(g_variant_new_uint32(0)));
    // Starting the unit puts it among the active units; it leaves them again once it has reported.
    auto running = std::make_shared<bool>(false);
    sim.watch("pordane.ActiveUnits", [&sim, running](const std::string&) {
        auto units = sim.get_strv("pordane.ActiveUnits");
        bool active = std::find(units.begin(), units.end(), kUnit) != units.end();
        if (!active) {
            *running = false;
            return;
        }
        if (*running) return;
        *running = true;
        guint runs = g_variant_get_uint32(sim.get("formatunit.Runs").get());
        (void)sim.set("formatunit.Runs", Variant(g_variant_new_uint32(runs + 1)));
        guint delay = g_variant_get_uint32(sim.get("formatunit.DelayMs").get());
        if (delay == kNever) return;
        g_timeout_add(delay, report, new Run{&sim});
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("formatunit", "bwc-sdcard-formatter.service: the SD-card format unit and its exit-code file",
                &start);

} // namespace bwc::sim
