// The docked road in the sandbox with the installed programs: a recording folder made the way the
// camera makes one (sim-record with the real sarvik and caldimo), the dock switch closed under the
// dock tool's listen mode, the operating-state service asking the platform for the docked target
// and a reboot, then the upload engine and the docked session started as their units start them
// after that reboot, the secure session with sim-controller, the settings pushed (policy through
// the real settings service), the offload ordered and the files uploaded to the Apache WebDAV
// store. The controller's side checks what arrived.
#pragma once

#include "docked/protocol/bwcprotocol.h"
#include "sim/controller/control_client.h"
#include "sim/controller/control_frames.h"
#include "sim/platform/control/testing.h"
#include "sim/recorder/testing.h"
#include "tests/harness/devmock/input_device.h"
#include "tests/harness/harness.h"
#include "webdav_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bwc::road {

namespace proto = bwc::bwcprotocol;

inline constexpr const char* kSerial = "ACCC8E5D0A17";  // the simulated platform's serial number
inline constexpr const char* kScu = "scu-7";            // the controller's id in its offload orders

// A file of the recording folder that must reach the controller: its path below the folder, its
// size and sha256 (hex) taken on the card before the docking.
struct Original {
    uint64_t bytes = 0;
    std::string sha256;
    bool operator==(const Original&) const = default;
};
using Originals = std::map<std::string, Original>;

std::string sha256_file(const std::string& path);
// The raw SHA-256 of `data`, the form of the hashes the camera reports.
std::string sha256_raw(const std::string& data);
// The protocol's optional byte strings from and to text ("<null>" for none).
proto::Bytes bytes(std::string_view s);
std::string text(const proto::Bytes& b);
std::string slurp(const std::string& path);
// Media and audit files of a recording folder, with size and digest.
Originals take_originals(const std::string& folder);
// The files below `dir` (relative paths), Apache's temp files left out.
std::vector<std::string> files_below(const std::string& dir);
// The files a manifest names: each recording's clips and its audit file.
std::set<std::string> manifest_files(const std::string& path);
// A recording as a manifest lists it: the recording its first clip lies in, its triggers, its two
// locations ("latitude longitude eph time"), its bookmarks' start times and its audit file's path.
struct ListedRecording {
    std::string recording, on, off, on_location, off_location, audit;
    std::vector<std::string> bookmarks;
};
std::vector<ListedRecording> manifest_recordings(const std::string& path);
// The files among `originals` (relative to `folder`) that belong to recordings of the scrubbing
// recorder, which the offload leaves out unless the session asks for them.
std::set<std::string> scrubbing_files(const Originals& originals, const std::string& folder);
// The environment that shows a program these mocked input devices at their device paths.
std::map<std::string, std::string> input_env(const std::map<std::string, const devmock::InputDevice*>& devices);

class Road : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The camera in operation records: the folder "current" made by sim-record; its originals kept.
    void record(const sim::recorder::FolderSpec& spec);
    // The dock switch closes under the dock tool's listen mode: beep and vibration asked for, state
    // 1 asked of ranfel (the feedback service plays both on its devices), which sets the docked target and reboots through the platform; then the
    // "reboot": the operating-state service ends (the next call starts it afresh).
    void dock();
    // The reboot as the operating-state service sees it: it ends, the next call starts it afresh.
    void end_operating_state_service();
    // After the reboot into the docked target: velmar (pointed at `port` on loopback), the settings
    // service and trelmo started as their units start them. Waits for READY=1 and the finalisation
    // of "current"; returns with `folder` set to the docked folder's name.
    void boot_docked(int port);
    // The programs of boot_docked started, up to trelmo's READY=1 (no recordings awaited).
    void start_docked(int port);
    // The id of the next secure session.
    std::string wait_session(int timeout_ms = 30000);
    // Policy, user, categories, features, wrap key and companion-app configuration pushed on `id`;
    // returns once a report carries every new hash. `here`: the camera runs in this test's mount
    // namespace, whose files are checked too.
    void push_settings(const std::string& id, bool here = true);
    // The road up to the offload: docked, rebooted, the programs started, the folder watched, the
    // session open and the settings pushed; returns the session's id ("" after a failure).
    std::string dock_and_connect(int port);
    // Its second half, after dock(): booted docked, the session open and the settings pushed.
    std::string connect_docked(int port);
    // RequestManifests and RequestRecordings from this controller.
    void request_offload(const std::string& id);
    // A report saying no manifests and no recordings are left and no offload is running.
    std::optional<proto::DockedStatus> wait_offload_done(const std::string& id, int timeout_ms);
    // Everything arrived: each original once, whole and decryptable, the manifest listing exactly
    // the uploaded files, ".complete" last; the folder gone from the card, never before its marker.
    // `puts_before`: Apache's PUT lines of earlier dockings.
    void everything_arrived(size_t puts_before = 0);
    // Each original either on the card unchanged or whole on the server, and no marker yet.
    void nothing_lost_so_far();

    // Watches, from a thread of its own, that the docked folder never leaves the card before its
    // completion marker is on the server.
    void watch_folder_removal();
    void stop_watching();

    std::string store(const std::string& rel) const { return server.store() + "/" + rel; }
    std::string card_folder() const { return std::string(sim::recorder::kCard) + "/" + folder; }
    std::string marker_rel() const { return "manifests/manifest_" + folder.substr(7) + ".json.complete"; }
    std::string manifest_rel() const { return "manifests/manifest_" + folder.substr(7) + ".json"; }

    // Platform helpers.
    sim::Control& control() { return sim->control; }
    int calls_of(const std::string& name);
    bool led_on(const std::string& state) { return sim::led_in_force(control(), state); }

    // Controller helpers: messages sent, reports and other messages received on connection `id`.
    void send(const std::string& id, const proto::Message& m);
    std::optional<proto::DockedStatus> wait_report(const std::string& id,
                                                   const std::function<bool(const proto::DockedStatus&)>& pred,
                                                   int timeout_ms = 20000);

    std::string logs() const;  // the last lines of every program, for failure messages

    // More arguments of the simulated platform, set by a derived fixture's constructor.
    std::vector<std::string> extra_sim_args;
    // The address the controller and its WebDAV store listen on ("": loopback only); set before
    // SetUp, e.g. "0.0.0.0" for cameras in network namespaces of their own.
    std::string listen;
    // The camera has no certificates yet (an activation: the claim brings them); set before SetUp.
    bool uncertified = false;
    // The simulator serves the battery service; false when the real one runs in the test.
    bool battery_stand_in = true;

    harness::TempDir work;
    bwc::testing::WebdavServer server;
    std::unique_ptr<simctl::SimController> scu;
    std::unique_ptr<devmock::InputDevice> dev;               // the dock switch's input device
    std::unique_ptr<devmock::InputDevice> vibrator, beeper;  // the feedback service's devices
    std::optional<sim::RunningSim> sim;
    std::unique_ptr<harness::Process> feedback, velmar, settings, trelmo;
    std::unique_ptr<harness::NotifySocket> notify;
    std::string keymodel_json, key_pem;  // the controller's wrap key: public key model, private key
    std::string folder;                  // the docked folder's name
    proto::DockedStatus pushed;          // the report that carried every pushed setting
    Originals originals;
    std::atomic<bool> watching{false}, removed_early{false};
    std::thread watcher;
};

} // namespace bwc::road
