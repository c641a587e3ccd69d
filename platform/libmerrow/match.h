// Subscription expressions and their matching, kept apart from the bus so they can be tested alone.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace merrow {

// One key's value and name space in an event ("" = no name space).
struct Field {
    std::string value;
    std::string name_space;
};
using EventFields = std::map<std::string, Field>;

// Pairs that must all match; a name space set for a key must equal the event key's name space.
struct Alternative {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> name_spaces;
};

class Expression {
public:
    Expression() : alternatives_(1) {}
    void add(const std::string& key, const std::string& value);
    // Opens a further alternative; an alternative left without pairs is dropped.
    void next_alternative();
    // Applies to `key` in the current alternative, whether its pair was added before or after.
    void set_name_space(const std::string& key, const std::string& name_space);

    // The alternatives that have pairs. An expression without any matches nothing.
    std::vector<Alternative> alternatives() const;
    bool empty() const { return alternatives().empty(); }

private:
    std::vector<Alternative> alternatives_;
};

bool matches(const Alternative& alt, const EventFields& event);
bool matches(const std::vector<Alternative>& alts, const EventFields& event);

} // namespace merrow
