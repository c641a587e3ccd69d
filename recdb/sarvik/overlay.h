// The overlay the daemon writes the start position into.
#pragma once

#include "recdb/sarvik/recgroups.h"

#include <memory>

namespace sarvik {

// The overlay text library.
std::unique_ptr<Overlay> make_overlay();

} // namespace sarvik
