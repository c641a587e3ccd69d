/*
 * Fetches the GNSS service's properties over D-Bus and unwraps the reply.
 */
#include "recdb/sarvik/gnss_fix.h"

#include "base/dbus.h"

namespace sarvik {

bwc::Result<bwc::Variant> BusFixSource::get_all()
{
    auto r = bwc::dbus::call(conn_.get(), kGnssBusName, kGnssPath, "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", kGnssInterface), "(a{sv})", kGnssTimeoutMs);
    if (!r) return bwc::fail(r.error());
    // The reply is a one-element tuple around the dictionary.
    return r->child(0);
}

} // namespace sarvik
