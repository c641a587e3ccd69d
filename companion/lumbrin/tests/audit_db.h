// Reads sarvik's live database from a system test: the first column of the first row of `sql`,
// or a text in angle brackets saying what went wrong.
#pragma once

#include "recdb/schema/recdb_schema.h"

#include <string>

namespace lumbrin::testing {

inline std::string query_live_db(const std::string& sql)
{
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2("file:/tmp/bwc.db?immutable=1", &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        return "<open>";
    recdb::DbPtr db(raw);
    auto v = recdb::query_text(db.get(), sql);
    if (!v) return "<" + v.error().message() + ">";
    return *v ? **v : "<none>";
}

} // namespace lumbrin::testing
