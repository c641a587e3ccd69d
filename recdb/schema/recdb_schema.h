// The recording database file: schema "1.2", its creation and upgrade, version texts, and small
// SQLite helpers that bind every value. Shared by the writer (sarvik) and the read-only readers
// (manifest builder, audit extraction).
#pragma once

#include "base/error.h"

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace recdb {

// The schema version this code writes and the writer accepts.
inline constexpr const char* kSchemaVersion = "1.2";

// ---------------------------------------------------------------------------------------------
// Version texts: major "." minor, each 1 to 5 decimal digits.

struct Version {
    int major = 0;
    int minor = 0;
};

bwc::Result<Version> parse_version(std::string_view text);
// Negative, zero or positive as `a` is lower than, equal to or higher than `b`.
bwc::Result<int> compare_versions(std::string_view a, std::string_view b);

// How a read-only reader of audit data treats a file of a given version: below 1.2 the file has
// no audit data, from 1.2 up to (not including) 1.99 it is read, 1.99 and above are incompatible.
enum class AuditCompat { kNoAuditData, kSupported, kIncompatible };
bwc::Result<AuditCompat> audit_compat(std::string_view version);

// ---------------------------------------------------------------------------------------------
// SQLite handles and statements.

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;

// A value bound to a statement parameter. Every value that reaches a statement goes through a
// bind; no value is ever pasted into SQL text.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

class Statement {
public:
    // Prepares `sql` and binds `values` to its parameters in order. Errors read "SQL error: %s".
    static bwc::Result<Statement> prepare(sqlite3* db, std::string_view sql,
                                          std::initializer_list<SqlValue> values = {});
    static bwc::Result<Statement> prepare(sqlite3* db, std::string_view sql,
                                          const std::vector<SqlValue>& values);
    // SQLITE_ROW, SQLITE_DONE, or an error "SQL error: %s".
    bwc::Result<bool> step();  // true: a row is ready; false: done
    sqlite3_stmt* get() const { return stmt_.get(); }

    int column_count() const { return sqlite3_column_count(stmt_.get()); }
    int column_type(int i) const { return sqlite3_column_type(stmt_.get(), i); }
    const char* column_name(int i) const { return sqlite3_column_name(stmt_.get(), i); }
    std::optional<std::string> column_text(int i) const;
    int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_.get(), i); }
    double column_double(int i) const { return sqlite3_column_double(stmt_.get(), i); }

private:
    struct Finalize {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
    sqlite3* db_ = nullptr;
};

// "SQL error: <the connection's error text>".
bwc::Error sql_error(sqlite3* db);

// Runs a statement to completion; returns the number of rows it changed.
bwc::Result<int> execute(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> values = {});
bwc::Result<int> execute(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& values);

// First column of the first row as text; none when there is no row or the value is NULL.
bwc::Result<std::optional<std::string>> query_text(sqlite3* db, std::string_view sql,
                                                   std::initializer_list<SqlValue> values = {});

// ---------------------------------------------------------------------------------------------
// Schema.

// Hooks for the messages the upgrade logs; the writer passes its logger.
struct SchemaLog {
    void (*info)(const char* text) = nullptr;
};

// Creates the tables, index and fixed rows if absent and upgrades older layouts to "1.2".
// Foreign keys are switched on first (a connection setting); every later step runs in one
// transaction, so a failed upgrade leaves the file as it was.
bwc::Status prepare_schema(sqlite3* db, const SchemaLog& log = {});

// The text of `version` in row 1.
bwc::Result<std::string> read_version(sqlite3* db);

// Opens a database file read-only for a reader (no creation, no symbolic link followed).
bwc::Result<DbPtr> open_reader(const std::string& path);

} // namespace recdb
