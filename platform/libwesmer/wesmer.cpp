/*
 * Replaces a file's contents through bwc::safeio::WriteFile and turns the outcome into GLib's
 * form: TRUE, or FALSE with a GError carrying the failure's code and message.
 */
#include "platform/libwesmer/wesmer.h"

#include "docked/common/safeio/safeio.h"

#include <cstring>
#include <string_view>

G_DEFINE_QUARK(wesmer-error-quark, wesmer_error)

gboolean wesmer_set_file_contents_with_sync(const char* path, const char* contents, gssize length,
                                            GError** error)
{
    if (path == nullptr || contents == nullptr) {
        g_set_error_literal(error, WESMER_ERROR, EINVAL, "no path or contents given");
        return FALSE;
    }
    // Any negative length means text up to its NUL: -1 with "abc" gives 3 bytes. Otherwise
    // embedded NULs count as data.
    const std::string_view data(contents, length < 0 ? std::strlen(contents) : size_t(length));
    auto written = bwc::safeio::WriteFile(path, data, 0644, true);
    if (!written) {
        g_set_error(error, WESMER_ERROR, written.error().code(), "%s",
                    written.error().message().c_str());
        return FALSE;
    }
    return TRUE;
}
