// Input event watching on the default main context.
#include "trovel.h"

#include <glib-unix.h>
#include <glib.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <linux/input.h>

// Opens an input device, keeps registrations in a hash table keyed by event type and code, and
// turns kernel records into callbacks from a GLib fd watch. trovel_init opens the fd, sets the
// clock, fills the table and adds the watch last; from then on on_device reads batches, looks up
// each relevant record and calls back. The initial report and the live path share the last event
// stored in a registration, which decides whether a later record is an activation or a change.
// Callbacks run in the middle of these loops and may release the context, so teardown is split:
// resources go at once, the struct when the outermost callback returns.
#define TROVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kRecordsPerRead = 64;
constexpr uint16_t kKeyCodeLimit = 0x2ff; // codes below this are answered for keys
constexpr uint16_t kSwitchCodeLimit = 15;
// One bit per key code: 96 bytes hold 768 bits, so the highest accepted code, 0x2fe, falls in byte
// 95.
constexpr size_t kKeyBitmapBytes = 96;
constexpr size_t kSwitchBitmapBytes = 2;
constexpr uint16_t kDeliveredSwitchCode = 5;

// A kernel input record as read from the device (time, type, code, value).
struct RawRecord {
    int64_t sec;
    int64_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
// on_device casts nothing: it reads straight into an array of RawRecord, so the size must match
// the kernel's struct. A target where input_event has another size fails to build here.
static_assert(sizeof(RawRecord) == 24);
static_assert(sizeof(RawRecord) == sizeof(input_event));

struct Registration {
    uint32_t key;
    uint16_t code;
    uint16_t type;
    uint32_t flags;
    trovel_callback callback;
    void* user_data;
    // Starts zeroed and is the baseline for the next record. Without an initial report its value
    // stays 0, so the first nonzero record counts as an activation.
    trovel_event last;
};

// Type goes in the high half and code in the low half, so equal codes of different types do not
// collide: type 1, code 30 gives 0x0001001e.
uint32_t make_key(uint16_t type, uint16_t code) { return (uint32_t(type) << 16) | code; }

void set_error(GError** error, const char* fmt, ...) G_GNUC_PRINTF(2, 3);
void set_error(GError** error, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    // GLib copies the text, so msg is still ours to free, and it ignores a null error pointer.
    g_set_error_literal(error, TROVEL_ERROR, -1, msg);
    g_free(msg);
}

} // namespace

struct trovel_ctx {
    int fd = -1;
    char* path = nullptr;
    guint watch = 0;
    GHashTable* table = nullptr; // key -> Registration*, owned
    GError* device_error = nullptr;
    // Callbacks may release the context; the release is then finished by the outermost frame
    // that is calling back.
    int calling = 0;
    bool released = false;
};

