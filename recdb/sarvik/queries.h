// Reading recordings and bookmarks as D-Bus dictionaries, and writing bookmarks.
#pragma once

#include "base/error.h"
#include "base/glib.h"
#include "recdb/sarvik/database.h"
#include "recdb/sarvik/settings_files.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sarvik {

inline constexpr const char* kDbErrorDomain = "sarvik-db";
inline constexpr int kBookmarkMissingTimestamp = 1000;
inline constexpr int kBookmarkTooLong = 1001;
inline constexpr size_t kMaxDescription = 30000;
inline constexpr size_t kMaxTags = 1000;

// Every row of a query as a dictionary: INTEGER as "i", REAL as "d", TEXT as "s", NULL as the
// empty string; blobs are left out. No row gives one empty dictionary.
bwc::Result<bwc::Variant> get_all(sqlite3* db, std::string_view sql,
                                  std::initializer_list<recdb::SqlValue> values = {});

bwc::Result<bwc::Variant> get_all_recordings(sqlite3* db);
bwc::Result<bwc::Variant> get_all_recordings_and_bookmarks(sqlite3* db);
bwc::Result<bwc::Variant> get_all_bookmarks(sqlite3* db, int32_t recording_id);
bwc::Result<bwc::Variant> get_bookmark(sqlite3* db, int32_t bookmark_id);

// The string-typed keys a bookmark write takes from a caller's parameters; others are ignored.
struct BookmarkParams {
    std::optional<std::string> description, category_id, tags, start_time, end_time;
    static BookmarkParams from(GVariant* params);
};

enum class BookmarkWrite { kCreate, kUpdate };

// Creates a bookmark for recording `id` or updates bookmark `id`; returns the bookmark id.
// Validation failures carry the codes 1000 (no start time) and 1001 (text too long).
bwc::Result<int32_t> write_bookmark(Database& db, const Categories& categories, BookmarkWrite op,
                                    int32_t id, const BookmarkParams& params);

// The single bookmark of a recording, created or updated with the recording's start time.
bwc::Status update_recording(Database& db, const Categories& categories, int32_t id,
                             BookmarkParams params);

} // namespace sarvik
