// libFuzzer target for the recording descriptions read through libvessik while a manifest is
// generated. The input is a recording's "recording.xml", then (after the first NUL byte) the
// description XML of its one clip; both go into a docked folder with a track, an audit file and a
// recording database that knows the recording "rec-1", so that values come from the XML and from
// the database. A manifest generated must write, and read back with the same files (less those of
// a recording left without clips, which the written manifest leaves out).
#include "upload/common/manifest.h"

#include "recdb/schema/recdb_schema.h"

#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string dir;

void write_file(const std::string& path, const char* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
}

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void remove_dir() { std::filesystem::remove_all(dir); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    setenv("TZ", "CET-1", 1);
    tzset();
    // In memory: every input writes a few files.
    char tmpl[] = "/dev/shm/recording-xml-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    atexit(remove_dir);
    std::filesystem::create_directories(dir + "/REC1/video");
    std::filesystem::create_directories(dir + "/audit");
    std::filesystem::create_directories(dir + "/bwc_db");
    write_file(dir + "/REC1/video/clip_0001.mkv", "clip", 4);
    const std::string audit = R"({"ResourceID": "rec-1", "Entries": []})";
    write_file(dir + "/audit/a1.audit", audit.data(), audit.size());
    sqlite3* raw = nullptr;
    if (sqlite3_open((dir + "/bwc_db/bwc.db").c_str(), &raw) != SQLITE_OK) abort();
    recdb::DbPtr db(raw);
    if (!recdb::prepare_schema(db.get())) abort();
    if (!recdb::execute(db.get(),
                        "INSERT INTO recording_groups_v2 (id, uuid, recording_id_bwc, start_trigger, stop_trigger, "
                        "triggertime_on, triggertime_off, gps_start_ts, gps_start_longitude, gps_start_latitude) "
                        "VALUES (1, 'u-1', 'rec-1', 'DbTrigger', 'Button', '2024-05-01T10:00:00+02:00', "
                        "'garbage', '2024-05-01T07:59:58Z', 10.5, 52.25);"
                        "INSERT INTO bookmark (id, record_id, description, tags, starttime) "
                        "VALUES (1, 1, 'first', 't1', '2024-05-01T10:01:00+02:00')"))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string recording = input.substr(0, nul);
    const std::string clip = nul == std::string::npos ? "" : input.substr(nul + 1);
    write_file(dir + "/REC1/recording.xml", recording.data(), recording.size());
    const std::string clip_path = dir + "/REC1/video/clip_0001.xml";
    if (nul == std::string::npos) unlink(clip_path.c_str());
    else write_file(clip_path, clip.data(), clip.size());

    upload::manifest_info info;
    info.folder_path = dir;
    info.camera_serial = "CAM123";
    info.user_id = "officer";
    auto m = upload::manifest_generate(info, nullptr);
    if (!m) return 0;
    const std::string path = dir + "/manifest.json";
    if (!upload::manifest_write_json(**m, path)) abort();
    auto back = upload::manifest_read_json(path);
    if (!back) abort();
    // The file lists file by file: a recording without a clip is not written, nor its audit file.
    const auto& files = upload::manifest_get_filelist_full(**m);
    size_t listed = 0;
    for (const auto& e : files) {
        for (const auto& c : files)
            if (c->rec == e->rec && (c->type == "mkv" || c->type == "mp4")) {
                ++listed;
                break;
            }
    }
    if (upload::manifest_file_count(**back) != listed) abort();
    (void)upload::manifest_print(**back);
    upload::manifest_free(std::move(*back), false);
    upload::manifest_free(std::move(*m), false);
    return 0;
}
