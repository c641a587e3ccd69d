/*
 * Supplies the audit server to callers that know only AuditBackend.
 */
#include "recdb/sarvik/audit.h"

#include "recdb/sarvik/audit_server.h"

namespace sarvik {

std::unique_ptr<AuditBackend> make_audit_backend() { return std::make_unique<AuditServer>(); }

} // namespace sarvik
