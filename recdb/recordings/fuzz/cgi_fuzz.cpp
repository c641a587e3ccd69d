// libFuzzer target for the recordings API: each input is one request body as the phone posts it,
// handled against a bus that answers every call with a reply of the shape the method expects
// (lists of dictionaries with values of every type the database sends, a created id, nothing).
// The response must be whole: a status line or JSON headers, and a Content-Length that is the
// body's length.
#include "recdb/recordings/cgi.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class AnsweringBus final : public recordings::SarvikBus {
public:
    bwc::Result<bwc::Variant> call(const char* method, GVariant* params) override
    {
        bwc::Variant p(params);  // consumed
        const char* text = "()";
        if (!strcmp(method, "GetCategories"))
            text = "([{'category_id': <'c1'>, 'category_name': <'Traffic'>}, @a{sv} {}],)";
        else if (!strcmp(method, "GetRecordings") || !strcmp(method, "RetrieveRecordings") ||
                 !strcmp(method, "RetrieveBookmarks"))
            text = "([{'id': <int32 7>, 'uuid': <'u-1'>, 'gps_start_latitude': <1.5>, 'odd': <uint32 3>, "
                   "'flag': <true>, 'big': <int64 -9000000000>, 'raw': <@ay [0x41, 0x00]>}, @a{sv} {}],)";
        else if (!strcmp(method, "RetrieveBookmark"))
            text = "({'id': <9>, 'tags': <'a'>, 'start_time': <'T1'>},)";
        else if (!strcmp(method, "CreateBookmark"))
            text = "({'created_bookmark_id': <int32 9>},)";
        return bwc::Variant(g_variant_new_parsed(text));
    }
};

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The CGI reads CONTENT_LENGTH bytes into a NUL-terminated buffer: a body ends at its first NUL.
    const std::string body(reinterpret_cast<const char*>(data), size);
    AnsweringBus bus;
    const std::string out = recordings::handle_request("POST", body.c_str(), bus);
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) abort();
    const std::string headers = out.substr(0, end + 2);
    const size_t cl = headers.find("Content-Length: ");
    if (cl != std::string::npos) {
        const unsigned long n = strtoul(headers.c_str() + cl + 16, nullptr, 10);
        if (n != out.size() - end - 4) abort();
    }
    return 0;
}
