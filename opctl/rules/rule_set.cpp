// Running rules: an input, an action looked up by content, a signal.
#include "rule_set.h"

#include "debug_log.h"

#include <algorithm>

namespace {

// Turns an input, or an action looked up by content, into handler calls. Both run functions find
// one rule in the map and pass it to run_rule, which calls the action handler in list order and
// sends the resulting signals through raise_signal to the feedback look-up. Locked is held for the
// whole run, handlers included, so other threads wait until it ends. The mutex is recursive, so
// raising a signal, or a handler running another rule on the same thread, can lock again. Handlers
// must be set before anything is run.
class Locked {
public:
    explicit Locked(kestrove_rule_set* set) : lock_(&set->lock) { g_rec_mutex_lock(lock_); }
    ~Locked() { g_rec_mutex_unlock(lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    GRecMutex* lock_;
};

bool packs(guint32 id, guint32 qualifier)
{
    return id <= KESTROVE_PACKED_MAX && qualifier <= KESTROVE_PACKED_MAX;
}

void raise_signal(kestrove_rule_set* set, guint32 packed)
{
    const kestrove_signal signal{kestrove_packed_id(packed), kestrove_packed_qualifier(packed)};
    kestrove_do_feedback_by_signal(set, &signal);
}

// Runs the rule's actions in order; the first failure stops the list and raises the failure
// signals, and a list in which some action was done raises the success signals. The rule is a copy,
// so handlers that run further rules cannot pull it away underneath.
int run_rule(kestrove_rule_set* set, const kestrove_rule rule, const kestrove_trigger* trigger)
{
    bool done = false;
    for (guint32 action : rule.actions) {
        int result = set->action_handler(kestrove_packed_id(action),
                                         kestrove_packed_qualifier(action), trigger,
                                         set->action_data);
        // Failure ends the run at once: actions already done are not undone, and the success
        // signals stay silent even if an earlier action gave DONE.
        if (result == KESTROVE_RESULT_FAILED) {
            for (guint32 s : rule.failure_signals) raise_signal(set, s);
            return KESTROVE_RESULT_FAILED;
        }
        if (result == KESTROVE_RESULT_DONE) done = true;
    }
    // Also reached with an empty action list, so such a rule raises no signals at all.
    if (!done) return KESTROVE_RESULT_NOT_APPLICABLE;
    for (guint32 s : rule.success_signals) raise_signal(set, s);
    return KESTROVE_RESULT_DONE;
}

} // namespace

void kestrove_set_rules_action_handler(kestrove_rule_set* set,
                                       kestrove_action_handler_func handler, gpointer user_data)
{
    g_return_if_fail(set != nullptr);
    Locked locked(set);
    // Handler and data change under one lock, so a run on another thread cannot pair the new
    // handler with the old data. The set only keeps the pointer and does not free it.
    set->action_handler = handler;
    set->action_data = user_data;
}

void kestrove_set_rules_feedback_handler(kestrove_rule_set* set,
                                         kestrove_feedback_handler_func handler,
                                         gpointer user_data)
{
    g_return_if_fail(set != nullptr);
    Locked locked(set);
    set->feedback_handler = handler;
    set->feedback_data = user_data;
}

int kestrove_run_action_by_input(kestrove_rule_set* set, const kestrove_trigger* trigger)
{
    g_return_val_if_fail(set != nullptr, KESTROVE_RESULT_FAILED);
    g_return_val_if_fail(trigger != nullptr, KESTROVE_RESULT_FAILED);
    g_return_val_if_fail(set->action_handler != nullptr, KESTROVE_RESULT_FAILED);
    Locked locked(set);

    // The whole D-Bus range shares the rules stored under its first id. Only this local copy is
    // folded; the action handler still gets the trigger with its original input_id.
    guint32 input = trigger->input_id;
    if (input >= KESTROVE_INPUT_DBUS_FIRST && input <= KESTROVE_INPUT_DBUS_LAST)
        input = KESTROVE_INPUT_DBUS_FIRST;
    // An id or status too wide for a key would otherwise fold onto another input's rule.
    if (!packs(input, trigger->status)) return KESTROVE_RESULT_FAILED;
    auto it = set->rules.find(kestrove_pack(input, trigger->status));
    // An input without a rule gives the same result as a failed action, but raises no failure
    // signals.
    if (it == set->rules.end()) return KESTROVE_RESULT_FAILED;
    return run_rule(set, it->second, trigger);
}

// The trigger is not checked here and may be null; it reaches the action handler as given.
int kestrove_run_action(kestrove_rule_set* set, guint32 action_id, guint32 method,
                        const kestrove_trigger* trigger)
{
    g_return_val_if_fail(set != nullptr, KESTROVE_RESULT_FAILED);
    g_return_val_if_fail(set->action_handler != nullptr, KESTROVE_RESULT_FAILED);
    Locked locked(set);

    if (!packs(action_id, method)) return KESTROVE_RESULT_FAILED;
    const guint32 wanted = kestrove_pack(action_id, method);
    for (const auto& [key, rule] : set->rules) {  // ascending keys: the lowest key wins
        // The match selects the rule, then all its actions run, not just the wanted one. Returning
        // straight away also means the map is not iterated further after handlers have run.
        if (std::find(rule.actions.begin(), rule.actions.end(), wanted) != rule.actions.end())
            return run_rule(set, rule, trigger);
    }
    return KESTROVE_RESULT_FAILED;
}

void kestrove_do_feedback_by_signal(kestrove_rule_set* set, const kestrove_signal* signal)
{
    g_return_if_fail(set != nullptr);
    g_return_if_fail(signal != nullptr);
    g_return_if_fail(set->feedback_handler != nullptr);
    Locked locked(set);

    // Values too wide for a key count as not found, so they end in the same warning as an unknown
    // signal.
    auto it = packs(signal->id, signal->type)
                  ? set->rules.find(kestrove_pack(signal->id, signal->type))
                  : set->rules.end();
    if (it == set->rules.end()) {
        DEBUG_LOG_WARNING("No feedback is registered for input(ID=%x type=%x)", signal->id,
                          signal->type);
        return;
    }
    // Copied so that the loop does not depend on the stored rule while handlers run.
    const std::vector<guint32> feedbacks = it->second.feedbacks;
    for (guint32 f : feedbacks)
        set->feedback_handler(kestrove_packed_id(f), kestrove_packed_qualifier(f), signal,
                              set->feedback_data);
}
