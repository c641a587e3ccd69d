// Access check of the device services' protected methods, behind an interface so that unit tests
// can answer it themselves.
#pragma once

#include <string>

namespace bwc::devsvc {

class Authorizer {
public:
    enum class Verdict { kAllowed, kDenied, kFailed };
    virtual ~Authorizer() = default;
    // kDenied when the access library refuses `sender` the action; kFailed when the check itself
    // could not be made. `message` gets the library's text in both cases.
    virtual Verdict check(const char* sender, const char* action_id, std::string& message) = 0;
};

// The platform's access library.
class PlatformAuthorizer final : public Authorizer {
public:
    Verdict check(const char* sender, const char* action_id, std::string& message) override;
};

} // namespace bwc::devsvc
