#include "recdb/sarvik/overlay.h"

#include <glib.h>

namespace sarvik {

namespace {
// Used while the build has no overlay text library: the texts go to the debug log only.
class LogOverlay final : public Overlay {
public:
    bwc::Status set_location(float latitude, float longitude) override
    {
        g_debug("overlay: %.4f,%.4f", double(latitude), double(longitude));
        return {};
    }
    bwc::Status no_location() override
    {
        g_debug("overlay: No location data");
        return {};
    }
    bwc::Status clear_location() override
    {
        g_debug("overlay: cleared");
        return {};
    }
};
} // namespace

std::unique_ptr<Overlay> make_overlay() { return std::make_unique<LogOverlay>(); }

} // namespace sarvik
