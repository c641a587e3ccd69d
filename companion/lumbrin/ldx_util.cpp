/*
 * Writes and clears session token files, renders the media access defines, turns JSON decoder
 * errors into GErrors, runs a restartable timer on an event loop, and formats durations and dates
 * for logs. The parts are independent apart from the shared GError domain and code. Token creation
 * draws random bytes, claims a new file name with them, fills the file and hands out its path only
 * once every step has succeeded. A timer moves between states through arm, disarm and timer_fired,
 * which agree on one rule: the stored source id is non-zero exactly while a loop source is
 * pending. System calls and the event loop sit behind replaceable interfaces, so callers can
 * substitute their own.
 */
#include "companion/lumbrin/ldx_util.h"

#include "docked/common/safeio/safeio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace lumbrin {

GQuark ldx_util_quark() { return g_quark_from_static_string(kUtilDomain); }

namespace {

// The scan stops at the first character that is not a hex digit, so only the length remains to be
// checked: 7 bytes at two digits each give 14. Lower case passes too, although the generator
// writes upper case.
bool is_token_name(const char* name)
{
    size_t n = 0;
    for (; name[n]; ++n)
        if (!g_ascii_isxdigit(name[n])) return false;
    return n == 2 * kSessionTokenBytes;
}

// A token is a bearer secret: log lines show only its first two digits.
std::string masked(const std::string& dir, const char* name)
{
    // With directory "/run/tresk" and a name starting "A1B2", the result is "/run/tresk/A1"
    // followed by twelve asterisks, which matches the 14 characters of a full token name.
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(name, std::min<size_t>(2, std::strlen(name)));
    path += "************";
    return path;
}

// The token file is one line of colon-separated fields, so a colon in the user id would shift the
// fields and a line break would end the record early.
bool user_fits_token_line(std::string_view user)
{
    if (user.empty() || user.size() > kMaxTokenUserLength) return false;
    for (char c : user)
        if (c == ':' || c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

} // namespace

const TokenOps& system_token_ops()
{
    static const TokenOps ops{
        .random =
            [](std::span<uint8_t> buf) {
                size_t got = 0;
                // getrandom may deliver fewer bytes than requested or be interrupted by a signal,
                // so the loop continues from the bytes already filled. On a real failure errno is
                // left untouched for the caller's message.
                while (got < buf.size()) {
                    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        return false;
                    }
                    got += static_cast<size_t>(n);
                }
                return true;
            },
        .now = [] { return static_cast<int64_t>(time(nullptr)); },
    };
    return ops;
}

bool ldx_util_generate_session_token(const char* dir, std::string_view user, std::string* path_out, GError** error,
                                     const TokenOps& ops)
{
    g_return_val_if_fail(dir != nullptr, false);
    // A view with null data is a programming error and returns without setting the GError. An
    // empty view with non-null data passes here and is turned down by the next check, which does
    // set it.
    g_return_val_if_fail(user.data() != nullptr, false);
    if (!user_fits_token_line(user)) {
        g_set_error(error, ldx_util_quark(), kUtilErrorCode,
                    "user id cannot be carried by a session token (1 to %zu bytes without ':', CR, LF or NUL)",
                    kMaxTokenUserLength);
        return false;
    }
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';

    std::string path;
    int fd = -1;
    int redraws = 0;
    // Only a name collision leads to another round. If every attempt collides, fd is still -1
    // after the loop and that case gets its own error.
    for (int attempt = 0; attempt < kSessionTokenAttempts; ++attempt) {
        uint8_t bytes[kSessionTokenBytes];
        if (!ops.random(bytes)) {
            const int err = errno;
            g_set_error(error, ldx_util_quark(), kUtilErrorCode, "could not generate token: %s", g_strerror(err));
            return false;
        }
        char name[2 * kSessionTokenBytes + 1];
        // Each pass writes two digits and a terminator that the next pass overwrites; byte 0x0A
        // becomes "0A", so leading zeros keep the name at its fixed length.
        for (size_t i = 0; i < kSessionTokenBytes; ++i) snprintf(name + 2 * i, 3, "%02X", bytes[i]);
        path = base + name;
        // O_CREAT with O_EXCL makes the existence check and the creation one atomic step, so two
        // callers drawing the same name cannot both get the file. The umask may clear bits of the
        // mode given here.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (fd >= 0) break;
        const int err = errno;
        if (err != EEXIST) {
            // Never remove a file this call did not create: the name may belong to another token.
            g_set_error(error, ldx_util_quark(), kUtilErrorCode, "could not generate token: %s", g_strerror(err));
            return false;
        }
        ++redraws;
    }
    if (fd < 0) {
        g_set_error_literal(error, ldx_util_quark(), kUtilErrorCode, "could not generate a unique token");
        return false;
    }

    // The web server reads the token through its group, whatever the daemon's umask.
    if (fchmod(fd, 0660) != 0) {
        // From here on the file is known to be this call's own, so each failure path unlinks it
        // and leaves no half-made token behind. errno is saved first because close and unlink may
        // overwrite it.
        const int err = errno;
        close(fd);
        unlink(path.c_str());
        g_set_error(error, ldx_util_quark(), kUtilErrorCode, "could not set token file mode: %s", g_strerror(err));
        return false;
    }
    // The fields are creation time, user and lifetime in seconds: user "anna" at 1700000000 gives
    // "1700000000:anna:3600" and a newline.
    const std::string line = std::to_string(ops.now()) + ":" + std::string(user) + ":" +
                             std::to_string(kSessionTokenLifetime) + "\n";
    errno = 0;
    // A partial write counts as failure and is not resumed. It sets no errno, which is why err
    // becomes 0 and the message says "short write".
    const ssize_t n = write(fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
        const int err = n < 0 ? errno : 0;
        close(fd);
        unlink(path.c_str());
        g_set_error(error, ldx_util_quark(), kUtilErrorCode, "could not write token file: %s",
                    err ? g_strerror(err) : "short write");
        return false;
    }
    if (fsync(fd) != 0) {
        const int err = errno;
        close(fd);
        unlink(path.c_str());
        g_set_error(error, ldx_util_quark(), kUtilErrorCode, "could not fsync() file: %s", g_strerror(err));
        return false;
    }
    // A failed close is reported like a failed write, since it can be the first sign of lost data.
    // The descriptor must not be closed a second time, so only the file is removed.
    if (close(fd) != 0) {
        const int err = errno;
        unlink(path.c_str());
        g_set_error(error, ldx_util_quark(), kUtilErrorCode, "could not write token file: %s", g_strerror(err));
        return false;
    }
    // The view need not be NUL-terminated, so its length is passed as the precision. The log names
    // the user and the number of redraws but not the token.
    g_debug("Generated session token for user '%.*s' (rc=%d)", static_cast<int>(user.size()), user.data(), redraws);
    if (path_out) *path_out = std::move(path);
    return true;
}

// One file that cannot be removed does not stop the sweep. The remaining tokens are still deleted,
// and the call then fails with the number left over.
bool ldx_util_clear_session_tokens(const char* dir, GError** error)
{
    g_return_val_if_fail(dir != nullptr, false);
    DIR* d = opendir(dir);
    if (!d) {
        const int err = errno;
        g_set_error(error, ldx_util_quark(), kUtilErrorCode, "open session dir: %s", g_strerror(err));
        return false;
    }
    // This path serves the log texts only; the deletion itself works relative to the open
    // directory handle.
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';
    int removed = 0;
    int failed = 0;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (!is_token_name(e->d_name)) {
            g_debug("Ignoring non-session token file '%s'", e->d_name);
            continue;
        }
        // unlinkat without AT_REMOVEDIR: a directory named like a token is a failure, not removed.
        if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
            const int err = errno;
            g_warning("Failed to remove session token '%s': %s", masked(base, e->d_name).c_str(), g_strerror(err));
            ++failed;
            continue;
        }
        g_debug("Removed '%s'", masked(base, e->d_name).c_str());
        ++removed;
    }
    closedir(d);
    if (failed) {
        g_set_error(error, ldx_util_quark(), kUtilErrorCode, "failed to remove %d tokens", failed);
        return false;
    }
    if (removed) g_message("Removed %d session token(s) from '%s'", removed, dir);
    return true;
}

