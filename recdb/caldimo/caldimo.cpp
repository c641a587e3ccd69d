/*
 * Works as a sequence of gates followed by a rewrite of the audit directory. run() checks the
 * options, folder, user file, device identity and database version first, and only then lets
 * init_audit_dir delete the old files, so a failure at a gate leaves the earlier output in place.
 * read_entries then loads the usable rows, run() groups them by recording ID, and build_document
 * and write_file turn each group into a file. Nothing to extract from, such as an absent default
 * folder or database, ends with status 0; errors end with 1.
 */
#include "recdb/caldimo/caldimo.h"

#include "base/dbus.h"
#include "recdb/schema/recdb_schema.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace caldimo {

namespace {

using bwc::fail;
using bwc::failf;
using bwc::Result;
using bwc::Status;

// Lets a unique_ptr own one reference to a JSON value, so early error returns release it.
struct JsonDecref {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDecref>;
// unique_ptr does not call its deleter on null, so a DateTime can stand for a missing or
// unreadable time.
struct DateTimeUnref {
    void operator()(GDateTime* t) const { g_date_time_unref(t); }
};
using DateTime = std::unique_ptr<GDateTime, DateTimeUnref>;

// The optionals keep an option that was not given apart from one that was: run() treats a missing
// default path as nothing to do, but a missing path named by the caller as an error.
struct Options {
    std::string user_file;
    std::optional<std::string> serial;
    std::optional<std::string> current_dir;
    std::optional<std::string> database;
};

// The three lines of the user file in their order. In the document they become InternalUserID,
// EMSUserID and KVTUserID.
struct UserInfo {
    std::string internal_id, external_id, shown_id;
};

// One audit row. Entries returned by read_entries have a non-null start, which the sorting relies
// on, while end may be null. The owned times make the type move-only.
struct Entry {
    int64_t id = 0;
    int64_t type = 0;
    std::string user;
    std::string recording_id;
    DateTime start;
    DateTime end;
    int64_t range_start = -1, range_end = -1;
};

// Writes to stderr for help as well as for errors; a null reason leaves out the error line. The
// default directory is passed in because the environment can replace it.
void usage(const char* prog, const char* reason, const std::string& default_dir)
{
    std::string text = bwc::strprintf("BWC Caldimo v%s\n", kVersion);
    if (reason) text += bwc::strprintf("\nError: %s\n", reason);
    text += bwc::strprintf("\nUsage: %s [OPTIONS...] -u <user_id file>\n\nOptions:\n", prog);
    const std::string dir_help = bwc::strprintf("BWC current dir (default '%s')", default_dir.c_str());
    const std::pair<const char*, std::string> lines[] = {
        {"--user-id-file, -u", "User ID file"},
        {"--serno-override, -s", "Optional serial number override"},
        {"--current-dir, -c", dir_help},
        {"--database, -d", "Optional path to SQLite3 database"},
        {"--help, -h", "Show help options"},
    };
    for (const auto& [opt, help] : lines) text += bwc::strprintf("  %-22s %s\n", opt, help.c_str());
    text += "\n";
    std::fputs(text.c_str(), stderr);
}

// Accepts exactly 12 hexadecimal digits in either case, such as ACCC8E5D0A17. This applies to the
// command-line override; a serial from the device is only checked for use as a file name.
bool valid_serial(const char* s)
{
    if (std::strlen(s) != 12) return false;
    for (const char* c = s; *c; ++c)
        if (!g_ascii_isxdigit(*c)) return false;
    return true;
}

// A name that stays one file inside the audit directory.
bool safe_file_part(const std::string& s) { return !s.empty() && s[0] != '.' && s.find('/') == std::string::npos; }

// Requires exactly three lines without a newline after the last: "a\nb\nc" gives three parts,
// while "a\nb\nc\n" gives a fourth, empty one and is refused. Single lines may be empty here;
// run() itself rejects an empty internal ID.
Result<UserInfo> read_user_file(const std::string& path)
{
    gchar* text = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, &len, &err)) {
        bwc::Error e = bwc::Error::from_gerror(err);
        g_error_free(err);
        return fail(e);
    }
    // The limit is one more than needed so that surplus lines show up as a fourth part. With a
    // limit of 3 they would be folded into the third ID unnoticed.
    gchar** parts = g_strsplit(text, "\n", 4);
    g_free(text);
    const guint n = g_strv_length(parts);
    if (n != 3) {
        g_strfreev(parts);
        return failf("the content in file '%s' is not complete", path.c_str());
    }
    UserInfo u{parts[0], parts[1], parts[2]};
    g_strfreev(parts);
    return u;
}

