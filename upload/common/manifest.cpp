/*
 * Builds a manifest from the files of a docked folder, writes it as JSON with a SHA-1 file beside
 * it and reads such a manifest back. On generating, clips come before audit files, because a clip
 * creates the recording that an audit file later finds by id. Attributes are taken from the XML
 * descriptions and, for recordings, from the database where the XML lacks them. On reading,
 * checksum, version and paths are checked on the way in. File entries point to recordings owned by
 * the same manifest, so neither may outlive it.
 */
#include "upload/common/manifest.h"

#include "gravik.h"
#include "vessik.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace upload {

using bwc::Error;
using bwc::fail;
using bwc::Result;
using bwc::Status;
using bwc::strprintf;

namespace {

Error mf_error(std::string msg) { return Error(std::move(msg), kManifestDomain, -1); }

// Lets TreePtr release a parsed tree on every return path. Nodes and texts found in the tree are
// to be used or copied while it lives.
struct TreeFree {
    void operator()(vessik_tree* t) const { vessik_free_tree(t); }
};
using TreePtr = std::unique_ptr<vessik_tree, TreeFree>;

// ---- Attribute tables ---------------------------------------------------------------------------

enum class AttrType { String, Integer, Double, Boolean, BookmarkList };
// A conversion other than None decides the JSON type by itself; the AttrType of the entry is then
// not consulted.
enum class Conv { None, ToSeconds, ToIso };

// One attribute and where its value is looked for. `name` is the key in the output. `column` is
// pasted into the SQL text unescaped, so it must stay a constant of these tables and never come
// from input.
struct AttrDef {
    const char* name;
    AttrType type;
    const char* element;  // element of the XML description
    const char* column;   // column or expression of recording_groups_v2 (none: the name)
    Conv conv;
    bool required;
};

// The position texts: latitude, longitude, eph as integer and fix time as seconds since the epoch.
#define BWC_LOCATION(p)                                                                             \
    "gps_" p "_latitude || ' ' || gps_" p "_longitude || ' ' || CAST(gps_" p "_eph AS INTEGER) || ' ' " \
    "|| CAST(strftime('%s', gps_" p "_ts) AS INTEGER)"

// One time column serves two attributes, once as stored and once as seconds. In the location
// expressions a single NULL operand makes the whole text NULL, and the attribute is then left out.
// Latitude 52.25, longitude 10.5, eph 5 and a fix at 2024-05-01T07:59:58Z give "52.25 10.5 5
// 1714550398".
const AttrDef kRecordingAttrs[] = {
    {"TriggerOn", AttrType::String, "TriggerOn", "start_trigger", Conv::None, false},
    {"TriggerOff", AttrType::String, "TriggerOff", "stop_trigger", Conv::None, false},
    {"TriggerOnTimeISO", AttrType::String, "TriggerOnTimeISO", "triggertime_on", Conv::None, false},
    {"TriggerOffTimeISO", AttrType::String, "TriggerOffTimeISO", "triggertime_off", Conv::None, false},
    {"TriggerOnTime", AttrType::Integer, "TriggerOnTime", "triggertime_on", Conv::ToSeconds, false},
    {"TriggerOffTime", AttrType::Integer, "TriggerOffTime", "triggertime_off", Conv::ToSeconds, false},
    {"TriggerOnLocation", AttrType::String, "TriggerOnLocation", BWC_LOCATION("start"), Conv::None, false},
    {"TriggerOffLocation", AttrType::String, "TriggerOffLocation", BWC_LOCATION("stop"), Conv::None, false},
    {"Bookmark", AttrType::BookmarkList, "Bookmark", nullptr, Conv::None, false},
};

// Both elements are read twice, for a normalised text and for seconds since the epoch. No columns
// are named, because handle_clip passes no database.
const AttrDef kClipAttrs[] = {
    {"StartTimeISO", AttrType::String, "StartTime", nullptr, Conv::ToIso, false},
    {"StopTimeISO", AttrType::String, "StopTime", nullptr, Conv::ToIso, false},
    {"StopTime", AttrType::Integer, "StopTime", nullptr, Conv::ToSeconds, false},
    {"StartTime", AttrType::Integer, "StartTime", nullptr, Conv::ToSeconds, false},
};

// ---- Timestamps ---------------------------------------------------------------------------------

GDateTime* parse_datetime(const std::string& text)
{
    // The local zone is only the default for texts without an offset. The result is null for a
    // text that does not parse, otherwise the caller must unref it.
    GTimeZone* local = g_time_zone_new_local();
    GDateTime* dt = g_date_time_new_from_iso8601(text.c_str(), local);
    g_time_zone_unref(local);
    return dt;
}

// Writes microseconds with six digits and the offset as short as possible.
// "2024-05-01T10:00:00+02:00" becomes "2024-05-01T10:00:00.000000+02", and a zero offset becomes
// "Z".
std::string iso_text(GDateTime* dt)
{
    gchar* base = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
    std::string out = strprintf("%s.%06d", base, g_date_time_get_microsecond(dt));
    g_free(base);
    GTimeSpan off = g_date_time_get_utc_offset(dt) / G_TIME_SPAN_SECOND;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // Hours and minutes are taken from the absolute offset, so the sign appears once. An offset of
    // -12600 seconds gives h = 3 and m = 30, written "-03:30"; minutes of zero are omitted.
    long a = std::labs(static_cast<long>(off));
    long h = a / 3600, m = (a % 3600) / 60;
    out += strprintf("%c%02ld", sign, h);
    if (m) out += strprintf(":%02ld", m);
    return out;
}

// ---- Database lookups ---------------------------------------------------------------------------

std::optional<std::string> lookup_val_sqlite(sqlite3* db, const AttrDef& def, const std::string& recording_id)
{
    // A column name or expression cannot be bound as a parameter, so it is joined into the text;
    // the recording id comes from the card and is bound.
    std::string column = def.column ? def.column : def.name;
    std::string sql = "SELECT " + column + " FROM recording_groups_v2 WHERE recording_id_bwc = ?1";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::optional<std::string> value;
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, recording_id.c_str(), -1, SQLITE_TRANSIENT);
    // Starts with the OK of the bind and steps until no row is left. With several matching rows
    // the last one decides, and a NULL there clears a value from an earlier row. A failed prepare
    // or bind skips the loop.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) break;
        if (sqlite3_column_count(st) != 1) {
            g_warning("Unexpected column count %d!", sqlite3_column_count(st));
            continue;
        }
        // SQLite's text is valid only until the next step, so it is copied at once.
        const unsigned char* t = sqlite3_column_text(st, 0);
        if (t) value = reinterpret_cast<const char*>(t);
        else value.reset();
    }
    // Only DONE counts as success. A value read before an error is dropped, so the caller sees the
    // same as for a missing one.
    if (rc != SQLITE_DONE) {
        g_warning("Unable to lookup attibute '%s': code=%d err=%s", def.name, rc, sqlite3_errmsg(db));
        value.reset();
    } else if (value) {
        g_debug("Got value key=%s value=%s", def.name, value->c_str());
    }
    sqlite3_finalize(st);
    return value;
}

