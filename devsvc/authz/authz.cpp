/*
 * Asks the access library about one sender and action and maps its answer to a verdict.
 */
#include "devsvc/authz/authz.h"

#include "base/glib.h"
#include "platform/libzerrit/zerrit.h"

namespace bwc::devsvc {

Authorizer::Verdict PlatformAuthorizer::check(const char* sender, const char* action_id,
                                              std::string& message)
{
    GErrorSlot err;
    if (zerrit_check_auth(sender, action_id, err.out())) return Verdict::kAllowed;
    message = err.message();
    // Domain and code must both match, since error codes repeat across domains; other errors
    // become kFailed.
    if (err.get() && err.get()->domain == ZERRIT_ERROR &&
        err.get()->code == ZERRIT_ERROR_UNAUTHORIZED)
        return Verdict::kDenied;
    return Verdict::kFailed;
}

} // namespace bwc::devsvc
