// velmar: the camera's upload daemon in the docked state. It owns com.norv.bwc.Velmar, through
// which the docked session has the open recording folder finalised, the manifests uploaded and then
// the recordings, and publishes the progress as properties and signals.
#include "upload/velmar/docked_folder.h"
#include "upload/velmar/introspection.h"

#include "base/dbus.h"
#include "base/glib.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#ifndef UPLOAD_DEFAULT_SERVER
#error "UPLOAD_DEFAULT_SERVER must be set by the build"
#endif
#ifndef VELMAR_RESOLVED_HOSTNAME
#error "VELMAR_RESOLVED_HOSTNAME must be set by the build"
#endif

namespace velmar {
namespace {

// Reported by the usage text and the start-up log line.
constexpr const char* kVersion = "1.0";
constexpr const char* kBusName = "com.norv.bwc.Velmar";
constexpr const char* kObjectPath = "/com/norv/bwc/Velmar";
constexpr const char* kInterface = "com.norv.bwc.Velmar";
constexpr guint kFirstPublicationS = 1;
// The same status pass also runs from the two back-end callbacks, so this period limits how long a
// change without a callback stays unpublished.
constexpr guint kStatusPassS = 2;

// Each value is an index into the error names registered in velmar_quark. A new code needs a name
// there, and dispatch uses the last one as its upper bound.
enum VelmarDBusError {
    VELMAR_ERR_INTERNAL = 0,
    VELMAR_ERR_ACCESS_DENIED = 1,
    VELMAR_ERR_INVALID_ARGS = 2,
    VELMAR_ERR_ILLEGAL_OP = 3,
    VELMAR_ERR_UNSUPPORTED = 4,
};

GQuark velmar_quark()
{
    // The static local makes the registration happen once, even with concurrent first calls. run
    // calls this before it asks for the bus name, so the error names exist before a handler can
    // fail.
    static GQuark q = bwc::dbus::register_error_domain(
        "VelmarDBus", {{0, "com.norv.bwc.Status.Velmar.Error.InternalError"},
                       {1, "com.norv.bwc.Status.Velmar.Error.AccessDenied"},
                       {2, "com.norv.bwc.Status.Velmar.Error.InvalidArguments"},
                       {3, "com.norv.bwc.Status.Velmar.Error.IllegalOperation"},
                       {4, "com.norv.bwc.Status.Velmar.Error.Unsupported"}});
    return q;
}

// The values index both kPropNames and the cache array, so the order here and in the name table
// must stay the same. PROP_LAST is the array size and the loop bound in on_bus_acquired.
enum PropId { PROP_HAS_RECORDINGS = 0, PROP_RECORDINGS_STATUS, PROP_MANIFEST_STATUS, PROP_RECORDINGS_UPLOAD, PROP_LAST };
const char* kPropNames[PROP_LAST] = {"HasRecordings", "RecordingsStatus", "ManifestUploadStatus",
                                     "RecordingsUploadStatus"};
// One above the real upload statuses 0 to 3. An empty cache entry reads as this value, so the
// first status pass finds a difference and publishes whatever the back end reports.
constexpr int kUnpublished = 4;

// Property cache of the D-Bus layer, under a lock of its own.
class Properties {
public:
    // Returns true when the value changed.
    bool set(PropId id, GVariant* value)
    {
        bwc::Variant v(value);
        const GVariantType* want = id == PROP_HAS_RECORDINGS ? G_VARIANT_TYPE_BOOLEAN : G_VARIANT_TYPE_INT32;
        // A value of the wrong type is dropped and reported as unchanged, so no signal follows.
        // This check is also what allows get_int to read a stored value as int32 without testing
        // it.
        if (!g_variant_is_of_type(v.get(), want)) {
            g_warning("Property '%s' is of wrong type, expect '%s'", kPropNames[id],
                      g_variant_type_peek_string(want));
            return false;
        }
        std::string old_text;
        {
            // The lock covers the comparison and the store. The old value is turned into text
            // inside it because the assignment may drop its last reference; the log line is
            // written after the lock is gone.
            std::lock_guard lk(mu_);
            // An equal value counts as no change, which keeps the periodic pass from sending a
            // change signal each time.
            if (values_[id].get() && g_variant_equal(values_[id].get(), v.get())) return false;
            old_text = values_[id].get() ? print(values_[id].get()) : "(none)";
            values_[id] = v;
        }
        g_debug("Updated property '%s' from %s -> %s", kPropNames[id], old_text.c_str(), print(v.get()).c_str());
        return true;
    }
    // A stored value is handed out with its own reference, so a set on another thread cannot free
    // it while the caller uses it. Without a stored value the caller gets a new default, which for
    // the upload statuses is 4.
    GVariant* get(PropId id)
    {
        std::lock_guard lk(mu_);
        if (values_[id].get()) return g_variant_ref(values_[id].get());
        return id == PROP_HAS_RECORDINGS ? g_variant_new_boolean(FALSE) : g_variant_new_int32(kUnpublished);
    }
    // For the int32 properties; HasRecordings holds a boolean and must not be read through this.
    int get_int(PropId id)
    {
        std::lock_guard lk(mu_);
        return values_[id].get() ? g_variant_get_int32(values_[id].get()) : kUnpublished;
    }

private:
    // g_variant_print returns an allocated string, so the text is copied and the original freed
    // here.
    static std::string print(GVariant* v)
    {
        gchar* s = g_variant_print(v, FALSE);
        std::string out = s;
        g_free(s);
        return out;
    }
    std::mutex mu_;
    bwc::Variant values_[PROP_LAST];
};

// Lives on the stack of run. The back-end callbacks, main loop sources and D-Bus handlers hold
// plain pointers to it, so run has to stop all of them before it returns.
struct Daemon {
    GMainLoop* loop = nullptr;
    // The publication lock: one status pass at a time from reading the back end to publishing, and
    // an upload handler's back-end call together with what it publishes, so that an older reading
    // never overwrites a newer one. Taken before the back end's locks and the daemon lock.
    std::mutex pub_mu;
    std::mutex mu;  // the daemon lock: session options and cached status; taken last
    // The reading of the last status pass. It decides which changes are logged, whether the
    // recordings properties need an update, and whether upload_recordings may start.
    df_folders_status cached;
    // Keeps the first pass from comparing its reading with the zeros of a fresh struct.
    // first_publication does not set it.
    bool have_cached = false;
    // After start-up the session part still changes, under the daemon lock, when
    // FinalizeRecordings brings new options. The rest is filled in by run before the back end
    // starts.
    df_opts dopts;
    xfer_opts xopts;
    df_backend* backend = nullptr;
    Properties props;
    // Empty until the bus is acquired and after a failed export, so code that emits must test it
    // first. The cache is updated either way.
    std::unique_ptr<bwc::dbus::ExportedObject> object;
    guint owner_id = 0;
};

// For log lines. The first pass logs the old value as "<invalid>", because an unset property reads
// as 4.
const char* upload_status_name(int v)
{
    switch (v) {
    case 0: return "none/not started";
    case 1: return "busy";
    case 2: return "completed";
    case 3: return "failed";
    default: return "<invalid>";
    }
}

// Folder slot to upload status: none 0, passed 2, failed 3, busy 1.
int slot_to_status(uint32_t slot)
{
    // The two numberings differ, so a cast would not do: slot 2 (failed) becomes status 3, and
    // slot 3 (busy) becomes status 1. An unknown slot gives 4, which set_upload_status refuses.
    switch (slot) {
    case DF_SLOT_NONE: return 0;
    case DF_SLOT_PASSED: return 2;
    case DF_SLOT_FAILED: return 3;
    case DF_SLOT_BUSY: return 1;
    default: return kUnpublished;
    }
}

// Passes just the property name, so callers store the new value in the cache first.
void emit_changed(Daemon* d, PropId id)
{
    if (d->object) d->object->emit_properties_changed({kPropNames[id]});
}

// The two signals follow different rules. The property change goes out when the cached value
// differs, the completion signal on each call with a value other than busy. Two failing
// UploadManifests calls in a row thus give one change to 3 but two ManifestUploadComplete signals.
void set_upload_status(Daemon* d, PropId id, int value, bool with_signal)
{
    if (value == kUnpublished) {
        g_warning("Invalid DBus upload status 0x%x", value);
        return;
    }
    if (d->props.set(id, g_variant_new_int32(value))) emit_changed(d, id);
    if (value != 1 && with_signal && d->object) {
        const char* sig = id == PROP_MANIFEST_STATUS ? "ManifestUploadComplete" : "UploadComplete";
        d->object->emit_signal(sig, g_variant_new("(i)", value));
    }
}

// With 0 media files left the status is 2 and HasRecordings is false; with 5 left they are 1 and
// true. Going from 5 to 4 changes neither value, so no signal is sent.
void set_recordings_status(Daemon* d, uint32_t media_remaining)
{
    int rs = media_remaining == 0 ? 2 : 1;
    if (d->props.set(PROP_RECORDINGS_STATUS, g_variant_new_int32(rs))) emit_changed(d, PROP_RECORDINGS_STATUS);
    if (d->props.set(PROP_HAS_RECORDINGS, g_variant_new_boolean(rs == 1))) emit_changed(d, PROP_HAS_RECORDINGS);
}

// Caller holds the publication lock.
void status_pass_locked(Daemon* d)
{
    // Read before the daemon lock is taken, because that lock comes last in the order and this
    // call takes the back end's locks.
    df_folders_status s = df_get_folders_status(d->backend);
    // What to publish is decided under the daemon lock and carried out after it, so no signal is
    // emitted while it is held.
    std::optional<int> manifest, recordings;
    bool update_recordings = false;
    {
        std::lock_guard lk(d->mu);
        if (!d->have_cached || s.remaining != d->cached.remaining)
            g_message("Docked folders remaining: %03d", s.remaining);
        int m = slot_to_status(s.manifest_slot);
        // The comparison is with the published property, not with the cached slot. A status that a
        // handler set by itself, such as 3 after a failed call, is therefore replaced by the next
        // pass if the back end reports something else.
        int published = d->props.get_int(PROP_MANIFEST_STATUS);
        if (m != published) {
            g_message("Overall manifest upload status updated: '%s' -> '%s'", upload_status_name(published),
                      upload_status_name(m));
            manifest = m;
        }
        int r = slot_to_status(s.recordings_slot);
        published = d->props.get_int(PROP_RECORDINGS_UPLOAD);
        if (r != published) {
            g_message("Overall recording upload status updated: '%s' -> '%s'", upload_status_name(published),
                      upload_status_name(r));
            recordings = r;
        }
        // Each change of the count is logged, but the properties depend only on whether it is
        // zero. From 5 to 4 nothing is published; from 1 to 0 or from 0 to 3 the recordings status
        // flips.
        if (d->have_cached && s.media_remaining != d->cached.media_remaining) {
            g_message("Recordings remaining: %03u", s.media_remaining);
            update_recordings = (s.media_remaining == 0) != (d->cached.media_remaining == 0);
        }
        // Replaced after the comparisons above, which need the previous reading.
        d->cached = s;
        d->have_cached = true;
    }
    // Published outside the daemon lock: the property cache has a lock of its own.
    if (manifest) set_upload_status(d, PROP_MANIFEST_STATUS, *manifest, true);
    if (recordings) set_upload_status(d, PROP_RECORDINGS_UPLOAD, *recordings, true);
    // Status 0 means first_publication has not run yet. A crossing of zero seen before then can be
    // skipped, since that function publishes a fresh reading of its own.
    if (update_recordings && d->props.get_int(PROP_RECORDINGS_STATUS) != 0) set_recordings_status(d, s.media_remaining);
}

// The mutex is not recursive, so code that already holds the publication lock, such as the upload
// handlers, must call status_pass_locked instead.
void status_pass(Daemon* d)
{
    std::lock_guard pub(d->pub_mu);
    status_pass_locked(d);
}

// Takes the publication lock, which precedes the back end's locks. The back end must therefore
// call this with none of its locks held, and not on the calling thread from inside a call made by
// an upload handler. The statistics are ignored; the pass reads the overall status afresh.
void on_status_changed(const std::string& name, int state, const df_stats&, void* ud)
{
    g_message("Status changed for DF '%s' -> %s", name.c_str(), df_state_str(state));
    status_pass(static_cast<Daemon*>(ud));
}

// The slot belongs to one folder and is just logged. The published manifest status comes from the
// overall reading, so one passed folder does not by itself mean completed.
void on_manifest_uploaded(const std::string& name, int slot, void* ud)
{
    g_message("Docked folder '%s' manifest upload complete with status '%s'", name.c_str(), df_slot_str(slot));
    status_pass(static_cast<Daemon*>(ud));
}

// Runs once and moves the recordings status from 0 (unknown) to 1 or 2, which also enables its
// later updates by the status pass. The publication lock keeps a pass from publishing between the
// reading and the update.
gboolean first_publication(gpointer data)
{
    auto* d = static_cast<Daemon*>(data);
    std::lock_guard pub(d->pub_mu);
    df_folders_status s = df_get_folders_status(d->backend);
    g_message("Initial folder state: %u folder(s) to process, %u failed to init.", s.remaining, s.failed_init);
    g_message("Initial recording count: %u", s.media_remaining);
    set_recordings_status(d, s.media_remaining);
    df_dump_backend_status(d->backend, "Initial state", false);
    return G_SOURCE_REMOVE;
}

gboolean status_tick(gpointer data)
{
    status_pass(static_cast<Daemon*>(data));
    return G_SOURCE_CONTINUE;
}

// ---- method handlers ----

struct HandlerError {
    // One of VelmarDBusError; dispatch turns a value outside that range into an internal error.
    int code;
    std::string message;
};
using HandlerResult = std::expected<GVariant*, HandlerError>;

// Keeps the message but drops the back end's own domain and code, so D-Bus callers see
// InternalError with the text.
HandlerError internal(const bwc::Error& e) { return {VELMAR_ERR_INTERNAL, e.message()}; }

HandlerResult finalize_recordings(Daemon* d, GVariant* params)
{
    sopts s;
    int changes = 0;
    {
        std::lock_guard lk(d->mu);
        // Starting from the stored session makes the dictionary an update: a call that brings just
        // UserID keeps the controller serial given earlier.
        s = d->dopts.session;
        // A new reference, released below. The strings looked up with "&s" point into this
        // dictionary, so they are copied into the session before the release.
        GVariant* dict = g_variant_get_child_value(params, 0);
        const char* text = nullptr;
        gboolean b = FALSE;
        auto apply = [&](std::string& field, const char* value) {
            if (field != value) {
                field = value;
                changes++;
            }
        };
        // A key whose value has another type is treated like a missing one, so the stored option
        // stays as it is.
        if (g_variant_lookup(dict, "SCUSerialNumber", "&s", &text)) apply(s.controller_serial, text);
        else g_message("No SCUSerial provided by caller");
        if (g_variant_lookup(dict, "UserID", "&s", &text)) apply(s.user_id, text);
        if (g_variant_lookup(dict, "UserExternalID", "&s", &text)) apply(s.external_user_id, text);
        if (g_variant_lookup(dict, "FileType", "&s", &text)) {
            // Stays -1 for an unknown format, which then leaves the stored file type alone without
            // failing the call. The comparison ignores case, so "MP4" and "mp4" are equal.
            int ft = -1;
            if (g_ascii_strcasecmp(text, "mkv") == 0) ft = upload::MANIFEST_FILETYPE_MKV;
            else if (g_ascii_strcasecmp(text, "mp4") == 0) ft = upload::MANIFEST_FILETYPE_MP4;
            else g_warning("Ignoring unsupported destination video format '%s'", text);
            if (ft >= 0 && ft != s.file_type) {
                s.file_type = ft;
                changes++;
            }
        }
        // A gboolean is an int, so it is reduced to a bool before it is compared with the stored
        // flag.
        if (g_variant_lookup(dict, "UploadScrubbing", "b", &b) && (b != FALSE) != s.upload_scrubbing) {
            s.upload_scrubbing = b;
            changes++;
        }
        g_variant_unref(dict);
        // Stored before the finalisation is tried, so the new options remain in force for later
        // calls even if it fails.
        d->dopts.session = s;
        g_message("Updated %d docked folder session parameter(s)", changes);
    }
    // Called with the private copy after the daemon lock is released, since the back end's locks
    // must be taken before that one.
    auto r = df_finalize_recordings(d->backend, s);
    if (!r) return std::unexpected(internal(r.error()));
    return g_variant_new("(b)", *r);
}

// The upload handlers publish what the back end holds right after their call (busy for every
// upload started), under the publication lock: a status pass of the folder thread cannot come in
// between and be overwritten by a stale busy.
HandlerResult upload_manifests(Daemon* d, GVariant*)
{
    std::lock_guard pub(d->pub_mu);
    auto r = df_upload_manifests(d->backend);
    if (!r) {
        // Published directly, because a call that failed as a whole need not show in the folder
        // slots. The completion signal goes out even if the status was already failed.
        set_upload_status(d, PROP_MANIFEST_STATUS, 3, true);
        return std::unexpected(HandlerError{VELMAR_ERR_INTERNAL, "upload manifests: " + r.error().message()});
    }
    // With no folder attempted there is nothing new to publish, and the caller learns this from
    // the count 0.
    if (*r > 0) status_pass_locked(d);
    return g_variant_new("(i)", *r);
}

HandlerResult upload_recordings(Daemon* d, GVariant*)
{
    uint32_t manifest_slot;
    {
        std::lock_guard lk(d->mu);
        // The result of the last status pass, not a fresh reading. Before the first pass it is
        // DF_SLOT_NONE, so the call is refused then as well.
        manifest_slot = d->cached.manifest_slot;
    }
    if (manifest_slot != DF_SLOT_PASSED)
        return std::unexpected(HandlerError{VELMAR_ERR_ILLEGAL_OP, "Manifests must be uploaded first"});
    // Taken after the block above has released the daemon lock, because the publication lock comes
    // first in the order.
    std::lock_guard pub(d->pub_mu);
    auto r = df_upload_recordings(d->backend);
    if (!r) {
        // A refusal because an upload runs changes nothing that is published.
        if (!r.error().is(kDfDomain, kDfErrBusy)) set_upload_status(d, PROP_RECORDINGS_UPLOAD, 3, true);
        return std::unexpected(HandlerError{VELMAR_ERR_INTERNAL, "upload recordings: " + r.error().message()});
    }
    // Runs even when no folder was sent. The count goes to the log, while the reply is empty.
    status_pass_locked(d);
    g_message("Upload recordings: %d docked folder(s) sent for upload", *r);
    return g_variant_new("()");
}

using Handler = HandlerResult (*)(Daemon*, GVariant*);

// Sends exactly one reply for each invocation. The GDBus return functions take over the
// invocation, so it must not be touched after either of them.
void dispatch(Daemon* d, const char* method, Handler h, GDBusMethodInvocation* inv, GVariant* params)
{
    gchar* args = g_variant_print(params, FALSE);
    g_message("DBus method: '%s' args: %s  sender: %s  user_data=%p", method, args,
              g_dbus_method_invocation_get_sender(inv), static_cast<void*>(d));
    g_free(args);
    HandlerResult r = h(d, params);
    if (r) {
        g_dbus_method_invocation_return_value(inv, *r);
        return;
    }
    int code = r.error().code;
    // Keeps the code within the registered names, so an unexpected value reaches the caller as
    // InternalError.
    if (code < 0 || code > VELMAR_ERR_UNSUPPORTED) code = VELMAR_ERR_INTERNAL;
    std::string msg = r.error().message.empty() ? bwc::strprintf("method '%s' failed / unknown error", method)
                                                : r.error().message;
    g_dbus_method_invocation_return_error_literal(inv, velmar_quark(), code, msg.c_str());
}

// GDBus calls this before it requests the name, so the object and its handlers are in place once
// clients can find the service. If the export fails, the object stays empty and signals are
// skipped.
void on_bus_acquired(GDBusConnection* conn, const gchar*, gpointer data)
{
    auto* d = static_cast<Daemon*>(data);
    auto obj = bwc::dbus::ExportedObject::create(conn, kObjectPath, kIntrospectionXml, kInterface);
    if (!obj) {
        g_warning("Skeleton export failure: %s", obj.error().message().c_str());
        return;
    }
    d->object = std::move(*obj);
    struct Entry {
        const char* name;
        Handler h;
    };
    static const Entry table[] = {{"FinalizeRecordings", finalize_recordings},
                                  {"UploadManifests", upload_manifests},
                                  {"UploadRecordings", upload_recordings}};
    // The entry is captured by value and the daemon by pointer. A new method needs a row in the
    // table above as well as its declaration in the introspection XML.
    for (const auto& e : table)
        d->object->on_method(e.name, [d, e](GDBusMethodInvocation* inv, GVariant* params) {
            dispatch(d, e.name, e.h, inv, params);
        });
    // Answered directly with the standard UnknownMethod error, bypassing dispatch and its error
    // domain.
    d->object->on_method("StopUploading", [](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_dbus_error(
            inv, "org.freedesktop.DBus.Error.UnknownMethod",
            bwc::strprintf("Method %s is not implemented on interface %s", "StopUploading", kInterface).c_str());
    });
    // Property reads are served from the cache, so they do not wait for the back end or the
    // publication lock.
    for (int id = 0; id < PROP_LAST; id++)
        d->object->on_get(kPropNames[id], [d, id](GError**) { return d->props.get(static_cast<PropId>(id)); });
}

void on_name_acquired(GDBusConnection*, const gchar* name, gpointer) { g_debug("Acquired the name %s", name); }
void on_name_lost(GDBusConnection*, const gchar* name, gpointer) { g_warning("Lost the name '%s'", name); }

// GLib runs this from the main loop and not in signal context, so logging is allowed. It just ends
// the loop; the teardown happens in run. Keeping the source installed means a second SIGTERM
// during the teardown does not kill the process.
gboolean on_quit_signal(gpointer data)
{
    g_message("Caught signal, shutting down");
    g_main_loop_quit(static_cast<Daemon*>(data)->loop);
    return G_SOURCE_CONTINUE;
}

// Also runs from the main loop, so the dump may take the back end's locks. Unlike the initial dump
// it includes the transfers.
gboolean on_usr1(gpointer data)
{
    g_message("Caught SIGUSR1, dumping state");
    df_dump_backend_status(static_cast<Daemon*>(data)->backend, "SIGUSR1", true);
    return G_SOURCE_CONTINUE;
}

// ---- command line ----

bool valid_id(const char* s)
{
    // Length in bytes, from 1 to 64, so an empty id is refused.
    size_t n = strlen(s);
    if (n < 1 || n > 64) return false;
    // The g_ascii tests ignore the locale and reject bytes above 127. "a.b@c" passes, "a b" does
    // not.
    for (const char* p = s; *p; p++)
        if (!g_ascii_isalnum(*p) && !strchr("+-.:@~", *p)) return false;
    return true;
}

bool valid_serial(const char* s)
{
    // Exactly 12 hex digits in either case, without separators.
    if (strlen(s) != 12) return false;
    for (const char* p = s; *p; p++)
        if (!g_ascii_isxdigit(*p)) return false;
    return true;
}

// Does not return. parse relies on this and goes on after its checks as if the argument were
// valid.
void usage_exit(const char* reason)
{
    fprintf(stderr, "BWC SCU Velmar %s\n", kVersion);
    fprintf(stderr, "Error: %s\n", reason);
    fprintf(stderr,
            "Usage: velmar [options]\n"
            "  -i, --hostname HOST            WebDAV server host or address (default %s); excludes -g\n"
            "  -g, --generation-file PATH     certificate generation file naming the server host (default none)\n"
            "  -P, --port PORT                server port (default 8610)\n"
            "  -d, --interface NAME           network interface (default eth0)\n"
            "  -s, --srcdir DIR               card root holding \"current\" and the docked folders (required)\n"
            "  -f, --filter LIST              extensions separated by ',' or '.', \"none\" for none (default none)\n"
            "  -b, --basedir PATH             destination base directory (default /webdav)\n"
            "  -r, --remove-srcdir            remove a docked folder after its complete upload (default off)\n"
            "  -H, --https                    HTTPS (default on)\n"
            "  -c, --cert-dir DIR             TLS certificate directory (default ./certs)\n"
            "  -n, --no-unlink                keep each source file after its upload (default off)\n"
            "  -C, --no-cert-verify           do not verify the server certificate (default off)\n"
            "  -u, --user-id ID               user id of the session (default none)\n"
            "  -k, --key-model-file PATH      enable encryption with this key model (default none)\n"
            "  -e, --encryption-algo NAME     content encryption algorithm (default AES-CBC-256)\n"
            "  -x, --external-user-id ID      external user id of the session (default none)\n"
            "  -m, --mkv-scrubber             upload scrubbing tracks too (default off)\n"
            "  -S, --bwc-serno SERIAL         camera serial, 12 hex digits (default the device serial)\n"
            "  -4, --mkv-mp4-convert          convert MKV media to MP4 while uploading (default off)\n"
            "  -t, --mkv-conv-tmpdir DIR      conversion temporary directory (default \"conv\" below the srcdir)\n"
            "  -R, --resolve-hostname NAME    resolved host name for the server (default %s)\n"
            "  -v, --verbose                  accepted, no effect\n"
            "  -h, --help                     this text\n",
            UPLOAD_DEFAULT_SERVER, *VELMAR_RESOLVED_HOSTNAME ? VELMAR_RESOLVED_HOSTNAME : "none");
    exit(1);
}

// Values that run has to combine with something else: the serial replaces the one read from the
// device, and the conversion directory has a default below the source directory. The two flags let
// parse reject -i together with -g in either order.
struct CmdLine {
    std::string serial_override;
    std::string conv_dir;
    bool have_host = false, have_gen = false;
};

CmdLine parse(int argc, char** argv, df_opts& d, xfer_opts& x)
{
    // Each long option returns its short letter, so both forms share one case in the switch. A new
    // option needs an entry here, in the short option string and in the usage text.
    static const option longopts[] = {
        {"hostname", required_argument, nullptr, 'i'},      {"generation-file", required_argument, nullptr, 'g'},
        {"port", required_argument, nullptr, 'P'},          {"interface", required_argument, nullptr, 'd'},
        {"srcdir", required_argument, nullptr, 's'},        {"filter", required_argument, nullptr, 'f'},
        {"basedir", required_argument, nullptr, 'b'},       {"remove-srcdir", no_argument, nullptr, 'r'},
        {"https", no_argument, nullptr, 'H'},               {"cert-dir", required_argument, nullptr, 'c'},
        {"no-unlink", no_argument, nullptr, 'n'},           {"no-cert-verify", no_argument, nullptr, 'C'},
        {"user-id", required_argument, nullptr, 'u'},       {"key-model-file", required_argument, nullptr, 'k'},
        {"encryption-algo", required_argument, nullptr, 'e'}, {"external-user-id", required_argument, nullptr, 'x'},
        {"mkv-scrubber", no_argument, nullptr, 'm'},        {"bwc-serno", required_argument, nullptr, 'S'},
        {"mkv-mp4-convert", no_argument, nullptr, '4'},     {"mkv-conv-tmpdir", required_argument, nullptr, 't'},
        {"resolve-hostname", required_argument, nullptr, 'R'}, {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},                {nullptr, 0, nullptr, 0}};
    CmdLine c;
    // The build's defaults are set before the loop, so -i, -g and -R can replace them.
    x.server_host = UPLOAD_DEFAULT_SERVER;
    x.resolved_hostname = VELMAR_RESOLVED_HOSTNAME;
    // Silences getopt's own messages. Unknown options and missing arguments then arrive as '?' and
    // end in the default case.
    opterr = 0;
    int ch;
    while ((ch = getopt_long(argc, argv, "i:g:P:d:u:x:s:Hf:b:rc:nCmS:R:vh4t:k:e:", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'i':
            if (c.have_gen) usage_exit("Hostname and generation file options are mutually exclusive");
            c.have_host = true;
            x.server_host = optarg;
            x.use_generation_file = false;
            break;
        case 'g':
            if (c.have_host) usage_exit("Generation file cannot be combined with an explicit hostname");
            c.have_gen = true;
            // With -g this field holds the path of the generation file instead of a host;
            // use_generation_file tells which one it is.
            x.server_host = optarg;
            x.use_generation_file = true;
            break;
        case 'P': {
            char* end = nullptr;
            // strtoul reports overflow through errno and does not clear it, so it is reset first.
            // The test below then refuses an empty string, trailing text as in "8610x", 0 and
            // values above 65535; "-1" wraps to a huge number and is refused too.
            errno = 0;
            unsigned long v = strtoul(optarg, &end, 10);
            if (errno || !*optarg || *end || v == 0 || v > 65535) usage_exit("Invalid argument");
            x.port = static_cast<uint32_t>(v);
            break;
        }
        case 'd': x.interface = optarg; break;
        case 's': d.srcdir = optarg; break;
        case 'f':
            // Tells a filter given as an empty string from no filter option at all.
            d.has_filter = true;
            d.file_filter = optarg;
            break;
        case 'b': x.basedir = optarg; break;
        case 'r': d.remove_folder = true; break;
        case 'H': x.https = true; break;
        case 'c': x.cert_dir = optarg; break;
        case 'n': d.remove_source_files = false; break;
        case 'C': x.no_verify = true; break;
        case 'u':
            if (!valid_id(optarg)) usage_exit("Invalid user ID! Must be ASCII and 1 - 64 characters");
            d.session.user_id = optarg;
            break;
        case 'x':
            if (!valid_id(optarg)) usage_exit("Invalid external user ID! Must be ASCII and 1 - 64 characters");
            d.session.external_user_id = optarg;
            break;
        case 'k': x.keymodel_file = optarg; break;
        case 'e': x.encryption_algo = optarg; break;
        case 'm': d.session.upload_scrubbing = true; break;
        case 'S':
            if (!valid_serial(optarg)) usage_exit("Invalid BWC serial number provided");
            c.serial_override = optarg;
            break;
        // The starting value; FileType in a later FinalizeRecordings call can change it.
        case '4': d.session.file_type = upload::MANIFEST_FILETYPE_MP4; break;
        case 't': c.conv_dir = optarg; break;
        case 'R': x.resolved_hostname = optarg; break;
        case 'v': break;
        default: usage_exit("Invalid argument");
        }
    }
    // getopt_long moves plain operands behind the options, so anything left here is an argument
    // the daemon does not take.
    if (optind < argc) usage_exit("Invalid argument");
    if (d.srcdir.empty()) usage_exit("Missing src directory");
    while (d.srcdir.size() > 1 && d.srcdir.back() == '/') d.srcdir.pop_back();
    return c;
}

struct DeviceInfo {
    std::string serial, version, model;
};

bwc::Result<DeviceInfo> read_device_info()
{
    auto bus = bwc::dbus::system_bus();
    if (!bus) return std::unexpected(bus.error());
    // The "^as" format expects a string array that ends with a null pointer.
    const char* keys[] = {"SerialNumber", "Version", "ProdShortName", nullptr};
    auto reply = bwc::dbus::call(bus->get(), "com.norv.BasicDeviceInfo1", "/com/norv/BasicDeviceInfo1",
                                 "com.norv.BasicDeviceInfo1", "Get", g_variant_new("(^as)", keys), nullptr,
                                 bwc::dbus::kDefaultTimeoutMs);
    if (!reply) return std::unexpected(reply.error());
    // Checked before the first child is taken, as asking for a child that does not exist is a
    // programming error in GLib.
    if (g_variant_n_children(reply->get()) < 1) return bwc::fail("misformed response from BasicDeviceInfo");
    bwc::Variant dict = reply->child(0);
    if (!g_variant_is_of_type(dict.get(), G_VARIANT_TYPE("a{ss}")))
        return bwc::fail("misformed response from BasicDeviceInfo");
    DeviceInfo info;
    const char* v = nullptr;
    // A missing key leaves its field empty and does not fail the read. The looked-up text belongs
    // to the dictionary, so it is copied into the result.
    if (g_variant_lookup(dict.get(), "SerialNumber", "&s", &v)) info.serial = v;
    if (g_variant_lookup(dict.get(), "Version", "&s", &v)) info.version = v;
    if (g_variant_lookup(dict.get(), "ProdShortName", "&s", &v)) info.model = v;
    return info;
}

int run(int argc, char** argv)
{
    // A closed conversion pipe or connection must end one transfer, not the daemon.
    signal(SIGPIPE, SIG_IGN);
    Daemon d;
    // Not yet known until the first publication.
    d.props.set(PROP_RECORDINGS_STATUS, g_variant_new_int32(0));
    // Set in the cache directly; there is no exported object yet, so no signal is involved.
    d.props.set(PROP_HAS_RECORDINGS, g_variant_new_boolean(FALSE));
    CmdLine c = parse(argc, argv, d.dopts, d.xopts);
    g_message("BWC Velmar %s", kVersion);
    // Needed before the back end is built, because the serial, version and model are part of its
    // options. A failure ends the start, even when -S supplies the serial.
    auto info = read_device_info();
    if (!info) {
        fprintf(stderr, "Unable to read BWC device info: %s\n", info.error().message().c_str());
        return 1;
    }
    g_message("Read BWC serno: [%s]", info->serial.c_str());
    g_message("Read BWC firware version: %s", info->version.c_str());
    g_message("Read BWC hardware: %s", info->model.c_str());
    if (!c.serial_override.empty()) {
        g_message("Overriding BWC serial number %s -> %s", info->serial.c_str(), c.serial_override.c_str());
        info->serial = c.serial_override;
    }
    d.dopts.camera_serial = info->serial;
    d.dopts.firmware_version = info->version;
    d.dopts.camera_model = info->model;
    // parse has trimmed trailing slashes, so "/card/" gives "/card/corrupt".
    d.dopts.corrupt_dir = d.dopts.srcdir + "/corrupt";
    // The callbacks and their data must be set before df_init_backend, since they are handed over
    // with the options.
    d.dopts.status_changed = on_status_changed;
    d.dopts.manifest_uploaded = on_manifest_uploaded;
    d.dopts.user_data = &d;
    d.xopts.conv_dir = c.conv_dir.empty() ? d.dopts.srcdir + "/conv" : c.conv_dir;
    d.xopts.https = true;

    // The folder thread may publish as soon as the back end runs.
    auto backend = df_init_backend(d.dopts, d.xopts);
    if (!backend) {
        fprintf(stderr, "Docked folder backend init: %s\n", backend.error().message().c_str());
        return 1;
    }
    {
        std::lock_guard lk(d.mu);
        d.backend = *backend;
    }
    // Registers the D-Bus error names up front instead of on the first failing method.
    velmar_quark();
    d.loop = g_main_loop_new(nullptr, FALSE);
    // The callbacks are delivered by the main loop, which starts further down. By then the back
    // end pointer is set, and the handlers read it without a lock.
    d.owner_id = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                                on_name_acquired, on_name_lost, &d, nullptr);
    if (!d.owner_id) {
        fprintf(stderr, "DBus backend init: Failed to setup DBus handler at '%s'\n", kObjectPath);
        // The folder thread may already be running with a pointer to the local daemon, so the back
        // end has to go before this return.
        df_release_backend(d.backend);
        return 1;
    }
    // The ids are kept so that the teardown can remove the sources, which all point to the local
    // daemon.
    guint sources[] = {g_timeout_add_seconds(kFirstPublicationS, first_publication, &d),
                       g_unix_signal_add(SIGTERM, on_quit_signal, &d), g_unix_signal_add(SIGINT, on_quit_signal, &d),
                       g_unix_signal_add(SIGUSR1, on_usr1, &d),
                       g_timeout_add_seconds(kStatusPassS, status_tick, &d)};
    g_message("Entering mainloop...");
    g_main_loop_run(d.loop);

    // Folder back end first: it aborts running transfers and waits for them.
    df_release_backend(d.backend);
    d.backend = nullptr;
    g_bus_unown_name(d.owner_id);
    // Dropped after the back end, whose callbacks may still emit through this object while it is
    // being released. The main loop has ended, so no timer or method handler runs in between.
    d.object.reset();
    g_message("De-initialised DBus backend");
    for (guint id : sources)
        if (id && g_main_context_find_source_by_id(nullptr, id)) g_source_remove(id);
    g_main_loop_unref(d.loop);
    g_message("kthxbye");
    return 0;
}

} // namespace
} // namespace velmar

int main(int argc, char** argv) { return velmar::run(argc, argv); }
