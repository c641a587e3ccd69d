// Seam for the audit server, which records companion-app media accesses posted through the audit
// mailbox. It is started after the other start-up steps and stopped before the database closes.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "recdb/sarvik/database.h"
#include "recdb/sarvik/settings_files.h"

#include <memory>

namespace sarvik {

struct AuditContext {
    Database& db;               // audit rows are written here and counted with count_write()
    const FeatureSet& features; // AUDIT_TRAIL_RECORDING decides whether rows are written
    bwc::Clock& clock;
    bwc::Timers& timers;
};

class AuditBackend {
public:
    virtual ~AuditBackend() = default;
    virtual bwc::Status init(const AuditContext& ctx) = 0;  // "in audit backend setup"
    virtual void stop() = 0;                                // accepts a backend never started
};

// The daemon's audit backend: the audit server on the mailbox "/tmp/sarvik_audit.shmem".
std::unique_ptr<AuditBackend> make_audit_backend();

} // namespace sarvik
