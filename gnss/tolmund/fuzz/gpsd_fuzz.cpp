// libFuzzer target for what tolmund takes from gpsd. The first byte picks the input:
//   even  the TCP stream: each line as gps_read() hands it over (copied into the client's buffer
//         with its "\n" as the terminator and counted), cut by read_line(), sorted by
//         line_category(), UBX lines turned into bytes by the assistance code;
//   odd   a fix signal: the rest is the serialised "(didddddddddddds)" parameters, checked by
//         fix_from_signal() and, when accepted, written as a GPX track point, which must be
//         well-formed XML holding the fix's position to six decimals.
#include "agps.h"
#include "gpsc.h"
#include "gpsf.h"
#include "gpslog.h"

#include "platform/libvessik/vessik.h"

#include <glib.h>
#include <gps.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void stream(const std::string& input)
{
    static char buffer[tolmund::kBufferSize];
    size_t start = 0;
    while (start < input.size()) {
        const size_t nl = input.find('\n', start);
        if (nl == std::string::npos) break;  // libgps waits for the line end
        std::string line = input.substr(start, nl - start);
        start = nl + 1;
        std::memset(buffer, 0, sizeof buffer);
        // gps_read(): the line up to its end copied with strlcpy() into kReadMax bytes and its
        // length with the "\n" returned.
        const std::string c = line.c_str();
        std::memcpy(buffer, c.data(), std::min<size_t>(c.size(), tolmund::kReadMax - 1));
        // libgps's own decoding (gps_unpack) is left out: it is Debian's code, not instrumented
        // here, and a malformed JSON line can keep it from returning.
        const int n = static_cast<int>(line.size() + 1);
        const auto got = tolmund::read_line(buffer, n);
        if (!got) continue;
        if (got->size() + 2 > static_cast<size_t>(n) || got->size() >= tolmund::kReadMax) abort();
        if (tolmund::line_category(*got) == tolmund::kCategoryUbx) {
            const std::string bytes = tolmund::gps_assist_str2hex(*got);
            if (bytes.size() > got->size() / 2) abort();
        }
    }
}

void fix(const uint8_t* data, size_t size)
{
    gpointer copy = g_memdup2(data, size);
    GVariant* params = g_variant_ref_sink(
        g_variant_new_from_data(G_VARIANT_TYPE("(didddddddddddds)"), copy, size, FALSE, g_free, copy));
    const auto f = tolmund::fix_from_signal("fix", params, 0);
    g_variant_unref(params);
    if (!f) return;
    const std::string xml = "<gpx><trk><trkseg>\n" + tolmund::gpx_point_text(*f) + "</trkseg></trk></gpx>\n";
    vessik_tree* tree = vessik_load_memory(xml.data(), xml.size());
    if (!tree) abort();
    const vessik_node* pt = vessik_find_tag(tree, "trkpt");
    const char* lat = pt ? vessik_get_attribute_value(pt, "lat") : nullptr;
    const char* lon = pt ? vessik_get_attribute_value(pt, "lon") : nullptr;
    if (!lat || !lon) abort();
    if (std::fabs(g_ascii_strtod(lat, nullptr) - f->latitude) > 1e-6 * std::max(1.0, std::fabs(f->latitude)) ||
        std::fabs(g_ascii_strtod(lon, nullptr) - f->longitude) > 1e-6 * std::max(1.0, std::fabs(f->longitude)))
        abort();
    vessik_free_tree(tree);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    if (data[0] % 2 == 0) stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    else fix(data + 1, size - 1);
    return 0;
}
