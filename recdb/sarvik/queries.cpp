/*
 * Reads recordings and bookmarks as D-Bus dictionaries and writes bookmarks. Reads go from a
 * prepared statement through one dictionary per row to an array that holds a single empty
 * dictionary when there are no rows. Writes collect the supplied fields, check them and build one
 * INSERT or UPDATE. Updating a recording joins the two: it looks up the recording's bookmark and
 * then changes it or creates one.
 */
#include "recdb/sarvik/queries.h"

#include <glib.h>

#include <optional>
#include <vector>

namespace sarvik {

using bwc::Error;
using bwc::fail;
using bwc::failf;
using bwc::Result;
using bwc::Status;
using bwc::Variant;
using recdb::SqlValue;

namespace {

// The joined query in get_all_recordings_and_bookmarks repeats these thirteen columns in the same
// order and picks them by index, so change both together.
constexpr const char* kRecordingColumns =
    "id, recording_id_bwc, recording_id_scrubber, start_trigger, stop_trigger, starttime, stoptime, "
    "triggertime_on_local, triggertime_off_local, gps_start_longitude, gps_start_latitude, "
    "gps_stop_longitude, gps_stop_latitude";

// "id" must stay in the list: update_recording reads it back to decide between update and create.
constexpr const char* kBookmarkColumns =
    "id, record_id, description, category_id, category_name, tags, starttime, end_time";

GVariant* empty_dict() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// Takes over a floating `value` and returns a floating entry, which the builder it is added to
// then owns.
GVariant* entry(const char* name, GVariant* value)
{
    return g_variant_new_dict_entry(g_variant_new_string(name), g_variant_new_variant(value));
}

// Column `i` of the current row as a dictionary entry: INTEGER as "i", REAL as "d", TEXT as "s",
// NULL as the empty text; null for a blob, which is not sent.
GVariant* column_entry(const recdb::Statement& st, int i, const char* name)
{
    switch (st.column_type(i)) {
    case SQLITE_INTEGER:
        // Integers are sent as 32-bit "i", the type dict_id() asks for.
        return entry(name, g_variant_new_int32(static_cast<int32_t>(st.column_int64(i))));
    case SQLITE_FLOAT:
        return entry(name, g_variant_new_double(st.column_double(i)));
    case SQLITE_TEXT:
        return entry(name, g_variant_new_string(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), i))));
    case SQLITE_NULL:
        return entry(name, g_variant_new_string(""));
    default:
        return nullptr;
    }
}

// Covers columns `from` up to but not including `to`; a blob yields no entry and so its key is
// absent.
void add_columns(GVariantBuilder* d, const recdb::Statement& st, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (GVariant* e = column_entry(st, i, st.column_name(i))) g_variant_builder_add_value(d, e);
}

// One row as a dictionary.
GVariant* row_dict(const recdb::Statement& st)
{
    GVariantBuilder d;
    g_variant_builder_init(&d, G_VARIANT_TYPE("a{sv}"));
    add_columns(&d, st, 0, st.column_count());
    return g_variant_builder_end(&d);
}

// Steps through the whole result before returning. An error midway drops the rows read so far, so
// a caller never sees a partial list.
Result<std::vector<Variant>> rows(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> values)
{
    auto st = recdb::Statement::prepare(db, sql, values);
    if (!st) return fail(st.error());
    std::vector<Variant> out;
    for (;;) {
        auto r = st->step();
        if (!r) return fail(r.error());
        if (!*r) break;
        out.emplace_back(row_dict(*st));
    }
    return out;
}

// An empty list becomes one empty dictionary, so the array has at least one child. get_bookmark
// and update_recording rely on this when they take child 0, and a child count of 1 can therefore
// mean no rows.
Variant to_array(const std::vector<Variant>& list)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("aa{sv}"));
    for (const auto& v : list) g_variant_builder_add_value(&b, v.get());
    if (list.empty()) g_variant_builder_add_value(&b, empty_dict());
    return Variant(g_variant_builder_end(&b));
}

// The placeholder dictionary for an empty result has no "id" and gives nullopt, as does an "id" of
// another type.
std::optional<int32_t> dict_id(GVariant* dict)
{
    int32_t id = 0;
    if (g_variant_lookup(dict, "id", "i", &id)) return id;
    return std::nullopt;
}

} // namespace

Result<Variant> get_all(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> values)
{
    auto list = rows(db, sql, values);
    if (!list) return fail(list.error());
    return to_array(*list);
}

Result<Variant> get_all_recordings(sqlite3* db)
{
    return get_all(db, std::string("SELECT ") + kRecordingColumns + " FROM recording_groups_v2 ORDER BY id");
}

