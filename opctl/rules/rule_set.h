// The rule set's insides, shared by the loader and the runner.
#pragma once

#include "kestrove_rules.h"

#include <map>
#include <vector>

// Four lists of packed values, each in run order.
struct kestrove_rule {
    std::vector<guint32> feedbacks;        // feedback id with pattern (signal rules)
    std::vector<guint32> actions;          // action id with method (input rules)
    std::vector<guint32> success_signals;  // signal id with type
    std::vector<guint32> failure_signals;
};

struct kestrove_rule_set {
    // Key to rule. Input and signal rules share the table; a later rule with the same key replaces
    // the earlier one. Ordered, so that a look-up by content always picks the lowest key.
    std::map<guint32, kestrove_rule> rules;
    GRecMutex lock;
    kestrove_action_handler_func action_handler = nullptr;
    gpointer action_data = nullptr;
    kestrove_feedback_handler_func feedback_handler = nullptr;
    gpointer feedback_data = nullptr;

    kestrove_rule_set() { g_rec_mutex_init(&lock); }
    ~kestrove_rule_set() { g_rec_mutex_clear(&lock); }
    kestrove_rule_set(const kestrove_rule_set&) = delete;
    kestrove_rule_set& operator=(const kestrove_rule_set&) = delete;
};
