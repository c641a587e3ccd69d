// Folder back end of the upload daemon: the recording folders on the card still to be uploaded
// ("current" and the finalised "docked_<serial>_<timestamp>" folders), the finalisation of
// "current", the per-folder upload state machine run by the folder thread "dfmgr", the handling of
// finished transfers and the overall status. Errors are in the domain "dfldrs" with code -1.
//
// Lock order: back-end lock, one folder's lock, then the transfer back end's locks.
#pragma once

#include "base/error.h"
#include "upload/common/manifest.h"
#include "upload/velmar/xfer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velmar {

inline constexpr const char* kDfDomain = "dfldrs";
// A refusal because an upload is still running (the caller must not report it as a failure).
inline constexpr int kDfErrBusy = -2;

enum DfState {
    DF_NONE = 0,
    DF_INITIALIZED = 1,
    DF_READY = 2,
    DF_CURRENT = 3,
    DF_PROCESSING = 4,
    DF_ERROR = 5,
    DF_PARTIAL = 6,
    DF_COMPLETE = 7,
    DF_REMOVED = 8,
    DF_NO_FOLDER = 9,
};
const char* df_state_str(int state);

enum DfFtype { DF_FTYPE_MEDIA = 0, DF_FTYPE_MANIFEST = 1, DF_FTYPE_TREEDONE = 2, DF_FTYPE_CORRUPT = 3, DF_FTYPE_LAST = 4 };
const char* df_ftype_str(int type);

enum DfSlot { DF_SLOT_NONE = 0, DF_SLOT_PASSED = 1, DF_SLOT_FAILED = 2, DF_SLOT_BUSY = 3 };
const char* df_slot_str(int slot);

struct sopts {
    std::string controller_serial, user_id, external_user_id;
    bool upload_scrubbing = false;
    int file_type = upload::MANIFEST_FILETYPE_MKV;
};

struct df_stats {
    int64_t start = 0, end = 0, xfer_time = 0;  // wall-clock microseconds
    unsigned total = 0, passed = 0, failed = 0, skipped = 0, corrupt = 0, keyfiles = 0;
    uint64_t bytes = 0, source_bytes = 0;
};

using df_status_changed_cb = void (*)(const std::string& name, int state, const df_stats& stats, void* ud);
using df_manifest_uploaded_cb = void (*)(const std::string& name, int slot, void* ud);

struct df_opts {
    sopts session;
    std::string srcdir;
    bool remove_folder = false;
    bool remove_source_files = true;
    std::string camera_serial, firmware_version, camera_model;
    std::string corrupt_dir;
    bool has_filter = false;
    std::string file_filter;
    df_status_changed_cb status_changed = nullptr;
    df_manifest_uploaded_cb manifest_uploaded = nullptr;
    void* user_data = nullptr;
};

struct df_folders_status {
    uint32_t manifest_slot = 0, recordings_slot = 0;
    uint32_t folders = 0, remaining = 0, failed = 0, failed_init = 0;
    uint32_t media_remaining = 0;
    uint32_t manifests_total = 0, manifests_passed = 0, manifests_failed = 0;
};

struct df_backend;

// Builds the back end (and the transfer back end) and scans the source directory.
bwc::Result<df_backend*> df_init_backend(const df_opts& opts, const xfer_opts& xopts,
                                         std::unique_ptr<TransferLibrary> lib = nullptr);
bwc::Status df_update_session_options(df_backend* b, const sopts& s);
// Turns "current" into a docked folder; the value tells whether it did so by this call.
bwc::Result<bool> df_finalize_recordings(df_backend* b, const sopts& s);
df_folders_status df_get_folders_status(df_backend* b);
void df_dump_backend_status(df_backend* b, const char* title, bool with_transfers);
// Number of folders whose manifest upload was attempted.
bwc::Result<int> df_upload_manifests(df_backend* b);
// Number of folders sent for upload.
bwc::Result<int> df_upload_recordings(df_backend* b);
void df_release_backend(df_backend* b);

// Inspection of one folder by name (state DF_NO_FOLDER without such a folder).
int df_folder_get_status(df_backend* b, const std::string& name);
int df_folder_get_slot(df_backend* b, const std::string& name, int type);
df_stats df_folder_get_stats(df_backend* b, const std::string& name);
std::vector<std::string> df_folder_names(df_backend* b);

} // namespace velmar