namespace {

// Frees what the context holds but not the context itself, so a callback's caller can still read
// calling and released. Each field is reset to its empty value, which lets it run on a partly
// built context and after the device has failed.
void destroy(trovel_ctx* ctx)
{
    if (ctx->table) g_hash_table_destroy(ctx->table);
    ctx->table = nullptr;
    // The watch has to go before the fd is closed, or the main loop would poll a closed descriptor
    // number that may be reused.
    if (ctx->watch) g_source_remove(ctx->watch);
    ctx->watch = 0;
    if (ctx->fd >= 0) close(ctx->fd);
    ctx->fd = -1;
    g_free(ctx->path);
    ctx->path = nullptr;
    g_clear_error(&ctx->device_error);
}

// Calls back with a copy of the event. Returns false when the context was released inside the
// callback (the caller must not touch it again; it has been freed).
bool call_back(trovel_ctx* ctx, trovel_callback cb, void* user_data, trovel_event ev)
{
    ++ctx->calling;
    cb(&ev, user_data);
    --ctx->calling;
    if (ctx->released) {
        // With nested callbacks, calling is still above 0 in the inner frame; that frame only
        // returns false, and the outer one deletes.
        if (ctx->calling == 0) delete ctx;
        return false;
    }
    return true;
}

// Reports the initial state of `reg` when it asks for it. Returns false when the context was
// released by the callback.
bool report_initial(trovel_ctx* ctx, Registration* reg)
{
    if (!(reg->flags & TROVEL_KIND_INITIAL)) return true;
    reg->last.type = reg->type;
    reg->last.code = reg->code;
    // Set before the query because trovel_get_state leaves kind untouched.
    reg->last.kind = TROVEL_KIND_INITIAL;
    GError* err = nullptr;
    // Writes into the stored event, so the queried value also becomes the baseline for later
    // records. A failed query only logs a warning: the registration stays, with no initial
    // callback.
    if (!trovel_get_state(ctx, &reg->last, &err)) {
        g_warning("Unable to get initial state for type=0x%x code=0x%x", reg->type, reg->code);
        g_error_free(err);
        return true;
    }
    if (!reg->callback) return true;
    return call_back(ctx, reg->callback, reg->user_data, reg->last);
}

// Validates and copies a registration.
Registration* copy_registration(const trovel_reg* in, GError** error)
{
    if (in->type != TROVEL_TYPE_KEY && in->type != TROVEL_TYPE_SWITCH) {
        set_error(error, "unsupported event type 0x%x", in->type);
        return nullptr;
    }
    auto* r = g_new0(Registration, 1);
    r->key = make_key(in->type, in->code);
    r->code = in->code;
    r->type = in->type;
    r->flags = in->flags;
    r->callback = in->callback;
    r->user_data = in->user_data;
    g_debug("Type=0x%04x Code=0x%04x Key=0x%08x", r->type, r->code, r->key);
    return r;
}

void insert(trovel_ctx* ctx, Registration* r)
{
    if (g_hash_table_contains(ctx->table, GUINT_TO_POINTER(r->key)))
        g_debug("Overwriting existing value for type=0x%x value=0x%x", r->type, r->code);
    // The table takes ownership of r and frees a replaced entry through g_free, so pointers to the
    // old registration are dead after this call.
    g_hash_table_insert(ctx->table, GUINT_TO_POINTER(r->key), r);
}

void fail_device(trovel_ctx* ctx, GError* err)
{
    g_clear_error(&ctx->device_error);
    // Takes ownership of err; later trovel_register calls hand out copies of it.
    ctx->device_error = err;
    // Clearing the id keeps destroy from removing a source that is already gone.
    ctx->watch = 0; // the watch removes itself by returning G_SOURCE_REMOVE
}

gboolean on_device(gint fd, GIOCondition cond, gpointer data)
{
    auto* ctx = static_cast<trovel_ctx*>(data);
    // Tested before G_IO_IN, so input pending together with an error or hang-up is not read.
    if (cond & (G_IO_ERR | G_IO_HUP)) {
        g_warning("Event socket returned error condition 0x%x", unsigned(cond));
        GError* err = g_error_new(TROVEL_ERROR, -1, "event fd returned status %s",
                                  (cond & G_IO_ERR) ? "error" : "connection closed");
        fail_device(ctx, err);
        return G_SOURCE_REMOVE;
    }
    if (!(cond & G_IO_IN)) {
        g_warning("Spurious event fd activity");
        return G_SOURCE_CONTINUE;
    }

    RawRecord records[kRecordsPerRead];
    // Takes up to 64 records, 1536 bytes, in one go. A result of 60 bytes would give two whole
    // records.
    ssize_t n = read(fd, records, sizeof records);
    if (n < 0) {
        int e = errno;
        if (e == EINTR || e == EAGAIN) return G_SOURCE_CONTINUE;
        fail_device(ctx, g_error_new(TROVEL_ERROR, -1, "failed to read from event fd: %s",
                                     g_strerror(e)));
        return G_SOURCE_REMOVE;
    }
    // A trailing partial record is dropped.
    size_t count = size_t(n) / sizeof(RawRecord);
    for (size_t i = 0; i < count; ++i) {
        const RawRecord& rec = records[i];
        if (rec.type != TROVEL_TYPE_KEY && rec.code != kDeliveredSwitchCode) continue;
        auto* reg = static_cast<Registration*>(
            g_hash_table_lookup(ctx->table, GUINT_TO_POINTER(make_key(rec.type, rec.code))));
        // Looked up per record, so a callback that unregisters a key also stops later records of
        // that key in the same batch.
        if (!reg) continue;
        trovel_event ev;
        ev.tv_sec = rec.sec;
        ev.tv_usec = rec.usec;
        ev.type = rec.type;
        ev.code = rec.code;
        // Compares with the previous value, so this must come before last is overwritten. A key
        // going 0, 1, 2, 0 yields an activation, then two changes.
        ev.kind = (reg->last.value == 0 && rec.value != 0) ? TROVEL_KIND_ACTIVATION
                                                            : TROVEL_KIND_CHANGE;
        ev.value = rec.value;
        // Updated even when no callback wants this kind, since the next record is classified
        // against it.
        reg->last = ev;
        if (reg->callback && (reg->flags & ev.kind)) {
            // The registration may be removed or replaced inside the callback; it is looked up
            // again for the next record.
            if (!call_back(ctx, reg->callback, reg->user_data, ev)) return G_SOURCE_REMOVE;
        }
    }
    // Release any exclusive grab on the device.
    ioctl(fd, EVIOCGRAB, 0);
    return G_SOURCE_CONTINUE;
}

} // namespace

