// The manifest of a docked folder ("manifest.json" next to "manifest.json.sha1"): generated from the
// recording descriptions, the recording database and the audit files, written, and read back.
#pragma once

#include "base/error.h"
#include "upload/common/keymodel.h"

#include <glib.h>
#include <jansson.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace upload {

inline constexpr const char* kManifestDomain = "manifest";
inline constexpr double kManifestVersion = 2.1;

enum ManifestFileType { MANIFEST_FILETYPE_MKV = 0, MANIFEST_FILETYPE_MP4 = 1 };

// JSON values owned through a reference.
struct JsonRef {
    json_t* p = nullptr;
    JsonRef() = default;
    explicit JsonRef(json_t* v) : p(v) {}
    JsonRef(const JsonRef&) = delete;
    JsonRef& operator=(const JsonRef&) = delete;
    JsonRef(JsonRef&& o) noexcept : p(o.p) { o.p = nullptr; }
    JsonRef& operator=(JsonRef&& o) noexcept
    {
        std::swap(p, o.p);
        return *this;
    }
    ~JsonRef() { if (p) json_decref(p); }
};

struct recording_rec {
    JsonRef attrs{json_object()};  // name -> string, integer, real, boolean or object/array
    std::string id;                // recording id ("RecordingToken"), "" when unknown
    std::string dir;               // recording directory (full path)
    bool scrubbing = false;
    bool incomplete = false;
};

struct fent {
    std::string type;   // "mkv", "mp4", "audit", "json"
    std::string path;   // the local file, relative to the folder
    std::string dest;   // destination when it differs from `path`, else ""
    uint64_t size = 0;  // estimated size in bytes
    JsonRef attrs{json_object()};
    recording_rec* rec = nullptr;

    const std::string& destination() const { return dest.empty() ? path : dest; }
};

struct manifest_info {
    std::string folder_path;
    std::string controller_serial, camera_serial, firmware_version, camera_model, user_id, external_user_id;
    const upload::key_model* keymodel = nullptr;  // none: no encryption
    std::string algorithm;
    std::string key_id;                    // "" gives "default"
    bool upload_scrubbing = false;
    int file_type = MANIFEST_FILETYPE_MKV;
};

struct mfest {
    double version = kManifestVersion;
    int64_t creation = 0;       // seconds since the epoch
    bool creation_utc = false;  // local time when generated, UTC when read from a file
    std::string path;    // the manifest file ("" until written or read)
    std::string folder;  // the docked folder it describes
    std::string camera_serial, controller_serial, firmware_version, camera_model, user_id, external_user_id;
    KeyModelPtr keymodel;
    std::string algorithm, key_id;
    bool upload_scrubbing = false;
    int file_type = MANIFEST_FILETYPE_MKV;
    std::vector<std::unique_ptr<fent>> files;
    std::vector<std::unique_ptr<recording_rec>> recordings;
    std::map<std::string, recording_rec*> by_dir, by_id;
    sqlite3* db = nullptr;  // open only while generating

    mfest() = default;
    mfest(const mfest&) = delete;
    mfest& operator=(const mfest&) = delete;
    ~mfest();
};

using ManifestPtr = std::unique_ptr<mfest>;

// `filter`: a set of extensions, or none; an empty set filters nothing.
bwc::Result<ManifestPtr> manifest_generate(const manifest_info& info, GHashTable* filter);
// Writes the manifest atomically and its ".sha1" file; records the path.
bwc::Status manifest_write_json(mfest& m, const std::string& path);
bwc::Result<ManifestPtr> manifest_read_json(const std::string& path);

size_t manifest_file_count(const mfest& m);
int64_t manifest_creation_time(const mfest& m);
const std::string& manifest_get_path(const mfest& m);
bwc::Status manifest_set_path(mfest& m, const std::string& path, bool must_exist);
const key_model* manifest_get_encr_keymodel(const mfest& m);
const std::string& manifest_get_encr_algorithm(const mfest& m);
// Creation time as "%Y%m%d_%H%M%S" (local time for a generated manifest, UTC for a read one).
std::string manifest_timestamp_str(const mfest& m);
const std::vector<std::unique_ptr<fent>>& manifest_get_filelist_full(const mfest& m);
// Releases the manifest, optionally deleting its file (and checksum file).
void manifest_free(ManifestPtr m, bool delete_file);
std::string manifest_print(const mfest& m);

// A path taken from the card is safe to use below the folder: relative, without "." or ".."
// components, and without empty components.
bool manifest_path_is_safe(const std::string& rel);

// Timestamp helpers: ISO 8601 (a text without zone is local time) to seconds since the epoch, and
// to the ISO text "YYYY-MM-DDTHH:MM:SS.ffffff" followed by "Z" or the offset.
std::optional<std::string> iso8601_normalise(const std::string& text);

} // namespace upload