// The bookmark rows of the recording as a list of objects, last row first; none without rows.
json_t* lookup_bookmark_sqlite(sqlite3* db, const std::string& recording_id)
{
    // The subquery maps the recording's id text to the numeric row id that bookmarks refer to.
    // Without such a recording it is NULL, which matches no row.
    static const char* kSql =
        "SELECT id, description, category_id, category_name, tags, starttime FROM bookmark "
        "WHERE record_id = (SELECT id FROM recording_groups_v2 WHERE recording_id_bwc = ?1) ORDER BY id";
    // The keys go by position and must stay in the order of the selected columns.
    static const char* kNames[] = {"Id", "Description", "CategoryId", "CategoryName", "Tags", "StartTime"};
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, kSql, -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, recording_id.c_str(), -1, SQLITE_TRANSIENT);
    json_t* list = json_array();
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) break;
        json_t* row = json_object();
        for (int i = 0; i < 6; ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            // A NULL column leaves its key out. The values are stored as strings, the numeric ids
            // included.
            if (t) json_object_set_new(row, kNames[i], json_string(reinterpret_cast<const char*>(t)));
        }
        // Inserting at the front reverses the ascending query: ids 1, 2, 3 end up as 3, 2, 1.
        json_array_insert_new(list, 0, row);
    }
    if (rc != SQLITE_DONE) {
        g_warning("Unable to lookup attribute 'bookmark': code=%d err=%s", rc, sqlite3_errmsg(db));
        // A read that breaks off gives no list at all rather than part of the bookmarks.
        json_array_clear(list);
    }
    sqlite3_finalize(st);
    if (json_array_size(list) == 0) {
        json_decref(list);
        return nullptr;
    }
    return list;
}

// ---- Attribute conversion -----------------------------------------------------------------------

// Converts the text of an attribute; NULL when it does not convert.
json_t* process_attribute(const AttrDef& def, const std::string& text)
{
    // Conversions come first, since the same source text serves a string attribute and an integer
    // one. The returned value is a new reference for the caller.
    if (def.conv != Conv::None) {
        GDateTime* dt = parse_datetime(text);
        if (!dt) {
            g_warning("Could not parse timestamp for key '%s'", def.name);
            return nullptr;
        }
        json_t* v = def.conv == Conv::ToSeconds ? json_integer(g_date_time_to_unix(dt))
                                                : json_string(iso_text(dt).c_str());
        g_date_time_unref(dt);
        return v;
    }
    switch (def.type) {
    // Jansson returns null for text that is not valid UTF-8, so such a text counts as not
    // convertible.
    case AttrType::String: return json_string(text.c_str());
    case AttrType::Integer: {
        // strtoll would accept an empty text as 0, with `end` already at the terminator.
        if (text.empty()) return nullptr;
        // strtoll sets errno on overflow but does not clear it, so an old value would look like a
        // failure. The test of `*end` refuses trailing characters, as in "12x".
        errno = 0;
        char* end = nullptr;
        long long v = strtoll(text.c_str(), &end, 10);
        if (errno || *end) return nullptr;
        return json_integer(v);
    }
    case AttrType::Boolean:
        if (g_ascii_strcasecmp(text.c_str(), "true") == 0) return json_true();
        if (g_ascii_strcasecmp(text.c_str(), "false") == 0) return json_false();
        return nullptr;
    case AttrType::Double: {
        if (text.empty()) return nullptr;
        char* end = nullptr;
        // Always takes a point as the decimal separator, whatever the locale. Infinity and NaN are
        // refused because JSON has no form for them.
        double v = g_ascii_strtod(text.c_str(), &end);
        if (*end || !std::isfinite(v)) return nullptr;
        return json_real(v);
    }
    default:
        g_warning("Unsupported variant type!");
        return nullptr;
    }
}

