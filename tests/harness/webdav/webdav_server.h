// A throw-away Apache WebDAV store for tests: makes a PKI with make-test-pki, starts httpd through
// webdav-server on a free loopback port, and stops it again on destruction.
#pragma once

#include <string>
#include <vector>

namespace bwc::testing {

class WebdavServer {
public:
    struct Options {
        std::vector<std::string> deny;  // path regexes answered with 403
        bool plain = false;             // HTTP instead of HTTPS
        bool client_cert = true;        // HTTPS: require a client certificate
        std::string basedir = "/webdav";
        int port = 0;                   // 0: a free port
        std::string listen;             // address to listen on; "": loopback (127.0.0.1)
        int workers = 0;                // requests served at once; 0: the template's 32
    };

    // Creates the working directory and the PKI; the server is not started yet.
    explicit WebdavServer(Options opts);
    WebdavServer() : WebdavServer(Options{}) {}
    ~WebdavServer();
    WebdavServer(const WebdavServer&) = delete;
    WebdavServer& operator=(const WebdavServer&) = delete;

    bool start();
    bool stop();
    // Paths answered with 403 from the next start on.
    void set_deny(std::vector<std::string> deny) { opts_.deny = std::move(deny); }
    // The address to listen on from the next start on ("0.0.0.0": every interface).
    void set_listen(std::string address) { opts_.listen = std::move(address); }
    // Requests served at once from the next start on (0: the template's 32).
    void set_workers(int n) { opts_.workers = n; }
    // Makes a new PKI in place (new CA, server and client certificates).
    bool regenerate_pki();

    int port() const { return port_; }
    const std::string& root() const { return root_; }
    // Where uploaded files land: store() + "/a/b" for "<basedir>/a/b".
    std::string store() const { return root_ + "/store"; }
    // A camera certificate directory (root-ca.pem, client-cert.pem, private-key.pem).
    std::string client_cert_dir() const { return root_ + "/pki/client"; }
    std::string pki_dir() const { return root_ + "/pki"; }
    std::string error_log() const;
    std::string access_log() const;

    // Directory of the helper scripts (for benchmarks and other scripts).
    static std::string script_dir();

private:
    Options opts_;
    std::string root_;
    int port_ = 0;
    bool running_ = false;
};

// Runs a shell command line; returns its exit status (-1 when it could not run).
int run_shell(const std::string& cmd, std::string* out = nullptr);

} // namespace bwc::testing
