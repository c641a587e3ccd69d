/* Watches one Linux input device for chosen keys and switches on the default GLib main context.
 *
 * The caller hands in registrations (event type, code, the kinds of change wanted, a callback);
 * the library opens the device, reports initial states, and calls the callbacks from the main loop.
 * Everything, callbacks included, runs on the thread of the default main context.
 */
#ifndef TROVEL_H
#define TROVEL_H

#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

#define TROVEL_ERROR (trovel_error_quark())
GQuark trovel_error_quark(void);

/* Event types accepted in registrations. */
#define TROVEL_TYPE_KEY 1
#define TROVEL_TYPE_SWITCH 5

/* Kinds of change (a registration's flags are a set of them). */
#define TROVEL_KIND_INITIAL 1    /* the state when registering */
#define TROVEL_KIND_ACTIVATION 2 /* 0 -> not 0 */
#define TROVEL_KIND_CHANGE 4     /* a release, an auto-repeat, any other change */

typedef struct {
    int64_t tv_sec; /* monotonic clock */
    int64_t tv_usec;
    uint16_t type;
    uint16_t code;
    uint32_t kind;
    int32_t value; /* keys: 0 released, 1 pressed, 2 auto-repeat; switches: 0 or 1 */
} trovel_event;

typedef void (*trovel_callback)(const trovel_event* event, void* user_data);

/* A registration; the library keeps its own copy. */
typedef struct {
    uint16_t code;
    uint16_t type;
    uint32_t flags;
    trovel_callback callback; /* may be NULL */
    void* user_data;
} trovel_reg;

typedef struct trovel_ctx trovel_ctx;

/* Opens `path` and registers every trovel_reg of `regs` (may be empty). NULL with `error` set on
 * failure. */
trovel_ctx* trovel_init(const char* path, GList* regs, GError** error);

/* Adds a registration or replaces the one with the same type and code, then reports its initial
 * state. Fails with the stored device error once the device has failed. */
gboolean trovel_register(trovel_ctx* ctx, const trovel_reg* reg, GError** error);

/* Removes the registration of `type` and `code`; TRUE when one was removed. Safe inside a
 * callback. */
gboolean trovel_unregister(trovel_ctx* ctx, uint16_t type, uint16_t code);

/* Fills the current state of the key or switch named by event->type and event->code: value 1 when
 * down or set, else 0, and the time now on the monotonic clock. event->kind is left as it is. */
gboolean trovel_get_state(trovel_ctx* ctx, trovel_event* event, GError** error);

/* Releases the context (NULL is accepted). Safe inside a callback. */
void trovel_release(trovel_ctx* ctx);

G_END_DECLS

#endif
