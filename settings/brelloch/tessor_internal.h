// Seams of the bus interface for tests: the access check and the bus connection it serves on.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace tessor {

// May `sender` perform `action_id`? FALSE with `error` set otherwise; the zerrit code
// ZERRIT_ERROR_UNAUTHORIZED (2) means refused, any other error a failed check.
using AccessCheck = std::function<gboolean(const char* sender, const char* action_id, GError** error)>;

// Replaces the access check (an empty function restores the access library's).
void set_access_check(AccessCheck check);

} // namespace tessor
