// The settings plug-in of the drevna feature.
#include "drevna_conf_items.h"

#include <gmodule.h>

extern "C" {
QSTO_DEFINE_PLUGIN("drevna", drevna_conf_items, DREVNA_CONF_PATH)
}
