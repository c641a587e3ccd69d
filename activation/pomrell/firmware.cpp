/*
 * Streams a firmware image from an HTTP server into the firmware manager without storing it. A
 * thread runs the curl transfer and writes the body into a pipe, whose read end is passed to the
 * manager over D-Bus. The calling thread first waits on a promise for the verdict on the answer,
 * so a status other than 200 never leads to an Upgrade call. Afterwards the read end is closed,
 * the thread joined and the curl handle freed, in that order.
 */
#include "activation/pomrell/firmware.h"

#include "base/dbus.h"
#include "docked/common/logger/logger.h"

#include <curl/curl.h>
#include <gio/gunixfdlist.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace bwc::pomrell::firmware {
namespace {

constexpr const char* kService = "com.norv.FirmwareManager1";
constexpr const char* kPath = "/com/norv/FirmwareManager1";

logger::Logger& log()
{
    static logger::Logger l("fw:");
    return l;
}

// The copy task: the download runs here, and the body of a 200 answer goes into the pipe.
struct Copy {
    CURL* curl = nullptr;
    // Write end of the pipe. Once the thread has started, run closes it; before that, UpgradeHard
    // has to.
    int out = -1;
    // Guards the promise, since a second set_value would throw. Only the copy thread touches it.
    bool decided = false;
    std::promise<Status> header;  // set once: the answer may be streamed, or why not
    // Filled in by curl; while it is still empty, run falls back to the generic text for the
    // result code.
    char error[CURL_ERROR_SIZE] = "";

    void decide(Status s)
    {
        if (decided) return;
        decided = true;
        header.set_value(std::move(s));
    }

    // Curl calls this for each piece of the body, and a return value other than n makes it abort
    // the transfer. The status line precedes the body, so the first piece can already settle the
    // verdict.
    static size_t on_body(char* data, size_t, size_t n, void* self)
    {
        auto* c = static_cast<Copy*>(self);
        if (!c->decided) {
            long code = 0;
            curl_easy_getinfo(c->curl, CURLINFO_RESPONSE_CODE, &code);
            if (code != 200) {
                c->decide(failf("status %ld", code));
                return 0;  // aborts the transfer
            }
            c->decide({});
        }
        size_t done = 0;
        while (done < n) {
            // A full pipe blocks here, so the manager's reading speed paces the download. A write
            // may take only part: if 4096 of 16384 bytes go, the next round offers the remaining
            // 12288. A vanished reader shows up as an error only while SIGPIPE is ignored, as main
            // arranges.
            ssize_t w = ::write(c->out, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 0;  // the manager stopped reading: the copy ends
            done += size_t(w);
        }
        return n;
    }

    void run()
    {
        CURLcode rc = curl_easy_perform(curl);
        // Still undecided means that no body piece arrived: the transfer failed early, or the
        // answer was empty. A 404 without a body ends here as "status 404".
        if (!decided) {
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            if (rc != CURLE_OK) decide(failf("%s", error[0] ? error : curl_easy_strerror(rc)));
            else if (code != 200) decide(failf("status %ld", code));
            else decide({});  // an empty image
        }
        ::close(out);
        // Closing the write end is what gives the reader its end of file.
        out = -1;
    }
};

} // namespace

Result<std::string> RewriteHost(const std::string& url, const std::string& host)
{
    auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return failf("no scheme in %s", url.c_str());
    for (char c : url.substr(0, sep))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return failf("bad scheme in %s", url.c_str());
    size_t start = sep + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string port;
    // A bracketed host contains colons itself, so the port is looked for only behind the bracket:
    // "[x]:80" leaves ":80".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return failf("bad host in %s", url.c_str());
        std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return failf("bad host in %s", url.c_str());
        if (!rest.empty()) port = rest.substr(1);
    } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
        port = authority.substr(colon + 1);
    }
    // An empty port passes, and the lone colon of "old:" is then dropped from the result.
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return failf("bad port in %s", url.c_str());
    std::string h = host;
    // A colon marks an IPv6 literal, so `host` must come without brackets: "a::b%eth0" becomes
    // "[a::b%25eth0]".
    if (h.find(':') != std::string::npos) {
        std::string escaped;
        for (char c : h) escaped += c == '%' ? std::string("%25") : std::string(1, c);
        h = "[" + escaped + "]";
    }
    if (!port.empty()) h += ":" + port;
    return url.substr(0, start) + h + url.substr(end);
}

