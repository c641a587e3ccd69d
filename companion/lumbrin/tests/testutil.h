// Small helpers shared by the module tests.
#pragma once

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lumbrin::testing {

inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string b64(const std::string& s)
{
    gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
    std::string out = e;
    g_free(e);
    return out;
}

// A GError out-slot that frees what it holds.
struct ErrorGuard {
    GError* e = nullptr;
    ~ErrorGuard() { g_clear_error(&e); }
    GError** out()
    {
        g_clear_error(&e);
        return &e;
    }
    std::string text() const { return e ? e->message : "<no error>"; }
};

} // namespace lumbrin::testing
