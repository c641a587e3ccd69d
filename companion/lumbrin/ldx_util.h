// Helpers of the companion-app daemon: session token files for the web server's authorisation
// module, the media access-level define file, JSON decoder errors as GErrors, the named timer both
// of the daemon's timeouts use, and the duration and date texts of its log lines.
#pragma once

#include <glib.h>
#include <jansson.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumbrin {

inline constexpr const char* kUtilDomain = "ldx_util";
GQuark ldx_util_quark();
inline constexpr int kUtilErrorCode = 6;

// ---- session tokens ------------------------------------------------------------------------

inline constexpr const char* kSessionTokenDir = "/run/tresk/";
inline constexpr int kSessionTokenLifetime = 3600;
inline constexpr int kSessionTokenAttempts = 5;
inline constexpr size_t kSessionTokenBytes = 7;
// The audit mailbox carries at most 63 bytes of user id; the token line splits at ':'.
inline constexpr size_t kMaxTokenUserLength = 63;

// What token generation asks of the system, so tests can force collisions or failures.
struct TokenOps {
    // Fills the buffer from a cryptographically secure source; false with errno set on failure.
    std::function<bool(std::span<uint8_t>)> random;
    // Wall-clock seconds since the epoch.
    std::function<int64_t()> now;
};
const TokenOps& system_token_ops();

// Creates one token file in `dir` for `user` and returns its full path in `path_out` (may be null).
// A null directory or user (default-constructed view) is refused with a critical warning.
bool ldx_util_generate_session_token(const char* dir, std::string_view user, std::string* path_out,
                                     GError** error, const TokenOps& ops = system_token_ops());
// Removes every file of `dir` whose name is exactly 14 hexadecimal digits (either case).
bool ldx_util_clear_session_tokens(const char* dir, GError** error);

// ---- media access levels -------------------------------------------------------------------

inline constexpr const char* kAccessLevelFile = "/run/apache2/ldx_access.def";
inline constexpr uint32_t kMaxAccessLevel = 2;
// "none/no access", "live view only", "live + recorded content", "invalid/undefined".
const char* ldx_util_access_level_name(uint32_t level);
// The define file's text for a level 0 to 2.
std::string ldx_util_access_level_defines(uint32_t level);
// Replaces `path` atomically with the defines of `level`; a level above 2 is refused (code 6).
bool ldx_util_write_access_level_file(uint32_t level, GError** error, const char* path = kAccessLevelFile);

// ---- JSON errors ---------------------------------------------------------------------------

// Sets `error` (domain, code) to "<text> (JSON error: L<line>:<col>  - <decoder text>)", or
// without a text "JSON error: ..."; without a position only "JSON error: <decoder text>".
// `fmt` may be null.
void ldx_util_json_error_to_gerror(GError** error, GQuark domain, int code, const json_error_t* jerr,
                                   const char* fmt, ...) G_GNUC_PRINTF(5, 6);

// ---- named timer ---------------------------------------------------------------------------

enum ldx_timer_state : uint32_t {
    LDX_TIMER_NONE = 0,
    LDX_TIMER_READY = 1,
    LDX_TIMER_RUNNING = 2,
    LDX_TIMER_EXPIRED = 3,
    LDX_TIMER_DISABLED = 4,
    LDX_TIMER_NO_TIMER = 5,  // what ldx_util_timer_get_status returns for a null timer
};
inline constexpr uint32_t kTimerMinIntervalMs = 500;
const char* ldx_util_timer_state_name(uint32_t state);

// The event loop the timer arms on: GLib's by default, a fake one in tests.
class TimerLoop {
public:
    virtual ~TimerLoop() = default;
    virtual guint add_ms(guint interval_ms, GSourceFunc fn, gpointer data) = 0;
    virtual guint add_seconds(guint interval_s, GSourceFunc fn, gpointer data) = 0;
    virtual void remove(guint id) = 0;
    virtual int64_t monotonic_us() = 0;
};
TimerLoop& glib_timer_loop();

struct ldx_util_timer;
// Runs when the timer fires; a false result removes the timer's source.
using ldx_timer_cb = gboolean (*)(ldx_util_timer* timer, const char* name, gpointer user_data);

struct ldx_util_timer {
    std::atomic<uint32_t> state{LDX_TIMER_NONE};
    guint source = 0;
    ldx_timer_cb callback = nullptr;
    std::atomic<int64_t> start_us{0};
    char* name = nullptr;
    std::atomic<uint32_t> interval_ms{0};
    bool repeat = false;
    gpointer user_data = nullptr;
    TimerLoop* loop = nullptr;
};

// Null (with a critical warning) for a null name, a state of 0 or above 4, or an interval below
// 500 ms. An initial state of 2 arms the timer at once.
ldx_util_timer* ldx_util_timer_new(const char* name, uint32_t initial_state, uint32_t interval_ms, bool repeat,
                                   ldx_timer_cb callback, gpointer user_data, TimerLoop& loop = glib_timer_loop());
// Disarms when armed, then arms again.
void ldx_util_timer_start(ldx_util_timer* timer);
// Refused below 500 ms; takes effect at the next arming.
bool ldx_util_timer_set_interval(ldx_util_timer* timer, uint32_t interval_ms);
// The state; `remaining_ms` (may be null) gets start + interval - now while running, else 0.
uint32_t ldx_util_timer_get_status(const ldx_util_timer* timer, uint32_t* remaining_ms);
void ldx_util_timer_disable(ldx_util_timer* timer);
void ldx_util_timer_destroy(ldx_util_timer* timer);

// ---- texts ---------------------------------------------------------------------------------

// "01 day, 02 hours, 00 mins and 05 secs": from the largest non-zero unit down to the seconds.
std::string ldx_util_duration_str(int64_t seconds);
// "%F %T" in local time; "<invalid>" for none or a time out of range.
std::string ldx_util_date_str(std::optional<int64_t> unix_us);
// The same in UTC, from seconds.
std::string ldx_util_date_str_utc(int64_t unix_s);

} // namespace lumbrin
