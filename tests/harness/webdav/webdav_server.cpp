/*
 * Runs a WebDAV server for tests by driving two shell scripts, one that makes the test
 * certificates and one that starts and stops the server. The constructor creates a temporary root
 * directory and, unless the server is plain, the certificates; start() turns the options into a
 * command line. running_ and port_ carry the state between calls. The destructor stops the server
 * before it deletes the root, which holds the run directory that the stop command needs.
 */
#include "webdav_server.h"

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef BWC_WEBDAV_SCRIPT_DIR
#error "BWC_WEBDAV_SCRIPT_DIR must name the directory of webdav-server"
#endif

namespace bwc::testing {

namespace {

// Makes any string a single shell word, so spaces or quotes in a path do not split the command.
std::string quote(const std::string& s)
{
    gchar* q = g_shell_quote(s.c_str());
    std::string out = q;
    g_free(q);
    return out;
}

// Binding to port 0 lets the kernel choose; the socket is closed again so that the server can bind
// the port. Returns 0 on failure.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

// Returns the exit code, or -1 if the shell could not be started or was ended by a signal. Without
// out, the command writes to the caller's own stdout.
int run_shell(const std::string& cmd, std::string* out)
{
    gchar* so = nullptr;
    gint status = 0;
    const gchar* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                      out ? &so : nullptr, nullptr, &status, nullptr))
        return -1;
    if (out) *out = so ? so : "";
    g_free(so);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string WebdavServer::script_dir() { return BWC_WEBDAV_SCRIPT_DIR; }

WebdavServer::WebdavServer(Options opts) : opts_(std::move(opts))
{
    char tmpl[] = "/tmp/webdav_srvXXXXXX";
    root_ = mkdtemp(tmpl);
    // mkdtemp creates the directory for its owner only; this lets processes of other users in.
    chmod(root_.c_str(), 0755);
    if (!opts_.plain) regenerate_pki();
}

WebdavServer::~WebdavServer()
{
    stop();
    std::filesystem::remove_all(root_);
}

bool WebdavServer::regenerate_pki()
{
    std::filesystem::remove_all(pki_dir());
    return run_shell(quote(script_dir() + "/make-test-pki") + " " + quote(pki_dir())) == 0;
}

bool WebdavServer::start()
{
    if (running_) return true;
    // The port is chosen once and kept, so a server that is stopped and started again comes back
    // on the same one.
    if (!port_) port_ = opts_.port ? opts_.port : free_port();
    std::string cmd = quote(script_dir() + "/webdav-server") + " start --run " + quote(root_ + "/run") +
                      " --store " + quote(store()) + " --pki " + quote(pki_dir()) + " --port " +
                      std::to_string(port_) + " --basedir " + quote(opts_.basedir);
    for (const auto& d : opts_.deny) cmd += " --deny " + quote(d);
    if (!opts_.listen.empty()) cmd += " --listen " + quote(opts_.listen);
    if (opts_.workers > 0) cmd += " --workers " + std::to_string(opts_.workers);
    if (opts_.plain) cmd += " --plain";
    if (!opts_.client_cert) cmd += " --no-client-cert";
    // run_shell waits for the command, so the script has to return while the server runs on. Its
    // output goes to stderr, away from the test's stdout.
    running_ = run_shell(cmd + " >&2") == 0;
    return running_;
}

bool WebdavServer::stop()
{
    if (!running_) return true;
    // Cleared before the script runs, so a failed stop is reported once and not repeated by the
    // destructor.
    running_ = false;
    return run_shell(quote(script_dir() + "/webdav-server") + " stop --run " + quote(root_ + "/run")) == 0;
}

// Empty if the log does not exist yet; the logs go with the root directory, so read them while the
// object lives.
std::string WebdavServer::error_log() const { return slurp(root_ + "/run/error.log"); }
std::string WebdavServer::access_log() const { return slurp(root_ + "/run/access.log"); }

} // namespace bwc::testing
