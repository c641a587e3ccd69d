// getStatus through the camera's web server (TLS 1.3, a paired phone's client certificate,
// keep-alive, N clients at once): the companion-app API host against the smallest libfcgi
// responder answering the same bytes on the same socket behind the same configuration, and Apache
// serving those bytes as a static file (the ceiling). Runs inside the sandbox; the load comes
// from ab.
#include "companion/lumbrin/tests/web_bed.h"
#include "sim/platform/control/testing.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace lumbrin::webbed;

// Each measurement is one run of ab whose text report is parsed into a rate, a 99th percentile and
// a failure count; the best clean run stands for each responder. The API host is measured first,
// because its first answer supplies the bytes for the other two. It is then killed and the minimal
// responder takes over its socket, while the static file is served by Apache alone. The parsing
// defaults mark a figure as unmeasured, and a rate of 0 reaching the end makes the program fail.
struct Figure {
    double rate = 0;
    int p99_ms = -1;
    long failed = -1;
    std::string error;
};

Figure load(const std::string& path, bool post, int clients, int requests)
{
    // The -E option takes certificate and private key from a single PEM file, which is why main
    // joins the two into phone-0.both before any load runs.
    std::vector<std::string> argv{"ab", "-q", "-k", "-f", "TLS1.3", "-c", std::to_string(clients), "-n",
                                  std::to_string(requests), "-E", std::string(kTmp) + "/phone-0.both"};
    if (post) argv.insert(argv.end(), {"-T", "application/json", "-p", std::string(kTmp) + "/status-request.json"});
    argv.push_back("https://127.0.0.1:" + std::to_string(kPort) + path);
    Figure f;
    auto r = h::run({.argv = argv, .echo = false}, 300s);
    if (!r || !r->status.success()) {
        f.error = r ? r->out() + r->err() : r.error().message();
        return f;
    }
    const std::string out = r->out();
    // Takes the number behind a label of the report, atof skipping the padding: "Requests per
    // second:    5234.10 [#/sec]" gives 5234.1. A missing label gives -1, which best() rejects as
    // a failure count and never prefers as a rate.
    auto number_after = [&](const std::string& key) -> double {
        size_t p = out.find(key);
        return p == std::string::npos ? -1 : std::atof(out.c_str() + p + key.size());
    };
    f.rate = number_after("Requests per second:");
    f.p99_ms = int(number_after("  99%"));
    f.failed = long(number_after("Failed requests:"));
    // ab counts error statuses apart from failed requests and prints this label only when there
    // were some. Without the check, a run of quick error pages could win as the fastest.
    if (out.find("Non-2xx responses:") != std::string::npos) f.error = "non-2xx responses";
    return f;
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "lumbrin-status-bench: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::printf("Usage: lumbrin_status_bench [CLIENTS [REQUESTS [RUNS]]]   (inside the sandbox)\n");
        return 0;
    }
    const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 4000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    if (auto e = prepare(LUMBRIN_WEB_CONF, 1, 1); !e.empty()) return fail(e);
    // The ceiling: the same bytes as a static file behind the same certificate check.
    fs::create_directories(std::string(kRun) + "/static");
    // The alias is in place before the simulator starts, but the file it points to is written only
    // once the API host has answered. The Require line makes the static path demand a verified
    // client certificate too.
    write_file(std::string(kRun) + "/conf.d/static.conf",
               "Alias \"/bench/status.json\" \"" + std::string(kRun) + "/static/status.json\"\n<Directory \"" +
                   std::string(kRun) + "/static\">\n    Require expr %{SSL_CLIENT_VERIFY} == 'SUCCESS'\n</Directory>\n");
    write_file(std::string(kTmp) + "/phone-0.both", read_file(phone_pem(0)) + read_file(phone_key(0)));
    const std::string body = api("getStatus");
    write_file(std::string(kTmp) + "/status-request.json", body);

    auto sim = bwc::sim::start_sim(httpd_unit_args());
    if (!sim) return fail(sim.error().message());
    auto host = start_host(LUMBRIN_API_HOST, true);
    if (!host) return fail(host.error().message());
    // This answer proves the whole path works before any load and becomes the reference that both
    // other responders must reproduce.
    Http first = request("/norv-cgi/bwc/status.cgi", body, 0);
    if (first.status != 200 || !first.doc) return fail("getStatus: " + first.body);
    const std::string reply = first.body;
    write_file(std::string(kRun) + "/static/status.json", reply);
    // The minimal responder sends its file unchanged, so the file needs the CGI header block and
    // blank line; Apache consumes them and the client sees just the body.
    write_file(std::string(kTmp) + "/reply.cgi", "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n" + reply);

    std::vector<Figure> api_runs, min_runs, static_runs;
    for (int i = 0; i < runs; ++i) api_runs.push_back(load("/norv-cgi/bwc/status.cgi", true, clients, requests));
    // The host goes without a word: Apache keeps running with the same configuration and files,
    // and the next responder takes over the socket.
    (*host)->signal(SIGKILL);
    (void)(*host)->wait(10s);
    // "ready" is printed after the socket has been bound and given its group and mode, so waiting
    // for it keeps the next request from reaching the dead host's socket.
    auto min = h::Process::start({.argv = {LUMBRIN_MIN_RESPONDER, "/run/lumbrin/lumbrin.socket", "www",
                                           std::string(kTmp) + "/reply.cgi"},
                                  .name = "min"});
    if (!min || !(*min)->wait_for_line("ready", 10s)) return fail("minimal responder did not start");
    Http check = request("/norv-cgi/bwc/status.cgi", body, 0);
    if (check.body != reply) return fail("the minimal responder answers other bytes: " + check.body);
    for (int i = 0; i < runs; ++i) min_runs.push_back(load("/norv-cgi/bwc/status.cgi", true, clients, requests));
    for (int i = 0; i < runs; ++i) static_runs.push_back(load("/bench/status.json", false, clients, requests));

    // Failed runs are reported and skipped, so one bad run does not spoil the others. If none is
    // clean, the default Figure with rate 0 comes back.
    auto best = [](const std::vector<Figure>& v, const char* name) {
        Figure b;
        for (const auto& f : v) {
            if (!f.error.empty() || f.failed != 0) {
                std::fprintf(stderr, "%s: failed run: %s (failed %ld)\n", name, f.error.c_str(), f.failed);
                continue;
            }
            if (f.rate > b.rate) b = f;
        }
        return b;
    };
    const Figure a = best(api_runs, "API"), m = best(min_runs, "minimal"), s = best(static_runs, "static");
    std::printf("getStatus, %d clients, %d requests per run, best of %d (TLS 1.3, client certificate, keep-alive)\n",
                clients, requests, runs);
    std::printf("%-34s %10s %8s\n", "responder", "req/s", "p99 ms");
    std::printf("%-34s %10.0f %8d\n", "companion-app API (lumbrin_api)", a.rate, a.p99_ms);
    std::printf("%-34s %10.0f %8d\n", "minimal libfcgi responder", m.rate, m.p99_ms);
    std::printf("%-34s %10.0f %8d\n", "static file (ceiling)", s.rate, s.p99_ms);
    std::printf("API / minimal responder: %.2f (goal >= 0.80)\n", m.rate > 0 ? a.rate / m.rate : 0);
    // Success means that each responder had a clean run, not that the goal was met: 3000 against
    // 5000 req/s prints 0.60 and still returns 0.
    return a.rate > 0 && m.rate > 0 && s.rate > 0 ? 0 : 1;
}
