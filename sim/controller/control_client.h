// Starts sim-controller and drives it through its control socket: commands answered "ok ..." or
// "error ...", and events ("open", "recv", "closed", "refused") queued until a test waits for them.
#pragma once

#include "base/error.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

namespace bwc::simctl {

class SimController {
public:
    // Makes a fresh PKI in `workdir` (see tests/harness/pki; one already there is kept) and starts
    // the simulator on loopback
    // with free ports. `program` defaults to the built sim-controller; `extra` is appended to its
    // command line (for instance {"--www", DIR}).
    static Result<std::unique_ptr<SimController>> start(const std::string& workdir,
                                                        const std::string& server_name = "scu-gen-1",
                                                        const std::string& program = BWC_SIM_CONTROLLER_PATH,
                                                        const std::vector<std::string>& extra = {});
    // The installed simulator on its default ports (8600, 8610) and control socket, as inside the
    // sandbox.
    static Result<std::unique_ptr<SimController>> start_installed(const std::string& workdir,
                                                                  const std::string& server_name = "scu-gen-1",
                                                                  const std::vector<std::string>& extra = {});
    static constexpr const char* kInstalledPath = "/usr/libexec/bwc-sim/sim-controller";
    ~SimController();

    unsigned short secure_port() const { return secure_port_; }
    unsigned short insecure_port() const { return insecure_port_; }
    const std::string& pki_dir() const { return pki_; }
    std::string secure_endpoint() const { return "127.0.0.1:" + std::to_string(secure_port_); }
    std::string insecure_endpoint() const { return "127.0.0.1:" + std::to_string(insecure_port_); }

    // Sends one command line; the text after "ok" on success, the "error" text as the error.
    Result<std::string> command(const std::string& line, int timeout_ms = 15000);
    // The next event starting with `prefix` (earlier events of other kinds stay queued).
    Result<std::string> wait_event(const std::string& prefix, int timeout_ms = 15000);
    // Drops every queued event.
    void clear_events() { events_.clear(); }

private:
    SimController() = default;
    static Result<std::unique_ptr<SimController>> launch(const std::string& workdir, const std::string& server_name,
                                                         const std::string& program, bool default_ports,
                                                         const std::vector<std::string>& extra);
    Result<std::string> read_line(int timeout_ms);

    pid_t pid_ = -1;
    int ctl_ = -1;
    std::string buf_;
    std::deque<std::string> events_;
    std::string pki_;
    unsigned short secure_port_ = 0, insecure_port_ = 0;
};

} // namespace bwc::simctl
