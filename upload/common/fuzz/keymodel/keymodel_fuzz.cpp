// libFuzzer target for the key model JSON. A key model that parses must write back to JSON that
// parses to an equal key model.
#include "upload/common/keymodel.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto km = upload::key_model_from_json_str(std::string(reinterpret_cast<const char*>(data), size));
    if (!km) return 0;
    auto text = upload::key_model_to_json_str(**km);
    if (!text) abort();
    auto again = upload::key_model_from_json_str(*text);
    if (!again || !upload::key_model_equal(**km, **again)) abort();
    auto dup = upload::key_model_dup(**km);
    if (!dup || !upload::key_model_equal(**km, **dup)) abort();
    return 0;
}