// Leaves the minutes out when they are zero. An offset of 3600 s gives "+01"; -19800 s gives 19800
// / 3600 = 5 with 1800 s left, so "-05:30".
std::string offset_text(GDateTime* t)
{
    // GLib returns the offset in microseconds.
    const int64_t off = g_date_time_get_utc_offset(t) / G_TIME_SPAN_SECOND;
    if (off == 0) return "Z";
    const char sign = off < 0 ? '-' : '+';
    // The sign is taken off first because division and remainder of a negative number would both
    // come out negative and spoil the digits.
    const int64_t a = off < 0 ? -off : off;
    std::string s = bwc::strprintf("%c%02d", sign, static_cast<int>(a / 3600));
    if (a % 3600) s += bwc::strprintf(":%02d", static_cast<int>((a % 3600) / 60));
    return s;
}

// Returns null for absent, empty and unparsable text alike; the caller decides whether that is an
// error. The local zone applies only to text that carries no offset of its own, so a time ending
// in "Z" stays UTC.
DateTime parse_time(const std::optional<std::string>& text)
{
    if (!text || text->empty()) return nullptr;
    GTimeZone* local = g_time_zone_new_local();
    GDateTime* t = g_date_time_new_from_iso8601(text->c_str(), local);
    g_time_zone_unref(local);
    return DateTime(t);
}

// Clears out earlier results. This has to precede write_file, which refuses to replace an existing
// file.
Status init_audit_dir(const std::string& dir)
{
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
        return failf("could not create audit directory: %s", std::strerror(errno));
    g_message("Audit file directory is '%s', will%s delete existing files", dir.c_str(), "");
    DIR* d = opendir(dir.c_str());
    if (!d) return failf("could not open audit directory: %s", std::strerror(errno));
    int found = 0, removed = 0, others = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Files with other endings are counted for the log and left alone.
        if (!name.ends_with(".audit")) {
            ++others;
            continue;
        }
        ++found;
        const std::string path = dir + "/" + name;
        if (unlink(path.c_str()) == 0) {
            ++removed;
            g_debug("Removed existing audit file '%s'", path.c_str());
        } else {
            g_warning("Failed to remove audit file '%s': %s", path.c_str(), std::strerror(errno));
        }
    }
    closedir(d);
    g_message("Removed %d/%d existing audit files (ignored %d other files)", removed, found, others);
    // Only a complete failure is an error. With 3 files found and 1 removed the run goes on, and a
    // file that stayed matters only if its name is needed again.
    if (found > 0 && removed == 0) return failf("failed to remove all %d files", found);
    return {};
}