// ---- access levels ---------------------------------------------------------------------------

const char* ldx_util_access_level_name(uint32_t level)
{
    switch (level) {
    case 0: return "none/no access";
    case 1: return "live view only";
    case 2: return "live + recorded content";
    default: return "invalid/undefined";
    }
}

// Levels are cumulative: 1 defines live access, 2 defines live and playback, and 0 yields just the
// heading line, so writing it withdraws both defines.
std::string ldx_util_access_level_defines(uint32_t level)
{
    std::string text = "# LDX Media access levels\n";
    if (level >= 1) text += "Define APACHE_LDX_MEDIA_ACCESS_LIVE\n";
    if (level >= 2) text += "Define APACHE_LDX_MEDIA_ACCESS_PLAYBACK\n";
    return text;
}

bool ldx_util_write_access_level_file(uint32_t level, GError** error, const char* path)
{
    // The check has to come before rendering, because the text builder would give a level of 3 the
    // same defines as level 2.
    if (level > kMaxAccessLevel) {
        g_set_error(error, ldx_util_quark(), kUtilErrorCode, "invalid media access level %u", level);
        return false;
    }
    const std::string text = ldx_util_access_level_defines(level);
    auto st = bwc::safeio::WriteFile(path, std::string_view(text), 0644, true);
    if (!st) {
        g_set_error_literal(error, ldx_util_quark(), kUtilErrorCode, st.error().message().c_str());
        return false;
    }
    return true;
}

