// The bus interface com.norv.bwc.Sarvik: eight methods, each behind the access check.
#pragma once

#include "base/dbus.h"
#include "base/error.h"
#include "recdb/sarvik/database.h"
#include "recdb/sarvik/settings_files.h"

#include <memory>
#include <string>

namespace sarvik {

inline constexpr const char* kBusName = "com.norv.bwc.Sarvik";
inline constexpr const char* kObjectPath = "/com/norv/bwc/Sarvik";
inline constexpr const char* kInterface = "com.norv.bwc.Sarvik";
inline constexpr const char* kDbusErrorDomain = "sarvik-dbus-error";

enum DbusErrorCode { kErrInternal = 0, kErrUnauthorized = 1, kErrDatabase = 2, kErrInvalidArgument = 3,
                     kErrMissingArgument = 4 };

// Registers the D-Bus error names of the daemon's error domain (idempotent).
void register_dbus_errors();

// May this caller perform this action? A refusal is an error whose code is 2; any other error
// means the check itself failed.
class AccessCheck {
public:
    static constexpr int kUnauthorized = 2;
    virtual ~AccessCheck() = default;
    virtual bwc::Status check(const char* sender, const std::string& action_id) = 0;
};

class Service {
public:
    Service(Database& db, const Categories& categories, AccessCheck& access);
    ~Service();

    // Exports the object and owns the bus name (no flags). Export failures are logged and leave
    // the daemon running without the object.
    void init(GDBusConnection* conn);
    void close();

private:
    void handle(const char* method, GDBusMethodInvocation* inv, GVariant* params);
    void dispatch(const std::string& method, GDBusMethodInvocation* inv, GVariant* params);

    Database& db_;
    const Categories& categories_;
    AccessCheck& access_;
    bwc::GObjectPtr<GDBusConnection> conn_;
    std::unique_ptr<bwc::dbus::ExportedObject> object_;
    guint owner_id_ = 0;
};

} // namespace sarvik
