// libFuzzer target for the audited-resource builder: the input is a request's decoded path, a
// newline and its raw query (absent without a newline). A resource built must be one the audit
// server splits into the same items: the path, one "?", as many "&"-separated items as the query
// had, at most one "=" in each, no control character and no name twice.
#include "tresk_resource.h"

#include "../../tests/form_unescape.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    // The server hands both over as C strings.
    const std::string uri = input.substr(0, nl).c_str();
    const std::string args = nl == std::string::npos ? "" : input.substr(nl + 1).c_str();
    char* resource = nullptr;
    const tresk_resource_refusal r =
        tresk_audited_resource(uri.c_str(), nullptr, nl == std::string::npos ? nullptr : args.c_str(), form_unescape,
                               &resource);
    if ((r == TRESK_RESOURCE_OK) != (resource != nullptr)) abort();
    if (!resource) return 0;
    const std::string out = resource;
    free(resource);
    if (out.compare(0, uri.size(), uri) != 0) abort();
    if (nl == std::string::npos) {
        if (out != uri) abort();
        return 0;
    }
    if (out.size() == uri.size() || out[uri.size()] != '?') abort();
    const std::string query = out.substr(uri.size() + 1);
    if (query.find_first_of("?#") != std::string::npos) abort();
    size_t items_in = 1, items_out = 1;
    for (char c : args) items_in += c == '&';
    for (char c : query) items_out += c == '&';
    if (items_in != items_out) abort();
    std::set<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t amp = query.find('&', start);
        const std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && item.find('=', eq + 1) != std::string::npos) abort();
        for (char c : item)
            if (std::iscntrl(static_cast<unsigned char>(c))) abort();
        std::string name = item.substr(0, eq);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!name.empty() && !names.insert(name).second) abort();
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return 0;
}
