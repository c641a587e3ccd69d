// The GNSS service's current fix, read with one GetAll call on the bus.
#pragma once

#include "recdb/sarvik/recgroups.h"

namespace sarvik {

inline constexpr const char* kGnssBusName = "com.norv.bwc.Tolmund";
inline constexpr const char* kGnssPath = "/com/norv/bwc/Tolmund";
inline constexpr const char* kGnssInterface = "com.norv.bwc.Tolmund";
inline constexpr int kGnssTimeoutMs = 1000;

// Sent to the service's well-known name, so the answer can only come from its owner.
class BusFixSource final : public FixSource {
public:
    explicit BusFixSource(GDBusConnection* conn) : conn_(bwc::ref_object(conn)) {}
    bwc::Result<bwc::Variant> get_all() override;

private:
    bwc::GObjectPtr<GDBusConnection> conn_;
};

} // namespace sarvik
