// libFuzzer target for the manifest reader and its checksum check. The input is written as
// "manifest.json" in a private directory, with its "manifest.json.sha1" chosen by the input's
// length: the right sum in lower case, in upper case, none, or (for inputs of 40 bytes and more)
// the first 40 bytes as the sum and the rest as the manifest. A manifest that reads must print and
// free without fault.
#include "upload/common/manifest.h"

#include <glib.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string dir;

void write_file(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
}

std::string sha1_hex(const uint8_t* data, size_t size, bool upper)
{
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(data, size, md);
    std::string hex;
    for (unsigned char c : md) {
        char b[3];
        snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
        hex += b;
    }
    return hex;
}

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void remove_dir()
{
    unlink((dir + "/manifest.json").c_str());
    unlink((dir + "/manifest.json.sha1").c_str());
    rmdir(dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/manifest-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    atexit(remove_dir);
    g_log_set_default_handler(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = dir + "/manifest.json";
    const std::string sum = path + ".sha1";
    unlink(sum.c_str());
    switch (size % 4) {
    case 0:
    case 1: {
        std::string hex = sha1_hex(data, size, size % 4 == 1);
        write_file(sum, reinterpret_cast<const uint8_t*>(hex.data()), hex.size());
        break;
    }
    case 3:
        if (size >= 40) {
            write_file(sum, data, 40);
            data += 40;
            size -= 40;
        }
        break;
    default:
        break;
    }
    write_file(path, data, size);

    auto m = upload::manifest_read_json(path);
    if (m) {
        (void)upload::manifest_print(**m);
        (void)upload::manifest_file_count(**m);
        (void)upload::manifest_timestamp_str(**m);
        upload::manifest_free(std::move(*m), false);
    }
    return 0;
}
