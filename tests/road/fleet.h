// A fleet on the docked road: N cameras, each in a sandbox of its own inside the test's sandbox
// (its own mount, pid and network namespaces, system bus, platform simulator with its own serial
// number, certificates issued for that serial by the controller's CA, card, and its own
// production sarvik, velmar, brelloch and trelmo: road_fleet_camera), docking at the same moment
// into one sim-controller and one Apache WebDAV store of this test. Each camera's network
// namespace is joined to the test's by a veth pair of its own; the controller and the store
// listen on every address. The controller tells the cameras apart by their client certificates.
#pragma once

#include "tests/road/road.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace bwc::road {

struct FleetCamera {
    unsigned index = 0;
    std::string serial;
    std::string dir;         // the camera's directory: certificates, card, files it says things with
    std::string controller;  // the controller's address on the camera's link
    std::string netns;       // its network namespace
    std::unique_ptr<harness::Process> box;  // the camera's sandbox
    Originals originals;
    uint64_t bytes = 0;
    std::string folder;      // the docked folder
    std::string session;     // its secure session's id at the controller
    double done_s = 0;       // RequestRecordings to ".complete" on the store
    double curl_s = 0;       // its curl --parallel upload of the same files
    std::string card() const { return dir + "/storage/SD_DISK"; }
    std::string card_folder() const { return card() + "/" + folder; }
    std::string marker_rel() const { return "manifests/manifest_" + folder.substr(7) + ".json.complete"; }
    std::string manifest_rel() const { return "manifests/manifest_" + folder.substr(7) + ".json"; }
};

struct FleetSpec {
    unsigned cameras = 4;
    sim::recorder::FolderSpec folder;  // what each camera records
    bool curl = true;                  // time curl --parallel uploads of the same files too
};

class Fleet : public Road {
protected:
    // The store serves as many requests at once as the fleet makes (four transfers per camera),
    // as a controller's store is sized for its docks: 256, or FLEET_STORE_WORKERS.
    Fleet()
    {
        listen = "0.0.0.0";
        const char* w = getenv("FLEET_STORE_WORKERS");
        server.set_workers(w && *w ? atoi(w) : 256);
    }
    void TearDown() override;

    // The cameras' namespaces, links, certificates and sandboxes; returns once each recorded.
    void start_cameras(const FleetSpec& spec);
    // Every camera docks at the same moment: its docked programs start; returns once each has its
    // folder finalised, its secure session open (told apart by its certificate) and its settings
    // pushed, and every manifest is on the store.
    void dock_all();
    // N curl --parallel processes at once, each uploading one camera's files from its own
    // namespace with its certificates, plain, to the same store; each copy checked and removed.
    // Returns the seconds from the start of the first to the end of the last.
    double curl_all();
    // RequestRecordings to every camera at once; returns the seconds to the last ".complete".
    double offload_all(int timeout_ms);
    // Every camera's folder is on the store under its own name, whole, decrypted equal to its own
    // card, nothing of another camera's in it, every file stored once, its ".complete" after every
    // other file of its folder; the folder left its card only after its marker.
    void everything_separate();
    // The table of figures.
    void print_figures(double road_s, double curl_s) const;

    std::string camera_logs(const FleetCamera& c) const;
    void watch_cards();

    std::vector<FleetCamera> cams;
    uint64_t total_bytes = 0;
    std::atomic<bool> watching_cards{false};
    std::vector<std::unique_ptr<std::atomic<bool>>> removed_early_of;
    std::thread card_watcher;
};

} // namespace bwc::road
