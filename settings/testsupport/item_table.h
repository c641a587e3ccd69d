// Helpers for tests of item tables: row lookup, a values table, check and parse of one row.
#pragma once

#include "quesko.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace settings_test {

inline const qsto_conf_item* find_row(const qsto_conf_item* table, const std::string& key)
{
    for (const qsto_conf_item* r = table; r->key; ++r)
        if (key == r->key) return r;
    return nullptr;
}

// The defaults of every row, with `overrides` laid over them (as the library's checks see them).
class Values {
public:
    Values(const qsto_conf_item* table, const std::map<std::string, std::string>& overrides = {})
        : t_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free))
    {
        for (const qsto_conf_item* r = table; r->key; ++r)
            g_hash_table_replace(t_, g_strdup(r->key), g_strdup(r->default_value));
        for (const auto& [k, v] : overrides) g_hash_table_replace(t_, g_strdup(k.c_str()), g_strdup(v.c_str()));
    }
    ~Values() { g_hash_table_destroy(t_); }
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
    GHashTable* get() const { return t_; }

private:
    GHashTable* t_;
};

struct CheckCase {
    const char* key;
    const char* value;  // null: a missing value
    bool accepted;
};

inline void expect_checks(const qsto_conf_item* table, const std::vector<CheckCase>& cases,
                          const std::map<std::string, std::string>& overrides = {})
{
    Values values(table, overrides);
    for (const auto& c : cases) {
        const qsto_conf_item* r = find_row(table, c.key);
        ASSERT_NE(r, nullptr) << c.key;
        EXPECT_EQ(bool(r->check(c.value, values.get())), c.accepted)
            << c.key << "=" << (c.value ? c.value : "(null)");
    }
}

// Every row's default passes its own check against the defaults of the others.
inline void expect_defaults_valid(const qsto_conf_item* table)
{
    Values values(table);
    for (const qsto_conf_item* r = table; r->key; ++r) {
        EXPECT_EQ(r->listed, 1) << r->key;
        EXPECT_TRUE(r->check(r->default_value, values.get())) << r->key << "=" << r->default_value;
    }
}

// The table's keys in order.
inline std::vector<std::string> keys_of(const qsto_conf_item* table)
{
    std::vector<std::string> out;
    for (const qsto_conf_item* r = table; r->key; ++r) out.emplace_back(r->key);
    return out;
}

} // namespace settings_test