TROVEL_EXPORT GQuark trovel_error_quark(void) { return g_quark_from_static_string("trovel"); }

TROVEL_EXPORT trovel_ctx* trovel_init(const char* path, GList* regs, GError** error)
{
    g_return_val_if_fail(path != nullptr, nullptr);
    auto* ctx = new trovel_ctx();
    ctx->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (ctx->fd < 0) {
        set_error(error, "could not open event device '%s', %s", path, g_strerror(errno));
        trovel_release(ctx);
        return nullptr;
    }
    ctx->path = g_strdup(path);
    int clock = CLOCK_MONOTONIC;
    // Puts record timestamps on the same clock that trovel_get_state reads, so initial and live
    // events can be compared.
    if (ioctl(ctx->fd, EVIOCSCLOCKID, &clock) != 0) {
        set_error(error, "could not apply monotonic clock, %s", g_strerror(errno));
        trovel_release(ctx);
        return nullptr;
    }
    g_debug("Opened '%s' with fd=%d", path, ctx->fd);

    // Values are freed by the table; keys are integers packed into pointers and need no cleanup.
    ctx->table = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    // Counts from 0 and names the failing list element in the error. One bad element abandons the
    // whole context, though initial callbacks for earlier elements may already have run.
    int n = 0;
    // The context is not the caller's yet: a callback cannot release it, so report_initial's
    // result needs no check here.
    for (GList* l = regs; l; l = l->next, ++n) {
        auto* in = static_cast<const trovel_reg*>(l->data);
        GError* err = nullptr;
        Registration* r = in ? copy_registration(in, &err) : nullptr;
        if (!r) {
            if (!err) err = g_error_new_literal(TROVEL_ERROR, -1, "missing registration");
            g_propagate_prefixed_error(error, err, "unable to register #%d: ", n);
            trovel_release(ctx);
            return nullptr;
        }
        insert(ctx, r);
        report_initial(ctx, r);
    }
    g_debug("Added %d entries into registration hash", n);

    // Added after the list is processed, so no live record is dispatched while registrations are
    // still being inserted.
    ctx->watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, ctx->fd,
                                    GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), on_device, ctx,
                                    nullptr);
    if (ctx->watch == 0) {
        set_error(error, "could not register device callback");
        trovel_release(ctx);
        return nullptr;
    }
    return ctx;
}

