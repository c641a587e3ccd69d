// libFuzzer target for the audit server's handling of a mailbox entry. The input is one entry as a
// client posts it: the first byte is the age of the access in seconds (signed), then the user up
// to the first newline and the resource after it, each cut to the mailbox's field size. The
// database holds a few recording groups, some with unreadable times, so that recording ids both
// match and fail.
#include "recdb/sarvik/audit_server.h"
#include "recdb/sarvik/database.h"
#include "recdb/sarvik/dbutil.h"
#include "recdb/sarvik/tests/audit_groups.h"
#include "recdb/sarvik/settings_files.h"

#include <glib.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string root;
bwc::ManualClock* clock_;
sarvik::FeatureSet* features;
sarvik::Database* db;
sarvik::AuditServer* server;

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void teardown()
{
    delete server;
    delete db;
    std::filesystem::remove_all(root);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    char tmpl[] = "/tmp/audit-entry-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/live");
    clock_ = new bwc::ManualClock();
    features = new sarvik::FeatureSet{sarvik::kAuditTrailFeature};
    db = new sarvik::Database(sarvik::DbPaths{root + "/live/bwc.db", root + "/card/bwc_db/bwc.db"}, *clock_, *clock_);
    if (!db->open()) abort();
    if (!recdb::execute(db->handle(), sarvik::test::kAuditGroupsSql)) abort();
    // Every stored entry is a write; without waiting for the disk the target runs far faster.
    if (!recdb::execute(db->handle(), "PRAGMA synchronous = OFF")) abort();
    server = new sarvik::AuditServer(root + "/audit.shmem");
    if (!server->init({*db, *features, *clock_, *clock_})) abort();
    atexit(teardown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int age = static_cast<int8_t>(data[0]);
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nl = rest.find('\n');
    std::string user = rest.substr(0, nl);
    std::string resource = nl == std::string::npos ? "" : rest.substr(nl + 1);
    // The mailbox's fields: 64 and 256 bytes with their terminator, read up to the first NUL.
    user = user.substr(0, 63).c_str();
    resource = resource.substr(0, 255).c_str();
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->wall().time_since_epoch()).count());
    (void)server->handle_entry(user.c_str(), resource.c_str(), now - static_cast<uint64_t>(static_cast<int64_t>(age)));
    // Past the one-minute de-duplication, so that the next entry of a user is stored again.
    clock_->advance(std::chrono::minutes(2));
    return 0;
}
