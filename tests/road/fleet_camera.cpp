// One camera of a fleet (see fleet.h), run inside a sandbox of its own (its own mount, pid and
// network namespaces and system bus): the platform simulator with this camera's serial number,
// its certificates and the controller's wrap key in "/etc/bwc", its card bound from the fleet's
// directory for it, a recording folder made by sim-record with the real sarvik and caldimo. Once
// the fleet says "go" (all cameras dock at the same moment), velmar, brelloch and trelmo start as
// their units start them after the reboot into the docked target, pointed at the controller.
//
// It talks to the fleet through files in its directory:
//   certs/ pubwrapkey.json storage/   given: its certificates, the wrap key, its card's root
//   recorded                          written once "current" is made
//   go                                given: start the docked programs
//   docked                            written with the docked folder's name once it is finalised
//   stop                              given: end the programs and exit
//   failed                            written with what went wrong (the exit status is 1 then)
//   programs.log                      the programs' last lines, written at exit
// The programs' lines are also copied to standard error as they come ("[velmar] ...").
#include "sim/platform/control/testing.h"
#include "sim/recorder/testing.h"
#include "tests/faults/velmar_fixture.h"
#include "tests/harness/devmock/input_device.h"
#include "tests/harness/harness.h"
#include "tests/road/road.h"

#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace h = bwc::harness;
namespace rec = bwc::sim::recorder;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCerts = "/etc/bwc/certs";
constexpr const char* kWrapKey = "/etc/bwc/pubwrapkey.json";
constexpr const char* kDockSwitch = "/dev/input/event2";

struct Args {
    std::string dir, serial, controller, name = "scu-gen-1";
    int webdav_port = 0, secure_port = 8610, insecure_port = 8600;
    rec::FolderSpec spec;
};

[[noreturn]] void usage(int status)
{
    std::fprintf(status ? stderr : stdout,
                 "usage: road_fleet_camera --dir DIR --serial SERIAL --controller ADDR --webdav-port N\n"
                 "                         [--recordings N] [--size SIZE] [--clips N] [--name NAME]\n"
                 "One camera of the fleet road, inside a sandbox of its own (see tests/road/fleet.h).\n");
    std::exit(status);
}