// ---- JSON errors -----------------------------------------------------------------------------

void ldx_util_json_error_to_gerror(GError** error, GQuark domain, int code, const json_error_t* jerr,
                                   const char* fmt, ...)
{
    std::string text;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        char* s = g_strdup_vprintf(fmt, ap);
        va_end(ap);
        text = s;
        g_free(s);
    }
    const bool has_text = !text.empty();
    std::string out = text;
    out += has_text ? " (" : "";
    out += "JSON error: ";
    if (jerr && jerr->line > 0) {
        out += "L" + std::to_string(jerr->line);
        if (jerr->column > 0) out += ":" + std::to_string(jerr->column) + " ";
        out += " - ";
    }
    out += jerr ? jerr->text : "";
    if (has_text) out += ")";
    // The literal variant is needed because the decoder text may contain percent signs, which must
    // not be read as format directives.
    g_set_error_literal(error, domain, code, out.c_str());
}

// ---- named timer ------------------------------------------------------------------------------

namespace {

class GLibTimerLoop final : public TimerLoop {
public:
    guint add_ms(guint ms, GSourceFunc fn, gpointer data) override { return g_timeout_add(ms, fn, data); }
    guint add_seconds(guint s, GSourceFunc fn, gpointer data) override { return g_timeout_add_seconds(s, fn, data); }
    void remove(guint id) override { g_source_remove(id); }
    int64_t monotonic_us() override { return g_get_monotonic_time(); }
};

// GLib source ids are greater than zero, so 0 can stand for "not armed" and disarming twice is
// harmless. The state is left for the caller to set.
void disarm(ldx_util_timer* t)
{
    if (t->source) t->loop->remove(t->source);
    t->source = 0;
}

gboolean timer_fired(gpointer data);

// Expects no pending source, as the id is overwritten. Intervals of 1000 and 1500 ms go to add_ms,
// while 60000 ms becomes add_seconds(60).
void arm(ldx_util_timer* t)
{
    const uint32_t ms = t->interval_ms;
    // Whole seconds above one second go on the loop's second-granular timeouts, which the loop
    // can batch; everything else needs millisecond precision.
    if (ms <= 1000 || ms % 1000 != 0)
        t->source = t->loop->add_ms(ms, timer_fired, t);
    else
        t->source = t->loop->add_seconds(ms / 1000, timer_fired, t);
    t->start_us = t->loop->monotonic_us();
    t->state = LDX_TIMER_RUNNING;
}

gboolean timer_fired(gpointer data)
{
    auto* t = static_cast<ldx_util_timer*>(data);
    // The id is remembered because the callback may call back into the timer. If it restarts the
    // timer, source holds a new id; if it disables it, source is 0. Either way the state set by
    // that call stands and only the old source ends. The timer is read again after the callback,
    // so it has to outlive it.
    const guint fired = t->source;
    t->state = LDX_TIMER_EXPIRED;
    const gboolean again = t->callback ? t->callback(t, t->name, t->user_data) : TRUE;
    // The callback restarted, disabled or disarmed the timer: the source that fired is gone or replaced.
    if (t->source != fired) return G_SOURCE_REMOVE;
    // Continuing needs both a true result and the repeat flag; a one-shot timer stops even if its
    // callback returns TRUE. Without a callback the result counts as TRUE.
    if (again && t->repeat) {
        t->state = LDX_TIMER_RUNNING;
        t->start_us = t->loop->monotonic_us();
        return G_SOURCE_CONTINUE;
    }
    // Clearing the id matters: GLib drops the source after this return, and a later disarm would
    // otherwise try to remove an id that no longer exists. The state stays expired.
    t->source = 0;
    return G_SOURCE_REMOVE;
}

} // namespace

TimerLoop& glib_timer_loop()
{
    static GLibTimerLoop loop;
    return loop;
}

const char* ldx_util_timer_state_name(uint32_t state)
{
    switch (state) {
    case LDX_TIMER_NONE: return "none/uninitialised";
    case LDX_TIMER_READY: return "ready";
    case LDX_TIMER_RUNNING: return "running";
    case LDX_TIMER_EXPIRED: return "expired";
    case LDX_TIMER_DISABLED: return "disabled";
    default: return "<invalid>";
    }
}