// Fills `out` from one of the tables above, whose length the compiler deduces. A missing or
// unusable value is skipped unless the attribute is required. After a failure `out` may hold the
// attributes handled so far, so the caller has to discard them.
template <size_t N>
Status parse_manifest_attribute_list(const AttrDef (&defs)[N], const vessik_tree* xml, sqlite3* db,
                                     const std::string& recording_id, json_t* out)
{
    int from_xml = 0, from_db = 0;
    for (const AttrDef& def : defs) {
        std::optional<std::string> text;
        json_t* list = nullptr;
        // The XML takes precedence. An element that is present settles the source, even when its
        // text does not convert afterwards.
        if (const vessik_node* el = xml ? vessik_find_tag(xml, def.element) : nullptr) {
            text = vessik_node_text(el);
            ++from_xml;
        }
        // The database is asked by recording id, so without an id only the XML counts.
        if (!text && db && !recording_id.empty()) {
            if (def.type == AttrType::BookmarkList) {
                list = lookup_bookmark_sqlite(db, recording_id);
                if (list) ++from_db;
            } else if ((text = lookup_val_sqlite(db, def, recording_id))) {
                ++from_db;
            }
        }
        // A bookmark list is already JSON and needs no conversion; `out` takes over the reference.
        if (list) {
            json_object_set_new(out, def.name, list);
            continue;
        }
        if (!text) {
            g_debug("Unable to find a matching value for attribute '%s'", def.name);
            if (def.required) return fail(mf_error(strprintf("missing required attribute '%s'", def.name)));
            continue;
        }
        json_t* v = process_attribute(def, *text);
        if (!v) {
            if (def.required)
                return fail(mf_error(strprintf("parsing of data '%s' for required attribute '%s' failed",
                                               text->c_str(), def.name)));
            g_warning("Failed to parse attribute '%s' (non-required)", def.name);
            continue;
        }
        json_object_set_new(out, def.name, v);
    }
    g_debug("Scanned for %d attribute keys and added %d from XML, %d from DB", static_cast<int>(N), from_xml, from_db);
    return {};
}

// ---- Files from the card ------------------------------------------------------------------------

