// Loading a rules file into a rule set: built-in rules first, then the file's input and signal
// rules, then the rewrites asked for by the settings.
#include "rule_set.h"

#include "debug_log.h"
#include "vessik.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

// Builds a rule set in layers, the later ones overriding the earlier: rules fixed in code, the XML
// file's rules, then changes from the settings. kestrove_create_rules drives this and holds the
// set and the tree in smart pointers, so an early return frees both. Reading is driven by tables:
// RuleKind and ChildKind say which tags and attributes count and which list takes each child, and
// read_rules and read_children walk the tree by them. A file that cannot be loaded or lacks the
// root tag gives an error; a faulty rule or child is only logged and skipped.
G_DEFINE_QUARK(kestrove_rules, kestrove_rules_error)

namespace {

constexpr const char* kRootTag = "kestrove_rules";

struct TreeFree {
    void operator()(vessik_tree* t) const { vessik_free_tree(t); }
};
using TreePtr = std::unique_ptr<vessik_tree, TreeFree>;

struct ListFree {
    void operator()(const vessik_node** l) const { vessik_free_list(l); }
};
using NodeListPtr = std::unique_ptr<const vessik_node*[], ListFree>;

// Hexadecimal text as "%x" reads it (leading blanks, a sign, an optional "0x"; what follows the
// digits is ignored), refused when it does not fit the 16 bits of one half of a packed value.
bool parse_hex16(const char* text, guint32* out)
{
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good value.
    errno = 0;
    unsigned long long value = strtoull(text, &end, 16);
    // end == text means no digits were found, as in "zz". A text of "-1" wraps to the largest
    // unsigned value and so fails the range check. On failure *out is left untouched.
    if (end == text || errno == ERANGE || value > KESTROVE_PACKED_MAX) return false;
    *out = static_cast<guint32>(value);
    return true;
}

bool read_hex_attribute(const vessik_node* node, const char* name, guint32* out)
{
    const char* text = vessik_get_attribute_value(node, name);
    // A missing attribute and an unreadable one get different log lines, but both return false, so
    // callers need not tell them apart.
    if (!text) {
        DEBUG_LOG_WARNING("No attribute %s in node %s", name, vessik_node_name(node));
        return false;
    }
    if (!parse_hex16(text, out)) {
        DEBUG_LOG_WARNING("Attribute value(%s) of %s in node %s is not valid", text, name,
                          vessik_node_name(node));
        return false;
    }
    return true;
}

// An element with an "id" and one qualifier attribute, read into a packed value.
bool read_packed(const vessik_node* node, const char* qualifier_name, guint32* out)
{
    guint32 id = 0;
    guint32 qualifier = 0;
    // The id is read first and a failure skips the qualifier, so one element logs at most one
    // attribute warning even when both are faulty.
    if (!read_hex_attribute(node, "id", &id) || !read_hex_attribute(node, qualifier_name, &qualifier))
        return false;
    *out = kestrove_pack(id, qualifier);
    return true;
}

// Maps a child tag to its qualifier attribute and, through a pointer to member, to the list of the
// rule that takes its packed value.
struct ChildKind {
    const char* tag;
    const char* qualifier;
    std::vector<guint32> kestrove_rule::*list;
};

// Describes one kind of rule element. A new child tag needs only another entry in children;
// read_children has no tag names of its own.
struct RuleKind {
    const char* tag;
    const char* qualifier;
    const char* kind_name;  // for the log line of a faulty child
    std::vector<ChildKind> children;
};

// Tags are accepted per kind: a feedback inside an input_rule, or an action inside a signal_rule,
// is logged as unknown.
const RuleKind kInputRules{"input_rule", "status", "input",
                           {{"action", "method", &kestrove_rule::actions},
                            {"signal_suc", "type", &kestrove_rule::success_signals},
                            {"signal_fail", "type", &kestrove_rule::failure_signals}}};
const RuleKind kSignalRules{"signal_rule", "type", "signal",
                            {{"feedback", "pattern", &kestrove_rule::feedbacks}}};

// Each child goes to the front of its list, so every list runs in the reverse of the file's order.
void read_children(const vessik_node* node, const RuleKind& kind, guint32 key, kestrove_rule& rule)
{
    for (const vessik_node* child = vessik_node_first_child(node); child;
         child = vessik_node_next_sibling(child)) {
        const char* name = vessik_node_name(child);
        auto ck = std::find_if(kind.children.begin(), kind.children.end(),
                               [name](const ChildKind& c) { return g_strcmp0(c.tag, name) == 0; });
        if (ck == kind.children.end()) {
            DEBUG_LOG_WARNING("Unknown node %s in the config file", name);
            continue;
        }
        guint32 value = 0;
        // The attribute warning is already logged by now; this second line adds which rule the
        // child belongs to. The rule keeps its other children.
        if (!read_packed(child, ck->qualifier, &value)) {
            DEBUG_LOG_ERROR("Failed to parse node %s in %s(ID=%x %s=%x)", name, kind.kind_name,
                            kestrove_packed_id(key), kind.qualifier, kestrove_packed_qualifier(key));
            continue;
        }
        auto& list = rule.*(ck->list);
        // Actions written as A, B, C are stored, and so run, as C, B, A.
        list.insert(list.begin(), value);
    }
}

void read_rules(kestrove_rule_set* set, const vessik_tree* tree, const RuleKind& kind,
                const gchar* path)
{
    size_t count = 0;
    NodeListPtr nodes(vessik_list_tags(tree, kind.tag, &count));
    // A file without rules of this kind still loads; the built-in rules remain in force.
    if (count == 0) DEBUG_LOG_WARNING("No tag %s found in the config file: %s", kind.tag, path);
    for (size_t i = 0; i < count; ++i) {
        guint32 key = 0;
        // A rule without a valid key is dropped together with its children, before the table is
        // touched.
        if (!read_packed(nodes[i], kind.qualifier, &key)) continue;
        kestrove_rule& rule = set->rules[key];
        // Emptied first so that a repeated key replaces the earlier rule, built-in ones included,
        // instead of adding to its lists. The reference stays valid while the children are read,
        // since map elements do not move.
        rule = kestrove_rule{};
        read_children(nodes[i], kind, key, rule);
    }
}

void add_builtin_rules(kestrove_rule_set* set)
{
    const guint32 usb = kestrove_pack(KESTROVE_ACTION_USB, KESTROVE_METHOD_STATE);
    // Two inputs times two statuses give four keys, all with the same single USB action.
    for (guint32 input : {KESTROVE_INPUT_EXT_CAMERA, KESTROVE_INPUT_USB_CHARGER})
        for (guint32 status : {KESTROVE_STATUS_CONNECT, KESTROVE_STATUS_DISCONNECT})
            set->rules[kestrove_pack(input, status)].actions = {usb};

    // Stored under the first D-Bus id because kestrove_run_action_by_input folds the whole range
    // onto it.
    kestrove_rule& start = set->rules[kestrove_pack(KESTROVE_INPUT_DBUS_FIRST, KESTROVE_STATUS_CONNECT)];
    start.actions = {kestrove_pack(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING)};
    start.success_signals = {kestrove_pack(KESTROVE_SIGNAL_EVENT, KESTROVE_EVENT_DBUS_RECORDING_STARTED)};

    set->rules[kestrove_pack(KESTROVE_INPUT_DBUS_FIRST, KESTROVE_STATUS_DISCONNECT)].actions = {
        kestrove_pack(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_STOP_RECORDING)};
}

// The front indicator follows `front_led_mode` while recording; with `recording_activation_mode`
// "double", single presses that start recording move to double presses.
void apply_settings(kestrove_rule_set* set, qsto_conf_parser* settings)
{
    // Stays in force if the parser stores nothing.
    gint32 front = KESTROVE_LED_PATTERN_ON;
    qsto_parse_conf(settings, "front_led_mode", &front);
    // Uses find, not the index operator, so that no recording rule is created when the file has
    // none.
    auto recording = set->rules.find(kestrove_pack(KESTROVE_SIGNAL_LED, KESTROVE_LED_RECORDING));
    if (recording != set->rules.end()) {
        auto& feedbacks = recording->second.feedbacks;
        // Inserted at the front, so the indicator is handled before the feedbacks from the file.
        feedbacks.insert(feedbacks.begin(),
                         kestrove_pack(KESTROVE_LED_FRONT_INDICATOR, static_cast<guint32>(front)));
    }

    gchar* mode = nullptr;
    qsto_parse_conf(settings, "recording_activation_mode", &mode);
    // Must be worked out before the string is freed. The comparison ignores case, and a null mode
    // counts as not double.
    const bool double_press = mode && g_ascii_strcasecmp(mode, "double") == 0;
    g_free(mode);
    if (!double_press) return;

    const guint32 start = kestrove_pack(KESTROVE_ACTION_RECORDING, KESTROVE_METHOD_START_RECORDING);
    // Keys are collected first because moving rules inside the loop would change the map being
    // iterated.
    std::vector<guint32> moving;
    for (const auto& [key, rule] : set->rules)
        if (kestrove_packed_qualifier(key) == KESTROVE_STATUS_SINGLE_PRESS &&
            std::find(rule.actions.begin(), rule.actions.end(), start) != rule.actions.end())
            moving.push_back(key);
    for (guint32 key : moving) {
        // Moving the map node's rule keeps its signal lists as well as its actions. A double-press
        // rule already present for the same input is overwritten: if 1001/1001 starts recording,
        // it replaces whatever 1001/1003 held, and 1001/1001 then has no rule.
        auto node = set->rules.extract(key);
        set->rules.insert_or_assign(
            kestrove_pack(kestrove_packed_id(key), KESTROVE_STATUS_DOUBLE_PRESS),
            std::move(node.mapped()));
    }
}

} // namespace

