// lumbrin-api-host: the companion-app daemon's API half in one process, for tests and the
// benchmark. It reads the configuration as the daemon does, builds the device map and the
// client-certificate index, starts the pairing back end, web-server control and the FastCGI
// endpoints, switches the web server on (where the daemon waits for the key press), and serves
// until SIGTERM or SIGINT. Keepalive, feedback and the pairing indication are printed as lines.
#include "companion/lumbrin/ldx_pair.h"
#include "companion/lumbrin/ldx_request_handler.h"
#include "companion/lumbrin/ldx_webserver.h"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace lumbrin;

struct PrintingHooks : DaemonHooks {
    bool quiet = false;
    void keepalive() override
    {
        if (!quiet) line("keepalive");
    }
    bool state_event(uint32_t e) override
    {
        std::printf("lumbrin-api-host: feedback %u\n", e);
        std::fflush(stdout);
        return true;
    }
    void pairing_indication() override { line("pairing indication"); }
    static void line(const char* what)
    {
        std::printf("lumbrin-api-host: %s\n", what);
        std::fflush(stdout);
    }
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "Usage: lumbrin-api-host -c CFG [--default-target LINK] [-a LEVEL] [-p SECONDS] [-q]\n"
                 "Serves the companion app's endpoints on /run/lumbrin/lumbrin.socket with the web server\n"
                 "switched on through com.norv.Pordane, until SIGTERM or SIGINT.\n\n"
                 "  -c CFG                 configuration file\n"
                 "  --default-target LINK  the link whose modification time is the undocking time\n"
                 "  -a LEVEL               media access level 0 to 2 (default 0)\n"
                 "  -p SECONDS             pairing window after undocking (default 300)\n"
                 "  -q                     no line per keepalive\n"
                 "  -h, --help             this text\n");
}

int fail(const char* what, GError* err)
{
    std::fprintf(stderr, "lumbrin-api-host: %s: %s\n", what, err ? err->message : "unknown error");
    g_clear_error(&err);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char* cfg_path = nullptr;
    ConfigEnv env;
    uint32_t level = 0;
    uint32_t window_s = 300;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "-c" && i + 1 < argc) {
            cfg_path = argv[++i];
        } else if (a == "--default-target" && i + 1 < argc) {
            env.default_target = argv[++i];
        } else if (a == "-a" && i + 1 < argc) {
            level = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "-q") {
            quiet = true;
        } else if (a == "-p" && i + 1 < argc) {
            window_s = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (!cfg_path) {
        usage(stderr);
        return 2;
    }

    GError* err = nullptr;
    PrintingHooks hooks;
    hooks.quiet = quiet;
    lumbrin_state state;
    state.hooks = &hooks;
    state.access_level = level;
    if (!lumbrin_config_parse(cfg_path, &state.config, &err, env)) return fail("parse configuration", err);
    if (!lumbrin_config_init_status_hash(&state.device_map, state.config, {}, &err)) return fail("device map", err);
    lumbrin_refresh_cli_cert_hash(&state);

    PairBackendConfig pair;
    pair.undocking_time = state.config.undocking_time;
    pair.pairing_timeout_s = window_s;
    std::vector<lumbrin_cert*> clients;
    for (const auto& [id, ps] : state.device_map) {
        if (ps->request) pair.requests.push_back(ps->request);
        if (ps->device && ps->device->cert) clients.push_back(ps->device->cert.get());
    }
    if (!ldx_pair_init_backend(&pair, &err)) return fail("pairing back end", err);
    if (!ldx_webserver_backend_init(state.config.server_cert.get(), clients, level, &err))
        return fail("web server", err);
    if (!ldx_request_handler_init(&state, &err)) return fail("request handler", err);
    if (!ldx_webserver_enable(false, &err)) return fail("enable web server", err);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, quit, loop);
    guint intr = g_unix_signal_add(SIGINT, quit, loop);
    PrintingHooks::line("ready");
    g_main_loop_run(loop);
    g_source_remove(term);
    g_source_remove(intr);
    g_main_loop_unref(loop);

    int status = 0;
    if (!ldx_webserver_disable(&err)) status = fail("disable web server", err);
    ldx_request_handler_free();
    ldx_webserver_free();
    ldx_pair_free_backend();
    ldx_util_clear_session_tokens(state.token_dir.c_str(), nullptr);
    lumbrin_config_clear(&state.config);
    PrintingHooks::line("stopped");
    return status;
}