// A row with unusable data is logged and skipped, so it does not cost the others their audit; a
// failing database step discards the whole result. The query sets no order, as build_document
// sorts each group later.
Result<std::vector<Entry>> read_entries(sqlite3* db)
{
    auto st = recdb::Statement::prepare(db,
                                        "SELECT id, recording_id, event_time_start, event_time_end, user, event_type, "
                                        "range_start, range_end FROM audit WHERE event_type = 2");
    if (!st) return fail(st.error());
    std::vector<Entry> out;
    int n = 0;
    for (;;) {
        // Three outcomes: an error, false after the last row, or true with a row to read.
        auto row = st->step();
        if (!row) return fail(bwc::Error::wrapf(row.error(), "database operation failed, entry=%d: %%w", n));
        if (!*row) break;
        // Counts skipped rows too, so the number in the messages is the position in the query
        // result and not the record ID.
        ++n;
        Entry e;
        e.id = st->column_int64(0);
        auto recid = st->column_text(1);
        auto start = st->column_text(2);
        auto user = st->column_text(4);
        // The first problem found wins. The order matters: the recording ID is tested for presence
        // before it is dereferenced, and the last test also stores the parsed start in the entry.
        const char* problem = nullptr;
        if (!user) problem = "is missing user";
        else if (!recid) problem = "is missing recording ID";
        else if (!safe_file_part(*recid)) problem = "has a recording ID that is not a file name";
        else if (!start) problem = "start time is missing";
        else if (!(e.start = parse_time(start))) problem = "start time is invalid";
        if (problem) {
            g_warning("[%03d] Failed to process entry: %s", n,
                      bwc::strprintf("record with ID=%d %s", static_cast<int>(e.id), problem).c_str());
            continue;
        }
        e.recording_id = *recid;
        e.user = *user;
        e.end = parse_time(st->column_text(3));  // the empty text the writer stores is no end time
        e.type = st->column_int64(5);
        e.range_start = st->column_int64(6);
        e.range_end = st->column_int64(7);
        out.push_back(std::move(e));
    }
    g_debug("Retrieved %d entries from database", static_cast<int>(out.size()));
    return out;
}

// The query selects only type 2, so documents built from its rows carry LDX_ACCESS_RECORDING.
const char* type_name(int64_t type)
{
    if (type == 1) return "LDX_ACCESS_LIVE";
    if (type == 2) return "LDX_ACCESS_RECORDING";
    return "UNSUPPORTED/INVALID";
}

// Line and column refer to the format string given to the packing call, not to a place in the
// output.
std::string pack_error(const char* what, const json_error_t& err)
{
    return bwc::strprintf("unable to pack JSON %s (L%d:%d - %s)", what, err.line, err.column, err.text);
}

// The values shared by the documents of one run; run() fills them once before the database is
// opened.
struct Identity {
    std::string serial, firmware;
    UserInfo user;
};