// Only a failed call is an error; a reply without the key gives an empty string.
Result<std::string> Firmware::Version()
{
    auto r = dbus::call(bus_, kService, kPath, kService, "Status", nullptr, "(a{ss})", G_MAXINT);
    if (!r) return fail(r.error());
    const char* v = nullptr;
    GVariant* map = g_variant_get_child_value(r->get(), 0);
    std::string out;
    // "&s" lends a pointer into the map, so the text is copied before the map is released.
    if (g_variant_lookup(map, "ActiveFirmwareVersion", "&s", &v)) out = v;
    g_variant_unref(map);
    return out;
}

// Blocks the calling thread through the download and the Upgrade call.
Status Firmware::UpgradeHard(const std::string& url, const std::string& version, std::chrono::seconds limit)
{
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    log().Info("Upgrading to %s, downloading from %s", version, url);

    int fds[2];
    // Close-on-exec keeps both ends out of child processes; an inherited write end would hold back
    // the reader's end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        log().Error("Failed to create pipe: %s", std::strerror(e));
        return failf("create pipe: %s", std::strerror(e));
    }
    Copy copy;
    copy.out = fds[1];
    copy.curl = curl_easy_init();
    if (!copy.curl) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail("cannot create a download");
    }
    curl_easy_setopt(copy.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(copy.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(copy.curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The limit covers the whole transfer, including time spent waiting on a full pipe.
    curl_easy_setopt(copy.curl, CURLOPT_TIMEOUT, long(limit.count()));
    // The transfer runs in a thread, so curl must not use signals for its timeouts.
    curl_easy_setopt(copy.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(copy.curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(copy.curl, CURLOPT_ERRORBUFFER, copy.error);
    curl_easy_setopt(copy.curl, CURLOPT_WRITEFUNCTION, &Copy::on_body);
    curl_easy_setopt(copy.curl, CURLOPT_WRITEDATA, &copy);
    auto header = copy.header.get_future();
    std::thread task([&copy] { copy.run(); });
    // Each return after the thread has started must go through this once: destroying a joinable
    // std::thread terminates the program, and the thread uses `copy` on this stack. The curl
    // handle is freed only after the join.
    auto finish = [&] {
        ::close(fds[0]);  // with the manager's copy gone too, a blocked write ends
        task.join();
        curl_easy_cleanup(copy.curl);
    };

    if (auto ok = header.get(); !ok) {
        log().Error("Failed to download from %s: %s", url, ok.error().message());
        finish();
        return fail(ok.error());
    }

    GUnixFDList* list = g_unix_fd_list_new();
    GError* err = nullptr;
    // The list duplicates the descriptor, so fds[0] still has to be closed here. The returned
    // index is what the "h" argument carries.
    int index = g_unix_fd_list_append(list, fds[0], &err);
    if (index < 0) {
        Error e(err ? err->message : "cannot pass the descriptor");
        g_clear_error(&err);
        g_object_unref(list);
        finish();
        return fail(e);
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&opts, "{ss}", "FactoryDefaultMode", "Hard");
    auto r = dbus::call_with_fds(bus_, kService, kPath, kService, "Upgrade",
                                 g_variant_new("(xha{ss})", gint64(-1), index, &opts), nullptr, G_MAXINT, list);
    g_object_unref(list);
    if (!r) {
        log().Error("Failed to upgrade");
        finish();
        return fail(r.error());
    }
    finish();
    return {};
}

} // namespace bwc::pomrell::firmware
