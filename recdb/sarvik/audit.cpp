#include "recdb/sarvik/audit.h"

namespace sarvik {

namespace {
class NoAuditServer final : public AuditBackend {
public:
    bwc::Status init(const AuditContext&) override { return {}; }
    void stop() override {}
};
} // namespace

std::unique_ptr<AuditBackend> make_audit_backend() { return std::make_unique<NoAuditServer>(); }

} // namespace sarvik