Result<Variant> get_all_recordings_and_bookmarks(sqlite3* db)
{
    // Every recording once: with the texts of its first bookmark (lowest id), or with empty texts
    // when it has none. "tag" is always the empty text; the bookmark's tags are not sent.
    auto st = recdb::Statement::prepare(
        db,
        "SELECT r.id, r.recording_id_bwc, r.recording_id_scrubber, r.start_trigger, r.stop_trigger, "
        "r.starttime, r.stoptime, r.triggertime_on_local, r.triggertime_off_local, r.gps_start_longitude, "
        "r.gps_start_latitude, r.gps_stop_longitude, r.gps_stop_latitude, b.id, b.description, "
        "b.category_id, b.category_name FROM recording_groups_v2 r LEFT JOIN bookmark b ON b.record_id = r.id "
        "ORDER BY r.id, b.id");
    if (!st) return fail(st.error());
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("aa{sv}"));
    bool any = false;
    std::optional<int64_t> last;
    for (;;) {
        auto r = st->step();
        if (!r) {
            // An unfinished builder still owns the dictionaries added to it and must be cleared
            // before leaving.
            g_variant_builder_clear(&out);
            return fail(r.error());
        }
        if (!*r) break;
        const int64_t id = st->column_int64(0);
        // The join gives one row per bookmark, sorted so that the lowest bookmark id comes first.
        // Recording 7 with bookmarks 3 and 5 gives two rows; the second finds `last` equal to 7
        // and is skipped. This needs the ORDER BY, as only the previous id is remembered.
        if (st->column_type(0) != SQLITE_INTEGER || (last && *last == id)) continue;
        last = id;
        GVariantBuilder d;
        g_variant_builder_init(&d, G_VARIANT_TYPE("a{sv}"));
        // The ranges are half-open: 0 to 12, then 14 to 16. Without a bookmark the second range is
        // all NULL and is sent as empty texts.
        add_columns(&d, *st, 0, 13);   // the recording
        add_columns(&d, *st, 14, 17);  // the bookmark's texts (b.id is left out)
        g_variant_builder_add_value(&d, entry("tag", g_variant_new_string("")));
        g_variant_builder_add_value(&out, g_variant_builder_end(&d));
        any = true;
    }
    if (!any) g_variant_builder_add_value(&out, empty_dict());
    return Variant(g_variant_builder_end(&out));
}

Result<Variant> get_all_bookmarks(sqlite3* db, int32_t recording_id)
{
    return get_all(db, std::string("SELECT ") + kBookmarkColumns + " FROM bookmark WHERE record_id = ? ORDER BY id",
                   {int64_t(recording_id)});
}

Result<Variant> get_bookmark(sqlite3* db, int32_t bookmark_id)
{
    if (bookmark_id < 1) return failf("Invalid bookmark id %d", bookmark_id);
    auto all = get_all(db, std::string("SELECT ") + kBookmarkColumns + " FROM bookmark WHERE id = ?",
                       {int64_t(bookmark_id)});
    if (!all) return fail(all.error());
    // An id that matches no bookmark returns the empty dictionary, not an error.
    return all->child(0);
}

// A key that is absent or not a string leaves its field unset, and null `params` leaves all unset.
// An empty string does set the field, which lets write_bookmark tell "clear this" from "leave
// alone".
BookmarkParams BookmarkParams::from(GVariant* params)
{
    BookmarkParams p;
    auto take = [params](const char* key, std::optional<std::string>& out) {
        const char* s = nullptr;
        // "&s" only borrows the text from the variant; the assignment copies it into the string.
        if (params && g_variant_lookup(params, key, "&s", &s)) out = s;
    };
    take("description", p.description);
    take("category_id", p.category_id);
    take("tags", p.tags);
    take("start_time", p.start_time);
    take("end_time", p.end_time);
    return p;
}

