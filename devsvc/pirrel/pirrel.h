/* One line of dynamic text, the camera position, in the platform's status cache, from where the
 * video overlay shows it on the recorded picture. Every function returns FALSE with `error` set
 * (domain "lib-pirrel", code -1) when the cache refuses the write. */
#ifndef PIRREL_H
#define PIRREL_H

#include <glib.h>

G_BEGIN_DECLS

#define PIRREL_ERROR (pirrel_error_quark())
GQuark pirrel_error_quark(void);

/* Makes sure the overlay's cache entry exists and holds a blank text. */
gboolean pirrel_init(GError** error);

/* Shows "<latitude>,<longitude>" with four decimals each. */
gboolean pirrel_gps_set_location(GError** error, float latitude, float longitude);

/* Shows "No location data". */
gboolean pirrel_gps_no_location(GError** error);

/* Shows a blank text. */
gboolean pirrel_gps_clear_location(GError** error);

G_END_DECLS

#endif