// Expects the entries of a single recording and reorders them in place, which is why the list is
// not const. Any entry that cannot be packed, for example because a string is not valid UTF-8,
// fails the whole document.
Result<std::string> build_document(const Identity& id, const std::string& recording, std::vector<Entry>& entries,
                                   GDateTime* now)
{
    // Compares instants, so 12:00+01 and 11:00Z are equal, and the stable sort then keeps their
    // database order. The comparison needs non-null times, which read_entries guarantees.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return g_date_time_compare(a.start.get(), b.start.get()) < 0; });
    Json list(json_array());
    if (!list) return fail("could not allocate JSON array");
    int i = 0;
    for (const Entry& e : entries) {
        json_error_t err;
        // Packing copies the strings, so the temporary from format_time may die with the
        // statement. UserID is filled only when the row's user is the assigned one: with internal
        // ID "int-1" and shown ID "kvt-1", a row of "int-1" gets "kvt-1" and one of "int-2" gets
        // an empty text.
        json_t* obj = json_pack_ex(&err, 0, "{s:s, s:s, s:s, s:s, s:s}", "Type", type_name(e.type), "AuditTimeStamp",
                                   format_time(e.start.get()).c_str(), "InternalUserID", e.user.c_str(), "Username", "",
                                   "UserID", e.user == id.user.internal_id ? id.user.shown_id.c_str() : "");
        if (!obj) return fail(bwc::strprintf("write ent #%d: ", i) + pack_error("data for audit entry", err));
        // The array takes over the reference to obj, even when appending fails, so obj must not be
        // released here.
        if (json_array_append_new(list.get(), obj) != 0) return failf("could not append ent #%d to JSON array", i);
        ++i;
    }
    std::string resource_start;
    // Takes the first positive range start in order of access: 1798365600 becomes
    // 2026-12-27T10:00:00.000000Z. Without one the field stays empty.
    for (const Entry& e : entries) {
        if (e.range_start <= 0) continue;
        DateTime t(g_date_time_new_from_unix_utc(e.range_start));
        if (t) resource_start = format_time(t.get());
        break;
    }
    json_error_t err;
    Json user(json_pack_ex(&err, 0, "{s:s, s:s, s:s, s:s}", "Username", "", "InternalUserID",
                           id.user.internal_id.c_str(), "KVTUserID", id.user.shown_id.c_str(), "EMSUserID",
                           id.user.external_id.c_str()));
    if (!user) return fail(pack_error("assigned user object", err));
    // The "O" format adds a reference to the user object and the list, so their smart pointers can
    // still drop their own. With "o" the document would take those references and they would be
    // released twice.
    Json doc(json_pack_ex(&err, 0, "{s:s, s:s, s:s, s:s, s:O, s:s, s:s, s:O}", "Version", "1.0", "CreationTime",
                          format_time(now).c_str(), "BWCSerialNumber", id.serial.c_str(), "FirmwareVersion",
                          id.firmware.c_str(), "AssignedUser", user.get(), "ResourceID", recording.c_str(),
                          "ResourceStartTime", resource_start.c_str(), "Entries", list.get()));
    if (!doc) return fail(pack_error("header", err));
    char* text = json_dumps(doc.get(), JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    if (!text) return fail("unable to output JSON");
    std::string s = text;
    free(text);
    return s;
}

// O_EXCL makes an existing name, even a symbolic link, an error instead of overwriting it. Mode
// 0400 makes the finished file read-only for its owner but does not restrict this descriptor. A
// failed write removes the file, so no truncated audit is left behind.
Status write_file(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0400);
    if (fd < 0) return failf("%s", std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        // One call may take only part of the text, so each round continues after the bytes already
        // written.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A signal interrupted the call before anything was written; the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close and unlink can change it. A return of 0 sets no errno,
            // so it is reported as an I/O error and does not loop forever.
            int e = n < 0 ? errno : EIO;
            close(fd);
            unlink(path.c_str());
            return failf("%s", std::strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        int e = errno;
        unlink(path.c_str());
        return failf("%s", std::strerror(e));
    }
    return {};
}

// Returns the exit status so that run() can log and leave in one statement.
int fail_with(const char* what, const bwc::Error& e)
{
    g_warning("%s: %s", what, e.message().c_str());
    return 1;
}

} // namespace

// Adds six microsecond digits even when they are zero, as in 2026-12-27T11:00:00.000000Z. Null
// yields "<invalid>" and not a crash.
std::string format_time(GDateTime* t)
{
    if (!t) return "<invalid>";
    gchar* head = g_date_time_format(t, "%Y-%m-%dT%H:%M");
    std::string s = bwc::strprintf("%s:%02d.%06d", head, g_date_time_get_second(t), g_date_time_get_microsecond(t));
    g_free(head);
    return s + offset_text(t);
}

// Passes on whatever the service answers without checking that the requested keys are there; run()
// does that.
Result<std::map<std::string, std::string>> BusDeviceInfo::get(const std::vector<std::string>& keys)
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return fail(bus.error());
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& k : keys) g_variant_builder_add(&b, "s", k.c_str());
    // Building the "(as)" value consumes the builder, so it needs no separate cleanup.
    auto reply = bwc::dbus::call(bus->get(), "com.norv.BasicDeviceInfo1", "/com/norv/BasicDeviceInfo1",
                                 "com.norv.BasicDeviceInfo1", "Get", g_variant_new("(as)", &b), "(a{ss})", -1);
    if (!reply) return fail(reply.error());
    std::map<std::string, std::string> out;
    bwc::Variant dict = reply->child(0);
    GVariantIter it;
    g_variant_iter_init(&it, dict.get());
    // "&s" lends pointers into dict, which therefore has to stay alive through the loop; the map
    // keeps its own copies.
    const gchar *k = nullptr, *v = nullptr;
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) out[k] = v;
    return out;
}