ldx_util_timer* ldx_util_timer_new(const char* name, uint32_t initial_state, uint32_t interval_ms, bool repeat,
                                   ldx_timer_cb callback, gpointer user_data, TimerLoop& loop)
{
    g_return_val_if_fail(name != nullptr, nullptr);
    g_return_val_if_fail(initial_state != LDX_TIMER_NONE && initial_state <= LDX_TIMER_DISABLED, nullptr);
    g_return_val_if_fail(interval_ms >= kTimerMinIntervalMs, nullptr);
    auto* t = new ldx_util_timer;
    // The name is copied and freed by destroy, whereas user_data and the loop are only borrowed
    // and must live as long as the timer.
    t->name = g_strdup(name);
    t->interval_ms = interval_ms;
    t->repeat = repeat;
    t->callback = callback;
    t->user_data = user_data;
    t->loop = &loop;
    if (initial_state == LDX_TIMER_RUNNING)
        arm(t);
    else
        t->state = initial_state;
    return t;
}

void ldx_util_timer_start(ldx_util_timer* t)
{
    g_return_if_fail(t != nullptr);
    // Removing the pending source first keeps one source per timer. The full interval starts over,
    // and an expired or disabled timer runs again.
    disarm(t);
    arm(t);
}

bool ldx_util_timer_set_interval(ldx_util_timer* t, uint32_t interval_ms)
{
    g_return_val_if_fail(t != nullptr, false);
    if (interval_ms < kTimerMinIntervalMs) {
        g_warning("Timer '%s': interval of %u ms is below the minimum of %u ms", t->name, interval_ms,
                  kTimerMinIntervalMs);
        return false;
    }
    t->interval_ms = interval_ms;
    return true;
}

uint32_t ldx_util_timer_get_status(const ldx_util_timer* t, uint32_t* remaining_ms)
{
    if (remaining_ms) *remaining_ms = 0;
    if (!t) return LDX_TIMER_NO_TIMER;
    const uint32_t state = t->state;
    if (state == LDX_TIMER_RUNNING && remaining_ms) {
        // The 64-bit cast comes before the multiplication, since 32 bits would overflow beyond
        // about 4294967 ms. Started at 10000000 us with 2000 ms and read at 11500000 us, 500 ms
        // remain; an overdue timer reports 0.
        const int64_t left_us = t->start_us + int64_t(t->interval_ms) * 1000 - t->loop->monotonic_us();
        *remaining_ms = left_us > 0 ? static_cast<uint32_t>(left_us / 1000) : 0;
    }
    return state;
}

void ldx_util_timer_disable(ldx_util_timer* t)
{
    g_return_if_fail(t != nullptr);
    disarm(t);
    t->state = LDX_TIMER_DISABLED;
}

void ldx_util_timer_destroy(ldx_util_timer* t)
{
    if (!t) return;
    // The pending source carries this pointer as its data, so it must be gone before the memory is
    // freed.
    disarm(t);
    g_free(t->name);
    delete t;
}

// ---- texts ----------------------------------------------------------------------------------

std::string ldx_util_duration_str(int64_t seconds)
{
    if (seconds < 0) seconds = -seconds;
    const struct {
        int64_t size;
        const char* name;
    } units[] = {{86400, "day"}, {3600, "hour"}, {60, "min"}, {1, "sec"}};
    std::string out;
    bool started = false;
    for (const auto& u : units) {
        const int64_t v = seconds / u.size;
        seconds %= u.size;
        // Zero units are skipped only until the first non-zero one, and seconds are always
        // printed. So 93784 gives "01 day, 02 hours, 03 mins and 04 secs", 3600 gives "01 hour, 00
        // mins and 00 secs", and 0 gives "00 secs".
        if (!started && v == 0 && u.size != 1) continue;
        const char* sep = !started ? "" : (u.size == 1 ? " and " : ", ");
        char item[64];
        snprintf(item, sizeof item, "%s%02lld %s%s", sep, static_cast<long long>(v), u.name, v == 1 ? "" : "s");
        out += item;
        started = true;
    }
    return out;
}

namespace {

// Takes over the caller's reference and releases it. GLib returns null for a time it cannot
// represent, which is how out-of-range values become "<invalid>".
std::string format_date(GDateTime* dt)
{
    if (!dt) return "<invalid>";
    gchar* s = g_date_time_format(dt, "%F %T");
    g_date_time_unref(dt);
    std::string out = s ? s : "<invalid>";
    g_free(s);
    return out;
}

} // namespace

std::string ldx_util_date_str(std::optional<int64_t> unix_us)
{
    if (!unix_us) return "<invalid>";
    return format_date(g_date_time_new_from_unix_local(*unix_us / G_USEC_PER_SEC));
}

std::string ldx_util_date_str_utc(int64_t unix_s) { return format_date(g_date_time_new_from_unix_utc(unix_s)); }

} // namespace lumbrin