TROVEL_EXPORT gboolean trovel_register(trovel_ctx* ctx, const trovel_reg* reg, GError** error)
{
    g_return_val_if_fail(ctx != nullptr, FALSE);
    g_return_val_if_fail(reg != nullptr, FALSE);
    g_return_val_if_fail(!ctx->released, FALSE);
    if (ctx->device_error) {
        // A copy is passed on because the caller frees its error while the context keeps the
        // original.
        g_propagate_error(error, g_error_copy(ctx->device_error));
        return FALSE;
    }
    GError* err = nullptr;
    Registration* r = copy_registration(reg, &err);
    if (!r) {
        g_propagate_prefixed_error(error, err, "unable to register event, ");
        return FALSE;
    }
    insert(ctx, r);
    // Copied out first, because the callback below may replace or remove the registration and free
    // r.
    uint16_t type = r->type, code = r->code;
    if (!report_initial(ctx, r)) return TRUE; // released inside the initial callback
    g_debug("Added event type=0x%x code=0x%x", type, code);
    return TRUE;
}

TROVEL_EXPORT gboolean trovel_unregister(trovel_ctx* ctx, uint16_t type, uint16_t code)
{
    g_return_val_if_fail(ctx != nullptr, FALSE);
    // The table is null once a callback has released the context, while the struct itself still
    // exists.
    if (!ctx->table) return FALSE;
    return g_hash_table_remove(ctx->table, GUINT_TO_POINTER(make_key(type, code)));
}

TROVEL_EXPORT gboolean trovel_get_state(trovel_ctx* ctx, trovel_event* event, GError** error)
{
    g_return_val_if_fail(ctx != nullptr, FALSE);
    g_return_val_if_fail(event != nullptr, FALSE);
    const bool is_key = event->type == TROVEL_TYPE_KEY;
    if (!is_key && event->type != TROVEL_TYPE_SWITCH) {
        set_error(error, "only switch status (0x%x) and key status (0x%x) are supported",
                  TROVEL_TYPE_SWITCH, TROVEL_TYPE_KEY);
        return FALSE;
    }
    const char* name = is_key ? "EV_KEY" : "EV_SW";
    // Also bounds the bitmap index below; a limit itself is rejected, so switch codes end at 14.
    if (event->code >= (is_key ? kKeyCodeLimit : kSwitchCodeLimit)) {
        set_error(error, "%s %u out of range", name, unsigned(event->code));
        return FALSE;
    }
    // Zeroed and sized for keys; the switch query asks for just the first 2 bytes.
    uint8_t bits[kKeyBitmapBytes] = {};
    int rc = ioctl(ctx->fd, is_key ? EVIOCGKEY(kKeyBitmapBytes) : EVIOCGSW(kSwitchBitmapBytes),
                   bits);
    if (rc < 0) {
        set_error(error, "unable to retrieve %s state, %s", name, g_strerror(errno));
        return FALSE;
    }
    gint64 now = g_get_monotonic_time();
    // Splits microseconds into the record layout: 12345678 becomes 12 seconds and 345678
    // microseconds.
    event->tv_sec = now / G_USEC_PER_SEC;
    event->tv_usec = now % G_USEC_PER_SEC;
    // Code 30 is bit 6 of byte 3.
    event->value = (bits[event->code / 8] >> (event->code % 8)) & 1;
    g_debug("%s[%d] ... %u", name, int(event->code), unsigned(event->value));
    return TRUE;
}

TROVEL_EXPORT void trovel_release(trovel_ctx* ctx)
{
    if (!ctx) return;
    // Runs even inside a callback, so no further events arrive once this returns; only deleting
    // the struct is postponed.
    destroy(ctx);
    if (ctx->calling > 0)
        ctx->released = true; // freed by the frame that is calling back
    else
        delete ctx;
}
