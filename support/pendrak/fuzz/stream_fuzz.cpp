// libFuzzer target for the log collector's stream reader: each input is what the system-log
// stream delivers (records of the journal export format: text fields "NAME=value\n", binary
// fields "NAME\n" with a 64-bit little-endian length, the data and "\n", an empty line ending a
// record) until the stream ends. The first byte's lowest bit asks for a rotation at the first
// data. The collector writes into a small size limit, so that it moves between its files; each
// file written must hold whole records, each ending with the firmware line and the empty line.
#include "collector.h"

#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string dir;

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void remove_dir() { std::filesystem::remove_all(dir); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    char tmpl[] = "/dev/shm/pendrak-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The whole input must fit the pipe, which is written before the collector reads.
    if (size == 0 || size > 60000) return 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) abort();
    for (size_t off = 1; off < size;) {
        ssize_t w = write(fds[1], data + off, size - off);
        if (w <= 0) abort();
        off += static_cast<size_t>(w);
    }
    close(fds[1]);

    GIOChannel* channel = g_io_channel_unix_new(fds[0]);
    g_io_channel_set_close_on_unref(channel, TRUE);
    if (g_io_channel_set_encoding(channel, nullptr, nullptr) != G_IO_STATUS_NORMAL ||
        g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr) != G_IO_STATUS_NORMAL)
        abort();
    g_io_channel_set_line_term(channel, "\n", 1);
    bool ended = false;
    {
        pendrak::Collector collector({dir, "sub", 512}, channel, nullptr, [&] { ended = true; });
        collector.set_firmware("1.2.3");
        if (data[0] & 1) collector.request_rotation();
        collector.start_watch();
        for (int i = 0; i < 100000 && !ended; ++i) g_main_context_iteration(nullptr, TRUE);
        if (!ended) abort();  // the end of the stream ends the collector
        collector.stop_watch();
    }
    g_io_channel_unref(channel);

    for (const char* name : pendrak::kLogNames) {
        const std::string path = dir + "/" + name;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        static const std::string tail = "FW=1.2.3\n\n";
        if (!s.empty() && (s.size() < tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0)) abort();
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir + "/sub");
    return 0;
}
