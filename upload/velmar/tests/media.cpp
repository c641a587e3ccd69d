/*
 * Forwards quoting and shell runs to the shared upload test helpers, adding nothing itself.
 */
#include "upload/velmar/tests/media.h"
#include "upload/common/tests/testutil.h"

namespace velmar::test {

std::string quote(const std::string& s) { return upload::test::shell_quote(s); }

int sh(const std::string& cmd, std::string* out) { return upload::test::run(cmd, out); }

} // namespace velmar::test
