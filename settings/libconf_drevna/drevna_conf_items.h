// Settings of the drevna feature: the item table of its settings plug-in, for any reader.
#pragma once

#include "quesko.h"

#define DREVNA_CONF_PATH "/etc/tessor/bwc-drevna.cfg"

extern "C" {
extern const qsto_conf_item drevna_conf_items[];
qsto_conf_parser* drevna_create_conf_parser(void);
}
