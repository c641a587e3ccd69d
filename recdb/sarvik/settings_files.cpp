/*
 * Loads two optional JSON files, where a missing file counts as success and a malformed one as an
 * error. Feature names are copied into the caller's set and the document is dropped. Categories
 * keep the parsed document instead, and each query fetches its array and walks it again, skipping
 * broken elements. Until a document is loaded, category queries return an error.
 */
#include "recdb/sarvik/settings_files.h"

#include <glib.h>

#include <cerrno>
#include <optional>
#include <sys/stat.h>

namespace sarvik {

using bwc::fail;
using bwc::failf;
using bwc::Result;
using bwc::Status;

namespace {
bool file_exists(const std::string& path)
{
    struct stat st {};
    // Any failure of stat counts as missing, including a directory that may not be searched.
    return ::stat(path.c_str(), &st) == 0;
}
} // namespace

Status populate_features(const std::string& path, FeatureSet& out)
{
    if (!file_exists(path)) {
        g_message("No feature file found, some features may be unavailable");
        return {};
    }
    json_error_t err;
    JsonPtr doc(json_load_file(path.c_str(), 0, &err));
    if (!doc) return failf("could not load feature file: %s (%d:%d)", err.text, err.line, err.column);
    // The returned pointer is borrowed from doc and must not be released. A top level that is not
    // an object also gives null here and is reported as a missing key.
    json_t* features = json_object_get(doc.get(), "features");
    if (!features) return fail("could not find 'features' key");
    if (!json_is_array(features)) return fail("'features' object is not an array");
    size_t idx = 0;
    json_t* item = nullptr;
    json_array_foreach(features, idx, item)
    {
        if (!json_is_string(item)) return failf("idx=%lu  invalid feature entry", static_cast<unsigned long>(idx));
        // The text is copied into the set, so it outlives the document. Duplicates collapse, and
        // the count logged below is the size of the whole set, including names it held before the
        // call.
        out.insert(json_string_value(item));
    }
    g_message("Parsed feature file '%s' and found %u feature(s)", path.c_str(), static_cast<unsigned>(out.size()));
    return {};
}

Status Categories::setup(const std::string& path)
{
    if (!file_exists(path)) {
        g_message("Category file '%s' is missing, skipping", path.c_str());
        return {};
    }
    json_error_t err;
    JsonPtr doc(json_load_file(path.c_str(), 0, &err));
    if (!doc)
        return failf("Failed to load the categories file '%s'. JSON error:  (0x%x), %s", path.c_str(),
                     static_cast<unsigned>(json_error_code(&err)), err.text);
    // The old document is replaced only after a successful parse, so a missing or broken file
    // leaves earlier categories in place.
    doc_ = std::move(doc);
    return {};
}

// The array is borrowed from doc_ and is valid only until the document is replaced or cleared.
Result<json_t*> Categories::array() const
{
    if (!doc_) return fail("No categories loaded from file");
    json_t* cats = json_object_get(doc_.get(), "categories");
    if (!cats) return fail("Could not find the 'categories' object");
    if (!json_is_array(cats)) return fail("The 'categories' object is not an array");
    return cats;
}

namespace {
// Walks the valid elements (objects with a string "category_id" and a string "category_name"),
// warning about the others, until `f` returns false.
template <class F>
void walk(json_t* cats, bool warn_name, F f)
{
    size_t i = 0;
    json_t* el = nullptr;
    json_array_foreach(cats, i, el)
    {
        if (!json_is_object(el)) {
            g_warning("Invalid category data");
            continue;
        }
        json_t* cid = json_object_get(el, "category_id");
        if (!json_is_string(cid)) {
            g_warning("'category_id' should be a string");
            continue;
        }
        json_t* name = json_object_get(el, "category_name");
        if (!json_is_string(name)) {
            // Listing warns about a missing name, while a lookup by id passes false and skips the
            // element silently.
            if (warn_name) g_warning("'category_name' should be a string");
            continue;
        }
        if (!f(json_string_value(cid), json_string_value(name))) return;
    }
}
} // namespace

Result<std::string> Categories::name_by_id(const std::string& id) const
{
    auto cats = array();
    if (!cats) return fail(cats.error());
    std::optional<std::string> found;
    walk(*cats, false, [&](const char* cid, const char* name) {
        if (id == cid) found = name;
        // Returning false ends the walk, so the first element wins when an id occurs twice. An
        // element without a string name is never offered, so its id is reported as not found.
        return !found;
    });
    if (found) return *found;
    return failf("No category name was found for category_id '%s'", id.c_str());
}

Result<bwc::Variant> Categories::get_all() const
{
    auto cats = array();
    if (!cats) return fail(cats.error());
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("aa{sv}"));
    size_t valid = 0;
    walk(*cats, true, [&](const char* cid, const char* name) {
        GVariantBuilder d;
        g_variant_builder_init(&d, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&d, "{sv}", "category_id", g_variant_new_string(cid));
        g_variant_builder_add(&d, "{sv}", "category_name", g_variant_new_string(name));
        // Ending the inner builder gives a floating value that the outer builder takes over, so
        // nothing has to be released here.
        g_variant_builder_add_value(&out, g_variant_builder_end(&d));
        ++valid;
        return true;
    });
    // Counting valid elements rather than array length makes a list of only broken entries give
    // the same reply as an empty list.
    if (valid == 0) g_variant_builder_add_value(&out, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    return bwc::Variant(g_variant_builder_end(&out));
}

} // namespace sarvik
