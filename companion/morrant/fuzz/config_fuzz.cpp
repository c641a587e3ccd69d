// libFuzzer target for the DHCP plug-in's configuration file: each input is read as the file, the
// configuration read is written and read again, and must then be the same; every line's value is
// also given to the number and address parsers, whose accepted texts must print back unchanged.
#include "companion/morrant/morrant_config.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int memfile = -1;
std::string memfile_path, dir, saved;

void remove_dir()
{
    unlink(saved.c_str());
    rmdir(dir.c_str());
}

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    memfile = memfd_create("morrant.conf", 0);
    memfile_path = "/proc/self/fd/" + std::to_string(memfile);
    char tmpl[] = "/dev/shm/morrant-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    saved = dir + "/morrant.conf";
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(memfile, 0) != 0) return 0;
    if (size > 0 && pwrite(memfile, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    MorrantConfig config;
    morrant::config_load_from(&config, memfile_path.c_str());
    if (config.count < 0 || config.count > kMorrantMaxInterfaces) abort();
    const std::string text = morrant::config_format(config);
    GError* error = nullptr;
    if (!morrant::config_save_to(&config, saved.c_str(), &error)) abort();
    MorrantConfig again;
    morrant::config_load_from(&again, saved.c_str());
    if (again.count != config.count || morrant::config_format(again) != text) abort();

    // The parsers on each line's value.
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < input.size()) {
        size_t nl = input.find('\n', start);
        std::string line = input.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? input.size() : nl + 1;
        const size_t eq = line.find('=');
        const std::string value = (eq == std::string::npos ? line : line.substr(eq + 1)).c_str();
        const uint32_t address = parsing_parseipv4(value.c_str());
        if (address != 0 && morrant::ipv4_text(address) != value) abort();
        const uint32_t n = parsing_parseuval(value.c_str(), 10, 0xFFFFFFFFu);
        if (n != 0xFFFFFFFFu && std::to_string(n) != value) abort();
    }
    return 0;
}
