// What the demo's step programs (sim-activation, sim-field, sim-phone, sim-road) share: the step and
// detail lines they print, the summary rows they hand to the demo, a SHA-256 in hex, reading a whole
// file, and ending the
// operating-state service the bus started on demand (as a reboot ends it; the next call starts one
// that reads the platform anew).
#pragma once

#include "tests/harness/harness.h"

#include <gio/gio.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bwc::demo {

inline void step(const std::string& text) { std::printf("\n-- %s\n", text.c_str()), std::fflush(stdout); }

// The SHA-256 of `data` in hex (callers link OpenSSL's libcrypto).
inline std::string sha256_hex(const std::string& data)
{
    unsigned char md[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += {d[md[i] >> 4], d[md[i] & 15]};
    return out;
}

// One detail line below the step, indented.
template <typename... A> void say(const char* fmt, A... a)
{
    std::printf("   ");
    std::printf(fmt, a...);
    std::printf("\n");
    std::fflush(stdout);
}

inline std::string slurp(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "name|OK|detail" rows of the demo's summary: appended to a file the scenario reads, or
// printed when no file was given.
class Results {
public:
    explicit Results(std::string file) : file_(std::move(file)) {}
    void record(const std::string& name, bool ok, const std::string& detail)
    {
        rows_.push_back(name + "|" + (ok ? "OK" : "FAIL") + "|" + detail);
    }
    // Prints the failure (and the last lines of the program that failed), records it, returns false.
    bool fail(const std::string& name, const std::string& why, const harness::Process* p = nullptr)
    {
        say("FAILED: %s", why.c_str());
        if (p) {
            std::string t = p->tail(15), out = "     | ";
            for (char c : t) out += c == '\n' ? std::string("\n     | ") : std::string(1, c);
            std::printf("%s\n", out.c_str());
        }
        record(name, false, why);
        return false;
    }
    void write() const
    {
        if (file_.empty()) {
            for (const auto& r : rows_) std::printf("%s\n", r.c_str());
            return;
        }
        std::ofstream out(file_, std::ios::app);
        for (const auto& r : rows_) out << r << "\n";
    }

private:
    std::string file_;
    std::vector<std::string> rows_;
};

inline void stop_ranfel(GDBusConnection* bus)
{
    if (!bus) return;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", "com.norv.Ranfel1"), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return;  // not running
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    if (pid > 1) kill(pid_t(pid), SIGTERM);
    (void)harness::wait_for_bus_name_gone("com.norv.Ranfel1", harness::Millis(5000));
}

} // namespace bwc::demo