// `id` names the recording on create and the bookmark on update. All checks come before the
// statement runs, so a rejected field leaves the row untouched. The return value is the bookmark's
// id in both cases.
Result<int32_t> write_bookmark(Database& db, const Categories& categories, BookmarkWrite op, int32_t id,
                               const BookmarkParams& p)
{
    const bool create = op == BookmarkWrite::kCreate;
    if (create && !p.start_time)
        return fail("Bookmark is missing a timestamp", kDbErrorDomain, kBookmarkMissingTimestamp);

    // Column names come from this fixed list; every value is bound.
    std::vector<std::pair<const char*, std::string>> cols;
    if (p.description) {
        // A description of exactly kMaxDescription bytes is still accepted; the tags below follow
        // the same rule.
        if (p.description->size() > kMaxDescription)
            return fail(bwc::strprintf("Description is too long, it exceeds the allowed limit of %d characters",
                                       int(kMaxDescription)),
                        kDbErrorDomain, kBookmarkTooLong);
        cols.emplace_back("description", *p.description);
    }
    if (p.category_id) {
        // An empty id clears the category and its name together. Any other id must be known to
        // `categories`, whose name for it is stored beside it so that the two columns agree.
        if (p.category_id->empty()) {
            cols.emplace_back("category_id", "");
            cols.emplace_back("category_name", "");
        } else {
            auto name = categories.name_by_id(*p.category_id);
            if (!name) return fail(name.error());
            cols.emplace_back("category_id", *p.category_id);
            cols.emplace_back("category_name", *name);
        }
    }
    if (p.tags) {
        if (p.tags->size() > kMaxTags)
            return fail(bwc::strprintf("Tags are too long, they exceed the allowed limit of %d characters",
                                       int(kMaxTags)),
                        kDbErrorDomain, kBookmarkTooLong);
        cols.emplace_back("tags", *p.tags);
    }
    if (p.start_time) cols.emplace_back("starttime", *p.start_time);
    if (p.end_time) cols.emplace_back("end_time", *p.end_time);

    // The values are made from views into the strings of `cols`, so `cols` must not change from
    // here until the statement has run.
    std::vector<SqlValue> values;
    std::string sql;
    if (create) {
        std::string names = "record_id", marks = "?";
        values.emplace_back(int64_t(id));
        // Names, marks and values grow in step. A description and a start time give "(record_id,
        // description, starttime) VALUES (?, ?, ?)", with the recording id bound first.
        for (const auto& [c, v] : cols) {
            names += std::string(", ") + c;
            marks += ", ?";
            values.emplace_back(std::string_view(v));
        }
        sql = "INSERT INTO bookmark (" + names + ") VALUES (" + marks + ")";
    } else {
        // Without this, the statement would have an empty SET list and fail to parse.
        if (cols.empty()) return fail("SQL error: no column to update");
        std::string sets;
        for (const auto& [c, v] : cols) {
            sets += (sets.empty() ? "" : ", ") + std::string(c) + " = ?";
            values.emplace_back(std::string_view(v));
        }
        // Bound last, because its mark stands in the WHERE clause after those of the SET list.
        values.emplace_back(int64_t(id));
        sql = "UPDATE bookmark SET " + sets + " WHERE id = ?";
    }
    auto changed = recdb::execute(db.handle(), sql, values);
    if (!changed) return fail(changed.error());
    // An UPDATE that matches no row is not an SQL error, so an unknown bookmark id is caught by
    // the count.
    if (*changed == 0)
        return failf("No bookmark was %s ID '%d'", create ? "created for recording with" : "updated for", id);
    // Reached only after a row has changed, so rejected or failed writes are not counted.
    db.count_write();
    return create ? static_cast<int32_t>(sqlite3_last_insert_rowid(db.handle())) : id;
}

// Writes the given fields to the recording's single bookmark, creating it if there is none.
// `params` is a copy because its start time is replaced by the recording's own, whatever the
// caller sent. That also satisfies write_bookmark's demand for a start time on create.
Status update_recording(Database& db, const Categories& categories, int32_t id, BookmarkParams params)
{
    auto wrapped = [id](const std::string& why) {
        return fail(bwc::strprintf("Failed to update category/description for recording with ID %d: %s", id,
                                   why.c_str()));
    };
    auto bookmarks = get_all_bookmarks(db.handle(), id);
    if (!bookmarks) return fail(bookmarks.error());
    auto start = get_all(db.handle(), "SELECT starttime FROM recording_groups_v2 WHERE id = ?", {int64_t(id)});
    if (!start) return fail(start.error());
    // An unknown recording passes this test, since the placeholder counts as one child; it is
    // stopped by the lookup of "starttime" below.
    if (g_variant_n_children(start->get()) != 1) return wrapped("expected exactly one start time for a recording");
    const char* st = nullptr;
    if (!g_variant_lookup(start->child(0).get(), "starttime", "&s", &st)) return wrapped("no start time was found");
    params.start_time = st;

    // No bookmark and one bookmark both count as 1 here; the "id" lookup that follows separates
    // them.
    if (g_variant_n_children(bookmarks->get()) > 1) return wrapped("multiple bookmarks were found but is not supported");
    auto existing = dict_id(bookmarks->child(0).get());
    // The id changes meaning with the branch: the bookmark's for an update, the recording's for a
    // create.
    auto r = existing ? write_bookmark(db, categories, BookmarkWrite::kUpdate, *existing, params)
                      : write_bookmark(db, categories, BookmarkWrite::kCreate, id, params);
    if (!r) return fail(r.error());
    return {};
}

} // namespace sarvik
