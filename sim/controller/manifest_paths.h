// The files an upload manifest names below its folder: each recording's clips ("Clips" → "Path")
// and its audit file ("AuditLog" → "Path"). Shared by the demo's road and the road tests.
#pragma once

#include <jansson.h>

#include <optional>
#include <set>
#include <string>

namespace bwc::simctl {

// The paths, or nullopt when `manifest` is not JSON.
inline std::optional<std::set<std::string>> manifest_paths(const std::string& manifest)
{
    json_error_t je;
    json_t* m = json_loads(manifest.c_str(), 0, &je);
    if (!m) return std::nullopt;
    std::set<std::string> out;
    json_t* recs = json_object_get(m, "Recordings");
    for (size_t i = 0; i < json_array_size(recs); ++i) {
        json_t* r = json_array_get(recs, i);
        json_t* clips = json_object_get(r, "Clips");
        for (size_t k = 0; k < json_array_size(clips); ++k)
            if (const char* p = json_string_value(json_object_get(json_array_get(clips, k), "Path"))) out.insert(p);
        if (const char* p = json_string_value(json_object_get(json_object_get(r, "AuditLog"), "Path"))) out.insert(p);
    }
    json_decref(m);
    return out;
}

} // namespace bwc::simctl
