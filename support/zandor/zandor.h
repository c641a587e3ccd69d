/* Client and service binding of the buzzer interface com.norv.Zandor: the generated proxy and
 * skeleton types (dbus_buzzer_*) and the interface's error domain. */
#ifndef ZANDOR_H
#define ZANDOR_H

#include "zandor-generated.h"

G_BEGIN_DECLS

#define BUZZER_ERROR (buzzer_error_quark())

typedef enum {
    BUZZER_ERROR_SYSTEM = 10, /* com.norv.Zandor.System */
} BuzzerError;

/* The domain "buzzer-error-quark", registered as D-Bus errors on first use. */
GQuark buzzer_error_quark(void);

G_END_DECLS

#endif
