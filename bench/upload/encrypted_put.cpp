// Uploads files one after the other, encrypted on the fly by the transfer library (AES-256-CBC),
// for the upload benchmark: encrypted_put HOST PORT CERTDIR KEYHEX IVHEX DESTDIR FILE...
#include "gravik.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Accepts exactly 2n hex digits in either case and nothing after them, so a 32-byte key needs 64
// characters. On failure, out may already hold some decoded bytes. For example, "1f" gives 1 * 16
// + 15 = 31.
bool unhex(const char* s, guint8* out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // The low digit is read only after the high one has proved valid, so a string that ends
        // early fails at its terminator and is not read past it.
        int hi = g_ascii_xdigit_value(s[2 * i]), lo = hi < 0 ? -1 : g_ascii_xdigit_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<guint8>(hi * 16 + lo);
    }
    return s[2 * n] == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 8 || std::string(argv[1]) == "--help") {
        fprintf(stderr, "usage: encrypted_put HOST PORT CERTDIR KEYHEX(64) IVHEX(32) DESTDIR FILE...\n");
        return argc < 8 ? 1 : 0;
    }
    guint8 key[32], iv[16];
    if (!unhex(argv[4], key, 32) || !unhex(argv[5], iv, 16)) {
        fprintf(stderr, "encrypted_put: bad key or IV\n");
        return 1;
    }
    gravik_opts o{};
    o.server_host = argv[1];
    o.port = static_cast<uint32_t>(atoi(argv[2]));
    o.cert_dir = argv[3];
    o.basedir = "/webdav";
    o.https = 1;
    o.skip_conn_test = 1;
    GError* err = nullptr;
    gravik_ctx* ctx = gravik_init_context(&o, &err);
    if (!ctx) {
        fprintf(stderr, "encrypted_put: %s\n", err->message);
        return 1;
    }
    int failed = 0;
    for (int i = 7; i < argc; ++i) {
        gchar* base = g_path_get_basename(argv[i]);
        std::string dst = std::string(argv[6]) + "/" + base;
        g_free(base);
        if (!gravik_file_sync(ctx, argv[i], dst.c_str(), GRAVIK_ENCR_AES_CBC_256, key, iv, 0, nullptr, &err)) {
            fprintf(stderr, "encrypted_put: %s\n", err->message);
            // Resets err to null as well as freeing it, because the next upload in the loop needs
            // an empty error to fill.
            g_clear_error(&err);
            ++failed;
        }
    }
    gravik_free_context(ctx, 0);
    // The count is reduced to 0 or 1, since an exit status keeps just its low 8 bits and 256
    // failures would read as success.
    return failed ? 1 : 0;
}
