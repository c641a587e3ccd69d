// A recording folder made the way the camera makes one, for system tests inside the sandbox:
// the real recording database (`sarvik`) started, `sim-record` playing the recording service and
// the trigger service, the database backed up into "current", `sarvik` stopped (as the reboot
// into the docked state stops it), and the audit tool (`caldimo`) run on the folder.
//
// The platform simulator must already run (bwc::sim::start_sim), for its event bus and its device
// information.
#pragma once

#include "base/error.h"
#include "tests/harness/harness.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bwc::sim::recorder {

inline constexpr const char* kSimRecord = "/usr/libexec/bwc-sim/sim-record";
inline constexpr const char* kCard = "/var/spool/storage/SD_DISK";
inline constexpr const char* kCurrent = "/var/spool/storage/SD_DISK/current";
inline constexpr const char* kUserFile = "/etc/bwc/user.id";
inline constexpr const char* kFeaturesFile = "/etc/bwc/features.json";

struct FolderSpec {
    unsigned recordings = 3;
    std::string size;                      // total of the main clips ("30M", "1G"); "" : 2 s clips
    std::string audit_user = "user-1";     // "" : no accesses, no audit files
    std::string fix = "59.329300,18.068600,4"; // "" : no GNSS daemon, no positions
    std::vector<std::string> extra_args;   // more sim-record options ("--scrubber", "--clips", "2")
    // The user file caldimo reads, written when missing: internal id (= audit_user), external id,
    // shown id.
    std::string external_user = "ext-1", shown_user = "badge-1";
    harness::Millis timeout{280000};      // for the whole of make_folder
};

struct MadeClip {
    unsigned recording = 0; // 1-based
    std::string id;         // the recording id (main recorder)
    std::string group;      // the recording group UUID
    std::string path;       // full path of the clip in "current"
    uint64_t bytes = 0;
};

struct Folder {
    std::vector<MadeClip> clips;
    std::vector<std::string> recording_ids; // in recording order
    std::string sim_record_output;
    std::string caldimo_output;
};

// Writes the features file with "AUDIT_TRAIL_RECORDING" unless it exists; an existing file
// without that feature is an error (the recording database would store no audit rows).
Status enable_audit_trail();
// Writes the three-line user file unless it exists.
Status write_user_file(const std::string& internal, const std::string& external, const std::string& shown);

// Starts /usr/bin/sarvik and waits until it listens to the platform's recording events.
Result<std::unique_ptr<harness::Process>> start_sarvik(harness::Millis timeout = harness::Millis(15000));

// Runs sim-record with the options of the folder asked for (sarvik must run). Returns the clips it
// reports.
Result<Folder> record(const FolderSpec& spec, harness::Millis timeout);

// Runs caldimo on "current" with the user file.
Result<harness::RunResult> run_caldimo(harness::Millis timeout = harness::Millis(30000));

// All of it: features and user file, sarvik started, the recordings made and backed up, sarvik
// stopped with SIGTERM (its final backup), caldimo run. Fails with what went wrong.
Result<Folder> make_folder(const FolderSpec& spec = {});

} // namespace bwc::sim::recorder
