// The two settings files read once at start: the feature list and the bookmark categories.
#pragma once

#include "base/error.h"
#include "base/glib.h"

#include <jansson.h>

#include <memory>
#include <set>
#include <string>

namespace sarvik {

inline constexpr const char* kFeaturesPath = "/etc/bwc/features.json";
inline constexpr const char* kCategoriesPath = "/etc/sarvik/categories.json";
inline constexpr const char* kAuditTrailFeature = "AUDIT_TRAIL_RECORDING";

using FeatureSet = std::set<std::string>;

// Reads the member "features" (an array of names) into `out`. A missing file is a message, not
// a failure. On a bad element the names before it stay in the set.
bwc::Status populate_features(const std::string& path, FeatureSet& out);

struct JsonDecref {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

class Categories {
public:
    // Loads the file; a missing one is logged and leaves no categories.
    bwc::Status setup(const std::string& path);
    void set_document(JsonPtr doc) { doc_ = std::move(doc); }
    void clear() { doc_.reset(); }

    bwc::Result<std::string> name_by_id(const std::string& id) const;
    // aa{sv} of {"category_id", "category_name"} per valid element; one empty dictionary when none.
    bwc::Result<bwc::Variant> get_all() const;

private:
    bwc::Result<json_t*> array() const;
    JsonPtr doc_;
};

} // namespace sarvik
