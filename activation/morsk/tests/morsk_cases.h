// What the morsk system tests share: the installed tool run against the simulated systemd.
#pragma once

#include "sim/platform/control/testing.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace morsk_test {

namespace h = bwc::harness;

inline constexpr const char* kMorsk = "/usr/bin/morsk";
inline constexpr const char* kUnitKey = "systemd.unit.var-spool-storage-SD_DISK.mount";

// The number of ActiveState reads of the SD card's mount unit (0 before the first).
inline unsigned reads(const bwc::sim::Control& control)
{
    auto v = control.value(std::string(kUnitKey) + ".Reads");
    return v && v->is_of_type("u") ? g_variant_get_uint32(v->get()) : 0;
}

inline bwc::Status set_state(const bwc::sim::Control& control, const char* state)
{
    return control.set_value(std::string(kUnitKey) + ".ActiveState", g_variant_new_string(state));
}

} // namespace morsk_test
