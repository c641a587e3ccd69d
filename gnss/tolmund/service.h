// The service com.norv.bwc.Tolmund: the last accepted fix as six read-only properties at
// "/com/norv/bwc/Tolmund". Process-wide, as the name is: the fix store owns the name while GNSS
// recording runs, the daemon itself otherwise. Main loop only.
#pragma once

#include <glib.h>

#include <cstdint>

namespace tolmund::service {

inline constexpr const char* kBusName = "com.norv.bwc.Tolmund";
inline constexpr const char* kObjectPath = "/com/norv/bwc/Tolmund";
inline constexpr const char* kInterface = "com.norv.bwc.Tolmund";

// Claims the name on the system bus (no flags); the object is exported once the bus is acquired.
// Returns the owner id.
guint own_name();
// Drops the object and gives the name up.
void release_name(guint owner_id);
// The process-wide `enabled` value; set on the object too when it exists.
void set_enabled(bool enabled);
// `recording` true, then the position, eph and time; one PropertiesChanged with what changed.
void publish_fix(int64_t time, double latitude, double longitude, double eph);
// Whether the object is exported now.
bool exported();

} // namespace tolmund::service
