// The upload engine's fault tests share this fixture: the installed velmar on the sandbox's bus,
// driven through the docked session's own engine client (FinalizeRecordings, UploadManifests,
// UploadRecordings and the status properties), uploading to the Apache WebDAV store, in some runs
// through a relay that slows the uploads down and freezes them when the fault is injected.
#pragma once

#include "base/glib.h"
#include "docked/upload/transfer.h"
#include "tests/faults/relay.h"
#include "tests/faults/upload_check.h"
#include "tests/harness/harness.h"
#include "upload/velmar/tests/card.h"
#include "webdav_server.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bwc::faults {

// Relay budget for uploads that must still be running when the fault comes (bytes per second).
inline constexpr uint64_t kSlowRate = 4 << 20;

// The docked folder on the card (or in the store), "" when there is none.
std::string docked_folder(const std::string& dir);
// Apache's temp files of uploads in progress below `dir`, with their sizes.
std::map<std::string, uintmax_t> partial_uploads(const std::string& dir);
// True when an upload below `dir` is in progress with at least `bytes` on the server.
bool upload_half_way(const std::string& dir, uintmax_t bytes = 256 << 10);
// Processes of the sandbox with this command name.
std::vector<pid_t> processes(const std::string& comm);
// The PUT requests of Apache's access log, in order, with their status.
std::vector<std::pair<std::string, int>> puts(const std::string& log);

class VelmarFaults : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Recording folder "current": small clips that pass at once and large ones that are still
    // uploading when the fault comes; returns what must arrive.
    upload_check::Originals write_recordings(int small, int large);
    // The engine as the docked session's unit starts it, pointed at `port` on loopback.
    void start_velmar(int port);
    void stop_velmar();
    // An integer status property, -1 when it cannot be read.
    int property(const char* name);
    // HasRecordings: 1 true, 0 false, -1 unreadable.
    int has_recordings();
    // Finalises "current"; returns the docked folder's name.
    std::string finalize();
    // An offload through `relay` (velmar started, "current" finalised, the uploads ordered),
    // frozen by the relay once a file passed (gone from the card) while a media upload is
    // half-way on the server; returns the docked folder's name.
    std::string offload_frozen_mid_folder(Relay& relay, const upload_check::Originals& originals);
    // The docked session's order after finalisation: the manifests, then, once they passed, the
    // recordings.
    void order_uploads();
    // RecordingsUploadStatus once it is final (2 completed, 3 failed), -1 when it is not in time.
    int wait_final_upload_status(harness::Millis timeout);
    // Each original either still on the card and unchanged, or whole on the server; no marker.
    void nothing_lost_so_far(const upload_check::Originals& originals, const std::string& name);
    // A docking with the server reachable: everything arrives, ".complete" last, the folder is
    // removed from the card. `restart_server` restarts the WebDAV server first.
    void next_docking_uploads_everything(const upload_check::Originals& originals, const std::string& name,
                                         bool restart_server);
    // After a complete upload: every original on the server, the marker last, the folder gone.
    void everything_arrived(const upload_check::Originals& originals, const std::string& name, size_t puts_before);

    std::string store(const std::string& rel) const { return server.store() + "/" + rel; }
    std::string marker(const std::string& name) const
    {
        return "manifests/manifest_" + name.substr(7) + ".json.complete";
    }
    std::string work() const;

    bwc::testing::WebdavServer server;
    velmar::test::Card card;
    std::string keymodel;
    std::unique_ptr<harness::Process> sim, daemon;
    GObjectPtr<GDBusConnection> bus;
    std::unique_ptr<transfer::VelmarClient> engine;
};

} // namespace bwc::faults
