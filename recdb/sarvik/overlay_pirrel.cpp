/*
 * Writes the position texts through the pirrel library and turns its success flag and GError into
 * a Status.
 */
#include "recdb/sarvik/overlay.h"

#include <pirrel.h>

namespace sarvik {

namespace {
// `err` is a reference and is read only in here, after the library call in the caller's argument
// list has filled it.
bwc::Status check(gboolean ok, bwc::GErrorSlot& err)
{
    if (ok) return {};
    return bwc::fail(err ? err.message() : "overlay write failed");
}

class PirrelOverlay final : public Overlay {
public:
    bwc::Status set_location(float latitude, float longitude) override
    {
        bwc::GErrorSlot err;
        return check(pirrel_gps_set_location(err.out(), latitude, longitude), err);
    }
    bwc::Status no_location() override
    {
        bwc::GErrorSlot err;
        return check(pirrel_gps_no_location(err.out()), err);
    }
    bwc::Status clear_location() override
    {
        bwc::GErrorSlot err;
        return check(pirrel_gps_clear_location(err.out()), err);
    }
};
} // namespace

std::unique_ptr<Overlay> make_overlay() { return std::make_unique<PirrelOverlay>(); }

} // namespace sarvik