bool is_regular_nofollow(const std::string& path)
{
    // lstat looks at the last component itself, so a symbolic link counts as not regular even when
    // it points to a regular file.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Null stands for a missing file, one that is not regular and one that does not parse; callers
// cannot tell these apart.
TreePtr load_xml_nofollow(const std::string& path)
{
    if (!is_regular_nofollow(path)) return nullptr;
    return TreePtr(vessik_load_file(path.c_str()));
}

Result<std::string> read_nofollow(const std::string& path)
{
    // With O_NOFOLLOW the open fails when the last component is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(bwc::errno_error("open " + path, errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so it is saved first.
            int e = errno;
            close(fd);
            return fail(bwc::errno_error("read " + path, e));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

// `ext` is given without a dot. The pointer found lies inside `path`, so the difference is the
// number of characters to keep: "clip_0001.mkv" with "mp4" becomes "clip_0001.mp4". A name without
// an extension gets a dot and `ext` appended.
std::string replace_extension(const std::string& path, const std::string& ext)
{
    const char* e = gravik_get_file_extension(path.c_str());
    if (!e) {
        g_debug("File '%s' had no extension", path.c_str());
        return strprintf("%s.%s", path.c_str(), ext.c_str());
    }
    return path.substr(0, static_cast<size_t>(e - path.c_str())) + ext;
}

// GLib gives "." for a name without a slash, so a manifest opened as "manifest.json" has the
// folder ".".
std::string parent_dir(const std::string& path)
{
    gchar* d = g_path_get_dirname(path.c_str());
    std::string out = d;
    g_free(d);
    return out;
}

// ---- Handlers -----------------------------------------------------------------------------------

recording_rec* recording_for_dir(mfest& m, const std::string& rdir)
{
    // Clips of one directory share one recording, and its XML is read only for the first of them.
    if (auto it = m.by_dir.find(rdir); it != m.by_dir.end()) return it->second;
    auto rec = std::make_unique<recording_rec>();
    rec->dir = rdir;
    std::string xml_path = rdir + "/recording.xml";
    Status st;
    TreePtr xml;
    if (!is_regular_nofollow(xml_path)) {
        st = fail(mf_error(strprintf("recording XML %s not found", xml_path.c_str())));
    } else if (!(xml = TreePtr(vessik_load_file(xml_path.c_str())))) {
        st = fail(mf_error(strprintf("recording XML %s not valid", xml_path.c_str())));
    } else {
        const vessik_node* r = vessik_find_tag(xml.get(), "Recording");
        const char* token = r ? vessik_get_attribute_value(r, "RecordingToken") : nullptr;
        // Without a token the id stays empty. The recording then gets nothing from the database,
        // and no audit file can be matched to it.
        if (token) rec->id = token;
        else g_warning("Could not find recording ID in %s", xml_path.c_str());
        st = parse_manifest_attribute_list(kRecordingAttrs, xml.get(), m.db, rec->id, rec->attrs.p);
        const vessik_node* trig = vessik_find_tag(xml.get(), "TriggerName");
        rec->scrubbing = trig && strcmp(vessik_node_text(trig), "scrubber") == 0;
    }
    // An absent or invalid recording XML does not exclude the clips. The recording is kept without
    // attributes and marked incomplete.
    if (!st) {
        g_warning("Metadata is incomplete for '%s': %s", rdir.c_str(), st.error().message().c_str());
        json_object_clear(rec->attrs.p);
        rec->incomplete = true;
    } else {
        g_message("Allocated new %s (%p) %s='%s'", rec->scrubbing ? "scrubbing track" : "recording",
                  static_cast<void*>(rec.get()), rec->id.empty() ? "rpath" : "recording_id",
                  rec->id.empty() ? rdir.c_str() : rec->id.c_str());
    }
    // Moving the owning pointer into the vector does not move the recording, so the raw pointer in
    // the maps and file entries stays valid.
    recording_rec* raw = rec.get();
    m.by_dir[rdir] = raw;
    // The first recording with an id keeps it. A later directory with the same id is still found
    // by directory, but audit files go to the first.
    if (!rec->id.empty() && !m.by_id.count(rec->id)) m.by_id[rec->id] = raw;
    m.recordings.push_back(std::move(rec));
    return raw;
}

Status handle_clip(mfest& m, fent& e)
{
    // The shortest usable name is one character and ".mkv", five in all.
    if (e.path.size() < 5) return fail(mf_error("invalid filename"));
    // The entry keeps its mkv name as the path in the folder and gets the mp4 name as destination.
    // OriginalFileFormat is written out with the clip, so that manifest_read_json can derive the
    // mkv path again.
    if (m.file_type == MANIFEST_FILETYPE_MP4) {
        e.dest = replace_extension(e.path, "mp4");
        json_object_set_new(e.attrs.p, "OriginalFileFormat", json_string("mkv"));
        e.type = "mp4";
    }
    std::string full = m.folder + "/" + e.path;
    // Recordings lie two levels above their clips: REC1/video/clip_0001.mkv belongs to REC1, where
    // recording.xml is expected.
    std::string rdir = parent_dir(parent_dir(full));
    e.rec = recording_for_dir(m, rdir);
    // The error only excludes the clip. The recording stays in the manifest's list without files
    // and is skipped on writing.
    if (e.rec->scrubbing && !m.upload_scrubbing) return fail(mf_error("scrubbing track omitted"));
    // The last three characters are the "mkv" the caller tested for, so clip_0001.mkv is described
    // by clip_0001.xml.
    std::string xml_path = full.substr(0, full.size() - 3) + "xml";
    // A missing description is no failure: no clip attribute is required, so the clip is then
    // listed without times.
    TreePtr xml = load_xml_nofollow(xml_path);
    if (!xml) g_warning("Unable to parse individual video meta-XML for '%s'", full.c_str());
    // The database holds nothing per clip: only the clip's own description is consulted.
    return parse_manifest_attribute_list(kClipAttrs, xml.get(), nullptr, e.rec->id, e.attrs.p);
}

// Ties an audit file to a recording through its ResourceID. This relies on the clips having been
// handled before, as only they fill `by_id`; a file whose recording is unknown is excluded.
Status handle_audit(mfest& m, fent& e)
{
    std::string full = m.folder + "/" + e.path;
    auto data = read_nofollow(full);
    if (!data) return fail(mf_error(strprintf("could not parse audit JSON: %s (%d:%d)", data.error().message().c_str(), 0, 0)));
    json_error_t jerr;
    JsonRef obj(json_loadb(data->data(), data->size(), 0, &jerr));
    if (!obj.p) return fail(mf_error(strprintf("could not parse audit JSON: %s (%d:%d)", jerr.text, jerr.line, jerr.column)));
    // Jansson passes null through, so a document that is no object, a missing member and a value
    // that is no string all end in the same error.
    const char* rid = json_string_value(json_object_get(obj.p, "ResourceID"));
    if (!rid) return fail(mf_error("could not find ResourceID in audit file"));
    auto it = m.by_id.find(rid);
    if (it == m.by_id.end()) {
        g_warning("No recording matched for '%s'", rid);
        return fail(mf_error(strprintf("no recording available with ID '%s'", rid)));
    }
    g_message("Matched recording ID '%s' to audit file %s", rid, full.c_str());
    e.dest = replace_extension(e.path, "json");
    e.type = "json";
    e.rec = it->second;
    // The description is stored with the recording and not in the clip list, which is how it gets
    // written under "AuditLog". Its size key is spelled "EstimatedFileSize", the one of clips
    // "EstimatedFilesize"; the reading side expects exactly these spellings.
    json_t* audit = json_pack("{s:s, s:I, s:s}", "Path", e.dest.c_str(), "EstimatedFileSize",
                              static_cast<json_int_t>(e.size), "FileType", "RecordingAuditLog");
    json_object_set_new(e.rec->attrs.p, "AuditLog", audit);
    return {};
}

// Lower ranks are handled first: clips, then audit files, then everything else, which includes
// files without an extension.
int sort_rank(const char* ext)
{
    if (ext && strcmp(ext, "mkv") == 0) return 0;
    if (ext && strcmp(ext, "audit") == 0) return 1;
    return 2;
}

// ---- Writing ------------------------------------------------------------------------------------

Result<json_t*> recordings_json(const mfest& m)
{
    // Returns a new reference that the caller must release or hand on. Recordings keep the order
    // in which their first clips were met.
    json_t* arr = json_array();
    if (!arr) return fail(mf_error("unable to allocate JSON array"));
    for (const auto& rec : m.recordings) {
        json_t* clips = json_array();
        for (const auto& e : m.files) {
            if (e->rec != rec.get() || (e->type != "mkv" && e->type != "mp4")) continue;
            json_t* clip = json_pack("{s:s, s:s, s:I}", "FileType", e->type.c_str(), "Path", e->destination().c_str(),
                                     "EstimatedFilesize", static_cast<json_int_t>(e->size));
            // Shares the attribute values with the clip instead of copying them.
            json_object_update(clip, e->attrs.p);
            json_array_append_new(clips, clip);
        }
        // A recording left without clips is not written, and neither is an audit entry attached to
        // it.
        if (json_array_size(clips) == 0) {
            json_decref(clips);
            continue;
        }
        g_debug("Added %d file item(s) to JSON response", static_cast<int>(json_array_size(clips)));
        json_t* obj = json_object();
        const char* key;
        json_t* value;
        json_object_foreach(rec->attrs.p, key, value) {
            // The attribute is collected as "Bookmark" but written as "Bookmarks", with only the
            // elements that are objects.
            if (strcmp(key, "Bookmark") == 0) {
                json_t* marks = json_array();
                size_t i;
                json_t* b;
                json_array_foreach(value, i, b) {
                    if (!json_is_object(b)) {
                        g_warning("Bookmarks contain null objects");
                        continue;
                    }
                    json_array_append(marks, b);
                }
                json_object_set_new(obj, "Bookmarks", marks);
            } else {
                // Unlike the variants ending in _new, this takes its own reference, so the
                // recording keeps its attributes and the manifest can be written again.
                json_object_set(obj, key, value);
            }
        }
        json_object_set_new(obj, "Clips", clips);
        json_array_append_new(arr, obj);
    }
    return arr;
}

std::string sha1_hex(const std::string& data)
{
    gchar* s = g_compute_checksum_for_data(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(data.data()), data.size());
    std::string out = s;
    g_free(s);
    return out;
}

// Compares the bytes read with the checksum beside the manifest. A missing checksum is accepted
// with a warning; manifest_write_json relies on that when it has to remove one it could not
// replace.
Status verify_sha1_checksum_from_file(const std::string& manifest_path, const std::string& data)
{
    std::string sum_path = manifest_path + ".sha1";
    struct stat st;
    if (lstat(sum_path.c_str(), &st) != 0) {
        g_warning("Checksum file does not exist, continuing anyway");
        return {};
    }
    // A SHA-1 in hex has 40 characters. The file must hold nothing else, so a trailing newline
    // makes 41 and is refused.
    if (st.st_size != 40)
        return fail(mf_error(strprintf("invalid checksum size, got %zu, expect 40", static_cast<size_t>(st.st_size))));
    auto sum = read_nofollow(sum_path);
    // The length is tested again on what was really read, since the file can change after the
    // lstat.
    if (!sum || sum->size() != 40) return fail(mf_error("could not read checksum file"));
    if (g_ascii_strcasecmp(sum->c_str(), sha1_hex(data).c_str()) != 0)
        return fail(mf_error("checksum verification failed"));
    return {};
}

std::string str_or(const std::string& s, const char* dflt) { return s.empty() ? dflt : s; }

} // namespace

mfest::~mfest()
{
    // The handle is still open here only when manifest_generate returned early; its normal end
    // closes it and sets it to null.
    if (db) sqlite3_close(db);
}

// Brings a timestamp into the form used for clip times: "2024-05-01T07:59:58Z" becomes
// "2024-05-01T07:59:58.000000Z". A text that does not parse gives no value.
std::optional<std::string> iso8601_normalise(const std::string& text)
{
    GDateTime* dt = parse_datetime(text);
    if (!dt) return std::nullopt;
    std::string s = iso_text(dt);
    g_date_time_unref(dt);
    return s;
}

// Accepts relative paths whose segments are neither empty nor "." nor "..". The manifest reader
// applies it to every path it takes from the JSON, because these are later joined to a folder.
bool manifest_path_is_safe(const std::string& rel)
{
    if (rel.empty() || rel.front() == '/') return false;
    size_t i = 0;
    // The bound includes the end of the text so that a trailing slash is noticed. For "a/" the
    // second round starts at i = 2, finds an empty segment and refuses the path.
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string seg = rel.substr(i, j - i);
        if (seg.empty() || seg == "." || seg == "..") return false;
        i = j + 1;
    }
    return true;
}

