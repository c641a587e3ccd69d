// Overlay position text through the status cache.
#include "pirrel.h"

#include "quortan.h"

#include <errno.h>
#include <string.h>

#define PIRREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr unsigned kOverlay = 1;
constexpr size_t kGroupSize = 128;
constexpr const char* kParam = "DYNAMIC_TEXT";
constexpr const char* kBlank = "                "; // 16 spaces
constexpr const char* kNoLocation = "No location data";
constexpr size_t kTextSize = 32; // every text written fits, the closing zero included

// Built on first use and kept until the process ends, so the pointer that group_name() hands out
// stays valid. With kOverlay at 1 the text is DYNAMIC_TEXT_IS1.
struct GroupName {
    char text[32];
    GroupName() { g_snprintf(text, sizeof text, "DYNAMIC_TEXT_IS%u", kOverlay); }
};

const char* group_name()
{
    static const GroupName name;
    return name.text;
}

int write_text(const char* text, int flags)
{
    // The size counts the closing zero, so the 16 spaces of kBlank go out as 17 bytes. The
    // parameter and the one-node list live in this stack frame and are valid only until the
    // function returns.
    quortan_param p{kParam, strlen(text) + 1, text, QUORTAN_TYPE_STRING};
    GList l{};
    l.data = &p;
    return quortan_set_group(group_name(), &l, flags);
}

gboolean set_text(GError** error, const char* text)
{
    if (write_text(text, 0) < 0) {
        // Copied at once, because the calls that build the message may change errno.
        int e = errno;
        g_set_error(error, PIRREL_ERROR, -1, "Failed to set param on '%s': %s", group_name(),
                    g_strerror(e));
        return FALSE;
    }
    return TRUE;
}

} // namespace

PIRREL_EXPORT GQuark pirrel_error_quark(void) { return g_quark_from_static_string("lib-pirrel"); }

// Tries a plain write first, so a group that already has the parameter is only reset to blank and
// keeps its size. Only when that write fails does it create the group and write again, this time
// with the flag that adds the parameter.
PIRREL_EXPORT gboolean pirrel_init(GError** error)
{
    if (write_text(kBlank, 0) == 0) return TRUE; // the group exists already
    // A group that exists without the parameter only needs the parameter.
    if (quortan_create_group(group_name(), kGroupSize, 0) < 0 && errno != EEXIST) {
        int e = errno;
        g_set_error(error, PIRREL_ERROR, -1, "Failed to create status-cache group '%s': %s",
                    group_name(), g_strerror(e));
        return FALSE;
    }
    if (write_text(kBlank, QUORTAN_SET_CREATE) < 0) {
        int e = errno;
        g_set_error(error, PIRREL_ERROR, -1, "Failed to create status-cache params in '%s': %s",
                    group_name(), g_strerror(e));
        return FALSE;
    }
    return TRUE;
}

PIRREL_EXPORT gboolean pirrel_gps_set_location(GError** error, float latitude, float longitude)
{
    // Locale-independent and bounded: a non-finite or huge value gives a cut text, never an
    // overflow.
    char lat[G_ASCII_DTOSTR_BUF_SIZE];
    char lon[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(lat, sizeof lat, "%.4f", double(latitude));
    g_ascii_formatd(lon, sizeof lon, "%.4f", double(longitude));
    char text[kTextSize];
    // Latitude -90 and longitude -180 give 18 characters, well inside the 31 that fit. The largest
    // float has 39 digits before the point and is cut here.
    g_snprintf(text, sizeof text, "%s,%s", lat, lon);
    return set_text(error, text);
}

PIRREL_EXPORT gboolean pirrel_gps_no_location(GError** error) { return set_text(error, kNoLocation); }

PIRREL_EXPORT gboolean pirrel_gps_clear_location(GError** error) { return set_text(error, kBlank); }