// The caller owns the returned set and releases it with kestrove_destroy_rules. Null settings skip
// the last layer entirely, so no front indicator is added either. A null path returns null without
// filling in error.
kestrove_rule_set* kestrove_create_rules(const gchar* path, qsto_conf_parser* settings,
                                         GError** error)
{
    g_return_val_if_fail(path != nullptr, nullptr);
    auto set = std::make_unique<kestrove_rule_set>();
    // The built-in rules must go in before the file is read, or they would overwrite the file's
    // rules for the same keys.
    add_builtin_rules(set.get());

    TreePtr tree(vessik_load_file(path));
    if (!tree) {
        g_set_error(error, KESTROVE_RULES_ERROR, -1, "failed to load config file: %s", path);
        return nullptr;
    }
    if (!vessik_find_tag(tree.get(), kRootTag)) {
        g_set_error(error, KESTROVE_RULES_ERROR, -1, "no tag %s in the config file: %s", kRootTag,
                    path);
        return nullptr;
    }
    read_rules(set.get(), tree.get(), kInputRules, path);
    read_rules(set.get(), tree.get(), kSignalRules, path);
    // Has to come last, since it edits rules that the file may have supplied.
    if (settings) apply_settings(set.get(), settings);
    return set.release();
}

// Deleting null does nothing. Otherwise no run may still be in progress, because the destructor
// clears the mutex that a run holds.
void kestrove_destroy_rules(kestrove_rule_set* set) { delete set; }