// Opens the database, copies the caller's information, lists the folder and gives each file to its
// handler. A problem with a single file only leaves that file out; database, encryption and
// listing errors fail the whole call.
Result<ManifestPtr> manifest_generate(const manifest_info& info, GHashTable* filter)
{
    auto m = std::make_unique<mfest>();
    m->version = kManifestVersion;
    m->creation = g_get_real_time() / G_USEC_PER_SEC;
    // Makes manifest_timestamp_str show the time in the local zone; a manifest read from JSON
    // shows UTC.
    m->creation_utc = false;
    // Relative paths are cut off below by the length of this text plus one slash, so trailing
    // slashes must go first.
    std::string folder = info.folder_path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

    std::string dbpath = folder + "/bwc_db/bwc.db";
    if (g_file_test(dbpath.c_str(), G_FILE_TEST_EXISTS)) {
        // SQLite usually supplies a handle even when opening fails. The error text comes from it,
        // and the destructor of the manifest closes it. Read-only access neither creates nor
        // alters the database.
        int rc = sqlite3_open_v2(dbpath.c_str(), &m->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK) {
            std::string text = m->db ? sqlite3_errmsg(m->db) : sqlite3_errstr(rc);
            return fail(mf_error(strprintf("unable to open SQLite3 db '%s': %s", dbpath.c_str(), text.c_str())));
        }
        g_message("Opened SQLite3 db '%s' successfully", dbpath.c_str());
    } else {
        // Without a database generation goes on with what the XML files offer.
        g_message("Could not locate database '%s', extended clip information may be missing", dbpath.c_str());
    }

    // Copy the information.
    m->folder = folder;
    m->camera_serial = info.camera_serial;
    m->controller_serial = info.controller_serial;
    m->firmware_version = info.firmware_version;
    m->camera_model = info.camera_model;
    m->user_id = info.user_id;
    m->external_user_id = info.external_user_id;
    m->upload_scrubbing = info.upload_scrubbing;
    m->file_type = info.file_type;
    // Encryption is optional, but a key model without a known algorithm is an error. The model is
    // duplicated, so the caller may release its own, and an empty key id becomes "default".
    if (info.keymodel) {
        if (info.algorithm.empty()) return fail(mf_error("unable to copy manifest info, missing encryption algorithm"));
        if (gravik_encryption_str_type(info.algorithm.c_str()) == GRAVIK_ENCR_UNKNOWN)
            return fail(mf_error(strprintf("unable to copy manifest info, invalid encryption algorithm '%s'",
                                           info.algorithm.c_str())));
        auto km = key_model_dup(*info.keymodel);
        if (!km) return fail(Error::wrap(km.error(), "unable to copy manifest info, %w"));
        m->keymodel = std::move(*km);
        m->algorithm = info.algorithm;
        m->key_id = info.key_id.empty() ? "default" : info.key_id;
    }

    GList* list = nullptr;
    GError* gerr = nullptr;
    if (!gravik_build_file_list(folder.c_str(), filter, &list, &gerr)) {
        Error e = mf_error(strprintf("unable to list files of '%s': %s", folder.c_str(), gerr ? gerr->message : "?"));
        g_clear_error(&gerr);
        return fail(e);
    }
    std::vector<GFileInfo*> files;
    // The vector borrows its pointers from the list, which must therefore live until the loop over
    // the files is done.
    for (GList* l = list; l; l = l->next) files.push_back(G_FILE_INFO(l->data));
    // Clips have to precede audit files so that the recordings exist when audits are matched. The
    // stable sort keeps the order of the listing within each rank.
    std::stable_sort(files.begin(), files.end(), [](GFileInfo* a, GFileInfo* b) {
        return sort_rank(g_file_info_get_attribute_string(a, "extension")) <
               sort_rank(g_file_info_get_attribute_string(b, "extension"));
    });

    for (GFileInfo* fi : files) {
        std::string full = g_file_info_get_name(fi);
        // Skips a manifest and checksum left by an earlier run, in subfolders as well, so that a
        // manifest does not list itself.
        if (full.ends_with("manifest.json") || full.ends_with("manifest.json.sha1")) continue;
        auto e = std::make_unique<fent>();
        // With the folder "/mnt/cam" of 8 characters, "/mnt/cam/REC1/a.mkv" is cut at 9 and gives
        // "REC1/a.mkv".
        e->path = full.substr(folder.size() + 1);
        const char* ext = g_file_info_get_attribute_string(fi, "extension");
        e->type = ext ? ext : "";
        e->size = static_cast<uint64_t>(g_file_info_get_size(fi));
        Status st;
        if (!ext) st = fail(mf_error("no extension"));
        else if (e->type == "mkv") st = handle_clip(*m, *e);
        else if (e->type == "audit") st = handle_audit(*m, *e);
        else st = fail(mf_error(strprintf("unsupported filetype <%s>", ext)));
        // The entry is dropped with its attributes. A recording created for it stays and may still
        // receive other clips.
        if (!st) {
            g_message("Excluding file '%s' from manifest: %s", full.c_str(), st.error().message().c_str());
            continue;
        }
        m->files.push_back(std::move(e));
    }
    g_list_free_full(list, g_object_unref);
    // Lookups are finished, so the finished manifest holds no open database.
    sqlite3_close(m->db);
    m->db = nullptr;
    return m;
}

