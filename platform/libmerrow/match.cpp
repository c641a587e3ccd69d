/*
 * Builds subscription expressions as a list of alternatives and tests events against them. Pairs
 * and name spaces go into the last alternative.
 */
#include "platform/libmerrow/match.h"

namespace merrow {

void Expression::add(const std::string& key, const std::string& value)
{
    alternatives_.back().pairs.emplace_back(key, value);
}

void Expression::next_alternative()
{
    // Repeated calls reuse an alternative that has no pairs yet.
    if (!alternatives_.back().pairs.empty()) alternatives_.emplace_back();
}

void Expression::set_name_space(const std::string& key, const std::string& name_space)
{
    alternatives_.back().name_spaces[key] = name_space;
}

std::vector<Alternative> Expression::alternatives() const
{
    std::vector<Alternative> out;
    for (const auto& a : alternatives_)
        if (!a.pairs.empty()) out.push_back(a);
    return out;
}

bool matches(const Alternative& alt, const EventFields& event)
{
    // Without this check an alternative without pairs would match every event.
    if (alt.pairs.empty()) return false;
    for (const auto& [key, value] : alt.pairs) {
        auto it = event.find(key);
        if (it == event.end() || it->second.value != value) return false;
        auto ns = alt.name_spaces.find(key);
        // Only keys with a name space set are compared, so other keys accept any.
        if (ns != alt.name_spaces.end() && it->second.name_space != ns->second) return false;
    }
    return true;
}

// The first matching alternative decides; an empty list matches nothing.
bool matches(const std::vector<Alternative>& alts, const EventFields& event)
{
    for (const auto& a : alts)
        if (matches(a, event)) return true;
    return false;
}

} // namespace merrow