Args parse(int argc, char** argv)
{
    static const option longopts[] = {{"dir", required_argument, nullptr, 'd'},
                                      {"serial", required_argument, nullptr, 's'},
                                      {"controller", required_argument, nullptr, 'c'},
                                      {"webdav-port", required_argument, nullptr, 'w'},
                                      {"recordings", required_argument, nullptr, 'r'},
                                      {"size", required_argument, nullptr, 'z'},
                                      {"clips", required_argument, nullptr, 'k'},
                                      {"name", required_argument, nullptr, 'n'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    Args a;
    a.spec.timeout = 900s;
    int ch;
    while ((ch = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'd': a.dir = optarg; break;
        case 's': a.serial = optarg; break;
        case 'c': a.controller = optarg; break;
        case 'w': a.webdav_port = std::atoi(optarg); break;
        case 'r': a.spec.recordings = unsigned(std::atoi(optarg)); break;
        case 'z': a.spec.size = optarg; break;
        case 'k': a.spec.extra_args = {"--clips", optarg}; break;
        case 'n': a.name = optarg; break;
        case 'h': usage(0);
        default: usage(2);
        }
    }
    if (a.dir.empty() || a.serial.empty() || a.controller.empty() || a.webdav_port <= 0) usage(2);
    return a;
}

void spit(const std::string& path, const std::string& text)
{
    std::ofstream(path + ".tmp", std::ios::trunc) << text;
    fs::rename(path + ".tmp", path);
}

class Camera {
public:
    explicit Camera(Args a) : a_(std::move(a)) {}

    // Everything up to the offload; "" on success, else what went wrong.
    std::string run()
    {
        if (auto e = setup(); !e.empty()) return e;
        auto f = rec::make_folder(a_.spec);
        if (!f) return "recording folder: " + f.error().message();
        spit(a_.dir + "/recorded", std::to_string(f->clips.size()) + "\n");
        if (!h::wait_until([&] { return fs::exists(a_.dir + "/go"); }, 1800s, 5ms)) return "no go";
        if (auto e = boot_docked(); !e.empty()) return e;
        if (!h::wait_until([&] { return fs::exists(a_.dir + "/stop"); }, 1800s, 20ms)) return "no stop";
        return "";
    }

    void stop()
    {
        std::string log;
        for (auto* p : {trelmo_.get(), velmar_.get(), settings_.get()}) {
            if (!p) continue;
            p->terminate(10s);
            log += "--- " + p->name() + "\n" + p->tail(60) + "\n";
        }
        spit(a_.dir + "/programs.log", log);
    }

private:
    std::string setup()
    {
        // The card: this camera's directory of the fleet, so that the fleet sees what it holds.
        if (mount((a_.dir + "/storage").c_str(), "/var/spool/storage", nullptr, MS_BIND, nullptr) != 0)
            return "cannot bind the card: " + std::string(strerror(errno));
        fs::create_directories(rec::kCard);
        for (const char* d : {"/etc/vorlick", "/etc/ldx", "/etc/sarvik", "/etc/tessor", "/run/kestrove"})
            fs::create_directories(d);
        struct passwd* pw = getpwnam("ranfel");
        struct group* gr = getgrnam("ranfel");
        if (!pw || !gr || chown("/etc/tessor", pw->pw_uid, gr->gr_gid) != 0) return "no ranfel account";
        fs::create_directories(kCerts);
        for (const auto& e : fs::directory_iterator(a_.dir + "/certs"))
            fs::copy_file(e.path(), fs::path(kCerts) / e.path().filename(), fs::copy_options::overwrite_existing);
        fs::copy_file(a_.dir + "/pubwrapkey.json", kWrapKey, fs::copy_options::overwrite_existing);
        chmod(kWrapKey, 0640);

        auto d = bwc::devmock::InputDevice::create(a_.dir + "/event2");
        if (!d) return "dock switch: " + d.error().message();
        dock_ = std::move(*d);
        dock_->set_switch(SW_DOCK, true);

        // This camera's platform: its serial number, booted into the docked target.
        auto s = bwc::sim::start_sim({"--enable", "prandel", "--enable", "pairing", "--value",
                                      "deviceinfo.SerialNumber='" + a_.serial + "'", "--value",
                                      "systemd.DefaultTarget='bwc-docked.target'"});
        if (!s) return "platform: " + s.error().message();
        sim_.emplace(std::move(*s));
        return "";
    }

    std::string boot_docked()
    {
        // velmar.service's command line, with the controller's address, its certificate's name
        // and this camera's link.
        auto v = h::Process::start({.argv = {"/usr/bin/velmar", "-s", rec::kCard, "-c", kCerts, "-k", kWrapKey, "-r",
                                             "-i", a_.controller, "-P", std::to_string(a_.webdav_port), "-R", a_.name,
                                             "-d", "eth0"},
                                    .env = {{"G_MESSAGES_DEBUG", ""}}});
        if (!v) return "velmar: " + v.error().message();
        velmar_ = std::move(*v);
        if (!h::wait_for_bus_name("com.norv.bwc.Velmar", 30s)) return "velmar not on the bus\n" + velmar_->tail(20);

        auto s = h::Process::start({.argv = {"/usr/bin/brelloch", "-n", "-d", "/usr/lib/tessor"}});
        if (!s) return "brelloch: " + s.error().message();
        settings_ = std::move(*s);
        if (!settings_->wait_for_line("Acquired the name com.norv.bwc.Tessor", 30s)) return "brelloch not up";

        auto n = h::NotifySocket::create();
        if (!n) return "notify socket: " + n.error().message();
        notify_ = std::move(*n);
        auto env = bwc::road::input_env({{kDockSwitch, dock_.get()}});
        env["SCU_INSECURE_ENDPOINT"] = a_.controller + ":" + std::to_string(a_.insecure_port);
        env["SCU_SECURE_ENDPOINT"] = a_.controller + ":" + std::to_string(a_.secure_port);
        env.insert(notify_->env());
        auto t = h::Process::start({.argv = {"/usr/bin/trelmo"}, .env = env});
        if (!t) return "trelmo: " + t.error().message();
        trelmo_ = std::move(*t);
        if (!notify_->wait_for("READY=1", 120s)) return "trelmo not ready\n" + trelmo_->tail(20);
        if (!trelmo_->wait_for_line("^<6>main:Recordings committed$", 120s)) return "not committed\n" + trelmo_->tail(20);
        if (!h::wait_until([] { return !fs::exists(rec::kCurrent); }, 60s)) return "current not finalised";
        std::string folder = bwc::faults::docked_folder(rec::kCard);
        if (folder.rfind("docked_" + a_.serial + "_", 0) != 0) return "docked folder " + folder;
        spit(a_.dir + "/docked", folder);
        return "";
    }

    Args a_;
    std::unique_ptr<bwc::devmock::InputDevice> dock_;
    std::optional<bwc::sim::RunningSim> sim_;
    std::unique_ptr<h::Process> velmar_, settings_, trelmo_;
    std::unique_ptr<h::NotifySocket> notify_;
};

} // namespace

int main(int argc, char** argv)
{
    Args a = parse(argc, argv);
    const std::string dir = a.dir;
    Camera cam(std::move(a));
    std::string error = cam.run();
    cam.stop();
    if (!error.empty()) {
        spit(dir + "/failed", error + "\n");
        std::fprintf(stderr, "road_fleet_camera: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