// Writes the manifest first and its checksum second. `m.path` changes only after success.
Status manifest_write_json(mfest& m, const std::string& path)
{
    auto recs = recordings_json(m);
    if (!recs) return fail(Error::wrap(recs.error(), "failed to generate recordings JSON: %w"));
    json_error_t jerr;
    // The version goes out as text with two decimals, and the reader insists on a string. The
    // temporary strings live until the call ends, and packing copies them.
    JsonRef top(json_pack_ex(&jerr, 0, "{s:s, s:I, s:s, s:s, s:s, s:s, s:s, s:s}",
                             "Version", strprintf("%.2f", m.version).c_str(),
                             "CreationTime", static_cast<json_int_t>(m.creation),
                             "BWCSerialNumber", m.camera_serial.c_str(),
                             "SCUSerialNumber", m.controller_serial.c_str(),
                             "BWCModel", str_or(m.camera_model, "BWC").c_str(),
                             "FirmwareVersion", str_or(m.firmware_version, "unknown").c_str(),
                             "UserID", m.user_id.c_str(),
                             "UserExternalID", m.external_user_id.c_str()));
    if (!top.p) {
        // `recs` belongs to no object until it is added to `top`, so the early returns up to there
        // release it by hand.
        json_decref(*recs);
        return fail(mf_error(strprintf("unable to pack JSON manifest data (L%d:%d - %s)", jerr.line, jerr.column, jerr.text)));
    }
    if (m.keymodel) {
        // The section is an array with one object. "O" takes an additional reference, so the key
        // model still owns its JSON after `top` is gone.
        json_t* enc = json_pack_ex(&jerr, 0, "[{s:s, s:s, s:O}]", "Algorithm", m.algorithm.c_str(), "KeyID",
                                   m.key_id.c_str(), "KeyModel", key_model_to_json(*m.keymodel));
        if (!enc) {
            json_decref(*recs);
            return fail(mf_error(strprintf("failed to generate encryption JSON: unable to pack JSON manifest data (L%d:%d - %s)",
                                           jerr.line, jerr.column, jerr.text)));
        }
        json_object_set_new(top.p, "Encryption", enc);
    }
    // From here `top` owns the recordings and releases them on every return.
    json_object_set_new(top.p, "Recordings", *recs);
    char* text = json_dumps(top.p, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    if (!text) return fail(mf_error("unable to output JSON to string"));
    std::string data(text);
    free(text);
    g_debug("JSON ouput:\n%s\n", data.c_str());
    if (auto st = atomic_write_file(path, data); !st)
        return fail(Error::wrap(st.error(), "could not write JSON to file, %w"));
    std::string sum = sha1_hex(data);
    if (auto st = atomic_write_file(path + ".sha1", sum); !st) {
        g_warning("Failed to write manifest checksum: %s", st.error().message().c_str());
        // A checksum of an earlier manifest would make this one unreadable: without it the
        // manifest is read with a warning. One that can be neither replaced nor removed fails.
        std::string sum_path = path + ".sha1";
        // A checksum that was not there in the first place is as good as a removed one.
        if (unlink(sum_path.c_str()) != 0 && errno != ENOENT) {
            int err = errno;
            // The doubled percent sign leaves a plain %w in the formatted text for Error::wrap.
            return fail(Error::wrap(st.error(), strprintf("could not write manifest checksum, %%w (and could not remove "
                                                          "'%s': %s)", sum_path.c_str(), g_strerror(err))));
        }
    } else {
        g_message("Calculated SHA1 checksum of '%s' -> '%s' (%zu bytes)", path.c_str(), sum.c_str(), data.size());
    }
    m.path = path;
    return {};
}

// Rebuilds a manifest from JSON and fails as a whole on the first malformed or unsupported part,
// so the caller never gets a partly read one.
Result<ManifestPtr> manifest_read_json(const std::string& path)
{
    auto data = read_nofollow(path);
    if (!data) return fail(mf_error("unable to open manifest, " + data.error().message()));
    // The checksum covers the exact bytes that are parsed next, since both work on the same
    // buffer.
    if (auto st = verify_sha1_checksum_from_file(path, *data); !st)
        return fail(Error::wrap(st.error(), "manifest integrity check failed, %w"));
    json_error_t jerr;
    JsonRef root(json_loadb(data->data(), data->size(), 0, &jerr));
    if (!root.p || !json_is_object(root.p))
        return fail(mf_error(strprintf("unable to unpack JSON manifest data (L%d:%d - %s)", jerr.line, jerr.column,
                                       root.p ? "not an object" : jerr.text)));
    auto m = std::make_unique<mfest>();
    m->path = path;
    // The folder is not stored in the JSON; the paths are taken as relative to where the manifest
    // lies.
    m->folder = parent_dir(path);
    const char* vtext = json_string_value(json_object_get(root.p, "Version"));
    char* end = nullptr;
    double version = vtext ? g_ascii_strtod(vtext, &end) : 0;
    // `end` at the start means no number was found, and anything after the number is refused too,
    // as in "2.0x".
    if (!vtext || end == vtext || *end) return fail(mf_error("unable to parse manifest version"));
    // Versions from 2.0 up to but not including 3.0 are accepted, so 2.99 passes and 3.0 does not.
    if (version < 2.0)
        return fail(mf_error(strprintf("unsupported version. Read: %.2f Required: >= %.2f", version, 2.0)));
    if (version >= 3.0)
        return fail(mf_error(strprintf("unsupported version. Read: %.2f Required: < %.2f", version, 3.0)));
    m->version = version;
    json_t* ct = json_object_get(root.p, "CreationTime");
    if (!json_is_integer(ct)) return fail(mf_error("unable to parse creation date"));
    m->creation = json_integer_value(ct);
    m->creation_utc = true;
    // A member that is missing or no string leaves the field empty and is no error.
    auto text_of = [&](const char* key, std::string& out) {
        if (const char* s = json_string_value(json_object_get(root.p, key))) out = s;
    };
    text_of("BWCSerialNumber", m->camera_serial);
    text_of("SCUSerialNumber", m->controller_serial);
    text_of("BWCModel", m->camera_model);
    text_of("FirmwareVersion", m->firmware_version);
    text_of("UserID", m->user_id);
    text_of("UserExternalID", m->external_user_id);

    if (json_t* enc = json_object_get(root.p, "Encryption")) {
        const char* pre = "unable to parse encryption info, ";
        // Both an array, of which only the first element is used, and a bare object are accepted.
        // An empty array makes `enc` null, which the unpacking below reports as "empty".
        if (json_is_array(enc)) {
            if (json_array_size(enc) == 0) g_warning("Empty encryption section in manifest");
            enc = json_array_get(enc, 0);
        } else if (!json_is_object(enc)) {
            return fail(mf_error(strprintf("%sencryption object is of invalid type 0x%x", pre, json_typeof(enc))));
        }
        const char *algo = nullptr, *kid = nullptr;
        json_t* kmobj = nullptr;
        // The texts and the key object are borrowed from `root`. They are copied below, and
        // key_model_from_json_obj makes a deep copy, so the manifest does not depend on `root`
        // afterwards.
        if (!enc || json_unpack_ex(enc, &jerr, 0, "{s:s, s:s, s:o}", "Algorithm", &algo, "KeyID", &kid, "KeyModel", &kmobj) != 0)
            return fail(mf_error(strprintf("%sunable to unpack manifest encryption section (L%d:%d - %s)", pre,
                                           enc ? jerr.line : 0, enc ? jerr.column : 0, enc ? jerr.text : "empty")));
        if (gravik_encryption_str_type(algo) == GRAVIK_ENCR_UNKNOWN)
            return fail(mf_error(strprintf("%sunsupported encryption algorithm '%s'", pre, algo)));
        auto km = key_model_from_json_obj(kmobj);
        if (!km) return fail(Error::wrap(km.error(), std::string(pre) + "parse key-model: %w"));
        m->keymodel = std::move(*km);
        m->algorithm = algo;
        m->key_id = kid;
        g_message("Parsed encryption data '%s' from manifest '%s' key model '%s' (%s)", algo, path.c_str(),
                  m->keymodel->name.c_str(), kid);
    }

    json_t* recs = json_object_get(root.p, "Recordings");
    if (!json_is_array(recs)) return fail(mf_error("JSON recordings is not an array"));
    size_t i;
    json_t* r;
    json_array_foreach(recs, i, r) {
        json_t* clips = nullptr;
        json_t* audit = nullptr;
        // "Clips" is required and "AuditLog" optional; `audit` stays null without it.
        if (json_unpack_ex(r, &jerr, 0, "{s:o, s?o}", "Clips", &clips, "AuditLog", &audit) != 0)
            return fail(mf_error(strprintf("unable to unpack JSON recording (L%d:%d - %s)", jerr.line, jerr.column, jerr.text)));
        if (!json_is_array(clips)) return fail(mf_error("JSON clips is not an array"));
        // Only clips and the audit entry are taken over. The recording gets no id and none of its
        // other attributes, such as trigger times.
        auto rec = std::make_unique<recording_rec>();
        size_t j;
        json_t* c;
        json_array_foreach(clips, j, c) {
            const char *type = nullptr, *p = nullptr;
            json_int_t size = 0;
            if (json_unpack_ex(c, &jerr, 0, "{s:s, s:s, s:I}", "FileType", &type, "Path", &p, "EstimatedFilesize", &size) != 0)
                return fail(mf_error(strprintf("unable to unpack JSON clip (L%d:%d - %s)", jerr.line, jerr.column, jerr.text)));
            if (!manifest_path_is_safe(p)) return fail(mf_error(strprintf("unsafe path '%s' in manifest", p)));
            auto e = std::make_unique<fent>();
            e->type = type;
            e->path = p;
            // A negative size would turn into a huge unsigned number, so it becomes 0.
            e->size = size < 0 ? 0 : static_cast<uint64_t>(size);
            e->rec = rec.get();
            const char* key;
            json_t* v;
            // Members other than the three unpacked above are kept as clip attributes if they are
            // strings, numbers or booleans. Arrays, objects and null are ignored.
            json_object_foreach(c, key, v) {
                if (!strcmp(key, "FileType") || !strcmp(key, "Path") || !strcmp(key, "EstimatedFilesize")) continue;
                if (json_is_string(v) || json_is_integer(v) || json_is_real(v) || json_is_boolean(v))
                    json_object_set(e->attrs.p, key, v);
                else
                    g_debug("Ignoring unsupported JSON attribute '%s' of type 0x%x", key, json_typeof(v));
            }
            // Reverses the renaming done in handle_clip. With "Path" REC1/video/clip_0001.mp4 and
            // the format "mkv", the destination keeps the mp4 name and the path becomes
            // REC1/video/clip_0001.mkv.
            if (const char* orig = json_string_value(json_object_get(e->attrs.p, "OriginalFileFormat"))) {
                e->dest = p;
                e->path = replace_extension(p, orig);
                // The format is text from the manifest too and may bring in slashes, so the
                // composed path is checked once more.
                if (!manifest_path_is_safe(e->path))
                    return fail(mf_error(strprintf("unsafe path '%s' in manifest", e->path.c_str())));
            }
            m->files.push_back(std::move(e));
        }
        if (audit) {
            const char* p = nullptr;
            json_int_t size = 0;
            if (json_unpack_ex(audit, &jerr, 0, "{s:s, s:I}", "Path", &p, "EstimatedFileSize", &size) != 0)
                return fail(mf_error(strprintf("parse audit: unable to unpack audit object: %s (%d:%d)", jerr.text,
                                               jerr.line, jerr.column)));
            if (!manifest_path_is_safe(p)) return fail(mf_error(strprintf("unsafe path '%s' in manifest", p)));
            auto e = std::make_unique<fent>();
            // Mirrors handle_audit: the JSON names the destination a1.json, and the file in the
            // folder is a1.audit.
            e->type = "audit";
            e->dest = p;
            e->path = replace_extension(p, "audit");
            e->size = size < 0 ? 0 : static_cast<uint64_t>(size);
            e->rec = rec.get();
            m->files.push_back(std::move(e));
        }
        // The recording is moved only after its files were built; their raw pointers stay valid
        // because the object itself does not move.
        m->recordings.push_back(std::move(rec));
    }
    if (m->recordings.empty()) g_message("Manifest '%s' contains no files", path.c_str());
    g_message("Manifest '%s' was created by '%s' with firmware %s on '%s'", path.c_str(), m->camera_serial.c_str(),
              m->firmware_version.c_str(), manifest_timestamp_str(*m).c_str());
    g_message("Parsed JSON manifest (v%.2f) '%s' successfully, %zi bytes", m->version, path.c_str(),
              static_cast<ssize_t>(data->size()));
    return m;
}

// Clips and audit files count alike, so this can exceed the number of clips.
size_t manifest_file_count(const mfest& m) { return m.files.size(); }
int64_t manifest_creation_time(const mfest& m) { return m.creation; }
const std::string& manifest_get_path(const mfest& m) { return m.path; }

// Moves the folder along with the path, so the relative paths of the entries then refer to the new
// place. With `must_exist` a missing file or a symbolic link fails before anything is changed.
Status manifest_set_path(mfest& m, const std::string& path, bool must_exist)
{
    if (must_exist && !is_regular_nofollow(path))
        return fail(mf_error(strprintf("manifest file '%s' does not exist", path.c_str())));
    m.path = path;
    m.folder = parent_dir(path);
    return {};
}

const key_model* manifest_get_encr_keymodel(const mfest& m) { return m.keymodel.get(); }
const std::string& manifest_get_encr_algorithm(const mfest& m) { return m.algorithm; }

std::string manifest_timestamp_str(const mfest& m)
{
    // The same creation time prints differently by origin. 1714550400 read from a manifest gives
    // "20240501_080000" in UTC, while a generated manifest shows local time. A time outside GLib's
    // range gives an empty text.
    GDateTime* dt = m.creation_utc ? g_date_time_new_from_unix_utc(m.creation) : g_date_time_new_from_unix_local(m.creation);
    if (!dt) return "";
    gchar* s = g_date_time_format(dt, "%Y%m%d_%H%M%S");
    std::string out = s;
    g_free(s);
    g_date_time_unref(dt);
    return out;
}

// The reference and the entries behind it are valid only as long as the manifest.
const std::vector<std::unique_ptr<fent>>& manifest_get_filelist_full(const mfest& m) { return m.files; }

// Takes the manifest over and destroys it on return, whatever the flag says. With `delete_file`
// the JSON and its checksum are removed as well, and failures to remove them are ignored; a null
// manifest or an empty path removes nothing.
void manifest_free(ManifestPtr m, bool delete_file)
{
    if (m && delete_file && !m->path.empty()) {
        unlink(m->path.c_str());
        unlink((m->path + ".sha1").c_str());
    }
}

// Gives a readable dump of several lines for logs: the header data, the encryption line only when
// there is a key model, then one line per file with its path, destination and size.
std::string manifest_print(const mfest& m)
{
    std::string out = strprintf("Manifest v%.2f '%s' (folder '%s') created %s (%lld)\n", m.version, m.path.c_str(),
                                m.folder.c_str(),
                                manifest_timestamp_str(m).c_str(), static_cast<long long>(m.creation));
    out += strprintf("  camera=%s model=%s firmware=%s controller=%s user=%s/%s scrubbing=%d filetype=%d\n",
                     m.camera_serial.c_str(), m.camera_model.c_str(), m.firmware_version.c_str(),
                     m.controller_serial.c_str(), m.user_id.c_str(), m.external_user_id.c_str(),
                     m.upload_scrubbing ? 1 : 0, m.file_type);
    if (m.keymodel)
        out += strprintf("  encryption=%s key_id=%s key_model=%s\n", m.algorithm.c_str(), m.key_id.c_str(),
                         m.keymodel->name.c_str());
    for (const auto& e : m.files)
        out += strprintf("  [%s] %s -> %s (%llu bytes)\n", e->type.c_str(), e->path.c_str(), e->destination().c_str(),
                         static_cast<unsigned long long>(e->size));
    return out;
}

} // namespace upload
