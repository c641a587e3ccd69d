// The settings plug-in of the GNSS daemon.
#include "tolmund_conf_items.h"

#include <gmodule.h>

extern "C" {
QSTO_DEFINE_PLUGIN("tolmund", tolmund_conf_items, TOLMUND_CONF_PATH)
}