int run(int argc, char** argv, const Environment& env)
{
    static const option kLong[] = {{"user-id-file", required_argument, nullptr, 'u'},
                                   {"serno-override", required_argument, nullptr, 's'},
                                   {"current-dir", required_argument, nullptr, 'c'},
                                   {"database", required_argument, nullptr, 'd'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    const char* prog = argc > 0 ? argv[0] : "caldimo";
    Options o;
    optind = 0;  // a fresh scan on every call
    // Silences getopt's own messages, since usage() reports the error.
    opterr = 0;
    // A repeated option overrides the earlier one. Help and errors return at once, so arguments
    // behind them are not examined.
    for (int c; (c = getopt_long(argc, argv, "u:s:c:d:h", kLong, nullptr)) != -1;) {
        switch (c) {
        case 'u': o.user_file = optarg; break;
        case 's':
            if (!valid_serial(optarg)) {
                usage(prog, "Invalid serial number format", env.default_current_dir);
                return 1;
            }
            o.serial = optarg;
            break;
        case 'c': o.current_dir = optarg; break;
        case 'd': o.database = optarg; break;
        case 'h': usage(prog, nullptr, env.default_current_dir); return 0;
        default: usage(prog, "Illegal option", env.default_current_dir); return 1;
        }
    }
    // Only options are accepted; any plain argument left over is an error.
    if (optind < argc) {
        usage(prog, "Illegal option", env.default_current_dir);
        return 1;
    }
    // Must come before the first JSON value is created, because a value has to be freed by the
    // allocator family that made it.
    json_set_alloc_funcs(g_malloc, g_free);

    const std::string dir = o.current_dir.value_or(env.default_current_dir);
    if (!g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) {
        // Only a default folder that is wholly absent is harmless. A folder named by the caller,
        // or something else at the default path, is an error. The existence test follows links, so
        // a dangling link shows up only in the symlink test.
        if (o.current_dir || g_file_test(dir.c_str(), G_FILE_TEST_EXISTS) ||
            g_file_test(dir.c_str(), G_FILE_TEST_IS_SYMLINK)) {
            usage(prog, "Current dir does not exist or is not a directory", env.default_current_dir);
            return 1;
        }
        g_message("No current directory found, terminating");
        return 0;
    }
    if (access(dir.c_str(), R_OK | W_OK) != 0) {
        usage(prog, "Could not write to current directory", env.default_current_dir);
        return 1;
    }
    // Checked after the folder, so a run without the default folder ends with 0 even when no user
    // file was named.
    if (o.user_file.empty()) {
        usage(prog, "Missing user file", env.default_current_dir);
        return 1;
    }
    g_message("BWC Audit extraction utility v%s", kVersion);

    Identity id;
    auto user = read_user_file(o.user_file);
    if (!user) return fail_with("Could not read user info from file", user.error());
    if (user->internal_id.empty()) {
        g_warning("Missing BWC assigned user. Cannot continue");
        return 1;
    }
    id.user = *user;

    auto info = env.device.get({"SerialNumber", "Version", "ProdShortName"});
    if (info) {
        // The device's serial may be missing if an override was given. After this check the at()
        // calls below cannot throw.
        if (!info->contains("Version") || (!o.serial && !info->contains("SerialNumber")))
            info = fail("misformed response from BasicDeviceInfo");
    }
    if (!info) return fail_with("Could not read device info", info.error());
    id.serial = o.serial ? *o.serial : info->at("SerialNumber");
    id.firmware = info->at("Version");
    // The serial begins the file name, so a slash in it would lead out of the audit directory.
    if (!safe_file_part(id.serial)) return fail_with("Could not read device info", bwc::Error("serial number is not a file name"));

    const std::string db_path = o.database.value_or(dir + "/bwc_db/bwc.db");
    // Same distinction as for the folder: a named database must exist, while a missing default one
    // means there is nothing to extract.
    if (o.database) {
        if (!g_file_test(db_path.c_str(), G_FILE_TEST_EXISTS) || g_file_test(db_path.c_str(), G_FILE_TEST_IS_DIR)) {
            g_warning("Specified database file does not exist or is a directory");
            return 1;
        }
    } else if (!g_file_test(db_path.c_str(), G_FILE_TEST_EXISTS)) {
        g_message("No BWC database found at '%s', terminating", db_path.c_str());
        return 0;
    }

    auto db = recdb::open_reader(db_path);
    if (!db) return fail_with("Could not open database", bwc::Error::wrap(db.error(), "could not open database"));
    auto version = recdb::read_version(db->get());
    if (!version) return fail_with("Could not open database", bwc::Error::wrap(version.error(), "unable to retrieve version: %w"));
    auto compat = recdb::audit_compat(*version);
    // An unreadable or incompatible version is an error, but a database too old to hold audit data
    // ends the run normally.
    if (!compat) {
        g_warning("Unable to parse version '%s'", version->c_str());
        return 1;
    }
    if (*compat == recdb::AuditCompat::kNoAuditData) {
        g_message("Database version is %s, audit is not supported (%s)", version->c_str(), "1.2 or later required");
        return 0;
    }
    if (*compat == recdb::AuditCompat::kIncompatible) {
        g_warning("Database version %s is incompatible", version->c_str());
        return 1;
    }
    g_message("Database version is %s", version->c_str());

    const std::string audit_dir = dir + "/audit";
    // From here on the previous audit files are gone, so a later failure does not bring them back.
    if (auto s = init_audit_dir(audit_dir); !s) return fail_with("Could not initialise audit directory", s.error());

    auto entries = read_entries(db->get());
    if (!entries) return fail_with("Could not extract audit data", entries.error());
    // The map is ordered by recording ID, which also sets the order in which the files are
    // written.
    std::map<std::string, std::vector<Entry>> groups;
    for (Entry& e : *entries) {
        // The ID is copied as the key, and used in the message, before the entry is moved away.
        // The moved-from entries stay in the vector, so its size below is still the number read.
        auto [it, created] = groups.try_emplace(e.recording_id);
        if (created) g_debug("Allocated new audit file for resource '%s'", e.recording_id.c_str());
        it->second.push_back(std::move(e));
    }
    g_message("Read %d entr%s from database, allocated %u new files", static_cast<int>(entries->size()),
              entries->size() == 1 ? "y" : "ies", static_cast<unsigned>(groups.size()));

    // Taken once, so the files of a run share one creation time. A time supplied by the caller
    // gets an extra reference, since the smart pointer will release one.
    DateTime local_now(env.now ? g_date_time_ref(env.now) : g_date_time_new_now_local());
    for (auto& [recording, list] : groups) {
        // Serial ACCC8E5D0A17 and recording rec-1 give ACCC8E5D0A17_rec-1.audit. Both parts have
        // been checked for slashes.
        const std::string path = audit_dir + "/" + id.serial + "_" + recording + ".audit";
        auto doc = build_document(id, recording, list, local_now.get());
        Status written = doc ? write_file(path, *doc) : Status(fail(doc.error()));
        // The first failure ends the run; files already written for earlier recordings stay.
        if (!written)
            return fail_with("Could not write audit data",
                             bwc::Error::wrapf(written.error(), "write file '%s': %%w", recording.c_str()));
        g_message("Wrote audit file '%s', %zi bytes", path.c_str(), static_cast<ssize_t>(doc->size()));
    }
    g_message("kthxbye");
    return 0;
}

} // namespace caldimo
