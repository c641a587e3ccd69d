// The settings plug-in of the operation control daemon.
#include "kestrove_conf_items.h"

#include <gmodule.h>

extern "C" {
QSTO_DEFINE_PLUGIN("kestrove", kestrove_conf_items, KESTROVE_CONF_PATH)
}
