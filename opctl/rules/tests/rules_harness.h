// Helpers of the rule-engine tests: loading a rules file with its log lines, a settings parser over
// a small key file, and handlers that record every call.
#pragma once

#include "debug_log.h"
#include "kestrove_conf_items.h"
#include "kestrove_rules.h"
#include "log_capture.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace rules_test {

struct RuleSetFree {
    void operator()(kestrove_rule_set* s) const { kestrove_destroy_rules(s); }
};
using RuleSetPtr = std::unique_ptr<kestrove_rule_set, RuleSetFree>;

struct ParserFree {
    void operator()(qsto_conf_parser* p) const { qsto_destroy_conf_parser(p); }
};
using ParserPtr = std::unique_ptr<qsto_conf_parser, ParserFree>;

inline std::string fixture(const std::string& name) { return std::string(KESTROVE_FIXTURES) + "/" + name; }

inline std::string hex(guint32 a, guint32 b)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%x/%x", a, b);
    return buf;
}

// The daemon's settings parser over a key file holding `kestrove_group_lines` in group "kestrove".
class Settings {
public:
    explicit Settings(const std::string& kestrove_group_lines)
    {
        std::ofstream(dir_ / "kestrove.cfg") << "[kestrove]\n" << kestrove_group_lines << "\n";
        parser_.reset(qsto_create_conf_parser(kestrove_conf_items, (dir_ / "kestrove.cfg").c_str()));
    }
    qsto_conf_parser* get() const { return parser_.get(); }

private:
    settings_test::TempDir dir_;
    ParserPtr parser_;
};

// The log lines of one call, with the "<function:line> " position taken out.
inline std::vector<std::string> log_lines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto open = line.find("]<");
        auto close = line.find("> ", open);
        if (open != std::string::npos && close != std::string::npos)
            line.erase(open + 1, close + 2 - (open + 1));
        lines.push_back(line);
    }
    return lines;
}

struct Loaded {
    RuleSetPtr set;
    std::string error;  // empty on success
    std::vector<std::string> logs;
};

inline Loaded load(const std::string& path, qsto_conf_parser* settings = nullptr)
{
    debug_set_mode(0);
    Loaded out;
    GError* error = nullptr;
    {
        settings_test::StdoutCapture capture;
        out.set.reset(kestrove_create_rules(path.c_str(), settings, &error));
        out.logs = log_lines(capture.text());
    }
    if (error) {
        EXPECT_EQ(error->domain, KESTROVE_RULES_ERROR);
        EXPECT_EQ(error->code, -1);
        out.error = error->message;
        g_error_free(error);
    }
    EXPECT_EQ(out.set == nullptr, !out.error.empty()) << path;
    return out;
}

// Handlers that record each call as "A<action>/<method>" or "F<feedback>/<pattern>@<signal>"
// ("@-" without a signal). Actions give DONE unless told otherwise.
class Recorder {
public:
    explicit Recorder(kestrove_rule_set* set)
    {
        kestrove_set_rules_action_handler(set, &Recorder::action, this);
        kestrove_set_rules_feedback_handler(set, &Recorder::feedback, this);
    }
    void give(guint32 action, guint32 method, int result) { results_[{action, method}] = result; }
    // Called inside the action handler before it returns, for handlers that run further rules.
    std::function<void(guint32 action, guint32 method)> during_action;

    std::string take()
    {
        std::string out;
        for (const auto& c : calls_) out += (out.empty() ? "" : " ") + c;
        calls_.clear();
        return out;
    }
    const std::vector<const kestrove_trigger*>& triggers() const { return triggers_; }

private:
    static int action(guint32 id, guint32 method, const kestrove_trigger* trigger, gpointer self)
    {
        auto* r = static_cast<Recorder*>(self);
        r->calls_.push_back("A" + hex(id, method));
        r->triggers_.push_back(trigger);
        if (r->during_action) r->during_action(id, method);
        auto it = r->results_.find({id, method});
        return it == r->results_.end() ? KESTROVE_RESULT_DONE : it->second;
    }
    static void feedback(guint32 id, guint32 pattern, const kestrove_signal* signal, gpointer self)
    {
        auto* r = static_cast<Recorder*>(self);
        r->calls_.push_back("F" + hex(id, pattern) + "@" + (signal ? hex(signal->id, signal->type) : "-"));
    }
    std::vector<std::string> calls_;
    std::vector<const kestrove_trigger*> triggers_;
    std::map<std::pair<guint32, guint32>, int> results_;
};

// Runs one probe, written "in <input> <status>", "act <action> <method>" or "sig <id> <type>" (hex),
// and returns "=<result> <calls>" (no result for a signal).
inline std::string probe(kestrove_rule_set* set, Recorder& rec, const std::string& what)
{
    char kind[8] = {};
    unsigned a = 0, b = 0;
    if (sscanf(what.c_str(), "%7s %x %x", kind, &a, &b) != 3) {
        ADD_FAILURE() << "bad probe " << what;
        return {};
    }
    std::string result;
    settings_test::StdoutCapture quiet;  // "no feedback" warnings of signals without a rule
    if (std::string(kind) == "in") {
        kestrove_trigger t{a, b, 0};
        result = "=" + std::to_string(kestrove_run_action_by_input(set, &t));
    } else if (std::string(kind) == "act") {
        result = "=" + std::to_string(kestrove_run_action(set, a, b, nullptr));
    } else {
        kestrove_signal s{a, b};
        kestrove_do_feedback_by_signal(set, &s);
    }
    std::string calls = rec.take();
    if (result.empty()) return calls;
    return calls.empty() ? result : result + " " + calls;
}

} // namespace rules_test
