/*
 * Serves recordings, bookmarks and categories over D-Bus. Each call runs from the exported
 * object's handler through the access check to a dispatcher that compares method names, runs the
 * query or write and builds the reply. Each path answers its invocation exactly once, which
 * matters because replying hands the invocation over to GLib. Failures are mapped to the error
 * codes registered in the constructor.
 */
#include "recdb/sarvik/service.h"

#include "recdb/sarvik/introspection.h"
#include "recdb/sarvik/queries.h"

#include <glib.h>

#include <cctype>

namespace sarvik {

using bwc::Error;
using bwc::Result;
using bwc::Variant;

namespace {

// Each name here gets a handler, and dispatch must know it too: a name without its own branch
// there ends up in the last one and is treated as UpdateBookmark.
constexpr const char* kMethods[] = {"GetRecordings",     "RetrieveRecordings", "UpdateRecording",
                                    "CreateBookmark",    "UpdateBookmark",     "RetrieveBookmarks",
                                    "RetrieveBookmark",  "GetCategories"};

GQuark dbus_error_quark() { return g_quark_from_static_string(kDbusErrorDomain); }

void return_error(GDBusMethodInvocation* inv, int code, const std::string& message)
{
    // The literal variant is used because messages can contain caller text, where a percent sign
    // would otherwise be read as a format.
    g_dbus_method_invocation_return_error_literal(inv, dbus_error_quark(), code,
                                                  message.empty() ? "Unknown error" : message.c_str());
}

// The whole id is lowercased, interface included: GetRecordings becomes
// com.norv.bwc.sarvik.getrecordings. The access rules must use that spelling.
std::string action_id(const std::string& method)
{
    std::string id = std::string(kInterface) + "." + method;
    // The cast to unsigned char is required, since tolower is undefined for negative values other
    // than EOF.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

bool takes_params(const std::string& method)
{
    return method != "GetRecordings" && method != "RetrieveRecordings" && method != "GetCategories";
}

} // namespace

void register_dbus_errors()
{
    bwc::dbus::register_error_domain(kDbusErrorDomain,
                                     {{kErrInternal, "com.norv.bwc.Status.Error.Internal"},
                                      {kErrUnauthorized, "com.norv.bwc.Status.Error.Unauthorized"},
                                      {kErrDatabase, "com.norv.bwc.Status.Error.Database"},
                                      {kErrInvalidArgument, "com.norv.bwc.Status.Error.InvalidArgument"},
                                      {kErrMissingArgument, "com.norv.bwc.Status.Error.MissingArgument"}});
}

Service::Service(Database& db, const Categories& categories, AccessCheck& access)
    : db_(db), categories_(categories), access_(access)
{
    // Registration comes before any call can be served, so the first error already carries its
    // D-Bus name.
    register_dbus_errors();
}

// The method handlers capture this object, so the exported object is dropped before the members go
// away.
Service::~Service() { close(); }

void Service::init(GDBusConnection* conn)
{
    conn_ = bwc::ref_object(conn);
    g_debug("Acquired the bus %s", "system");
    auto obj = bwc::dbus::ExportedObject::create(conn, kObjectPath, kIntrospectionXml, kInterface);
    if (!obj) {
        g_critical("Skeleton export failure: %s", obj.error().message().c_str());
    } else {
        object_ = std::move(*obj);
        // Capturing the bare pointer m is fine because it points to a string literal, which lives
        // as long as the program.
        for (const char* m : kMethods)
            object_->on_method(m, [this, m](GDBusMethodInvocation* inv, GVariant* params) { handle(m, inv, params); });
    }
    // The name is requested after the export, so a client that waits for the name finds the object
    // in place. Losing the name is only logged; the object stays exported.
    owner_id_ = g_bus_own_name_on_connection(
        conn, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar* name, gpointer) { g_debug("Acquired the name %s", name); },
        [](GDBusConnection*, const gchar* name, gpointer) { g_debug("Lost the name %s", name); }, nullptr,
        nullptr);
}

void Service::close()
{
    // An owner id of 0 means that no name is owned. Resetting it makes a second close harmless,
    // for example an explicit one followed by the destructor.
    if (owner_id_) g_bus_unown_name(owner_id_);
    owner_id_ = 0;
    object_.reset();
    conn_.reset();
}

void Service::handle(const char* method, GDBusMethodInvocation* inv, GVariant* params)
{
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    const std::string action = action_id(method);
    // Nothing is read from the parameters or the database until the check passes. A refusal gets a
    // fixed text and is logged with its sender, while a check that itself failed passes its own
    // message on as an internal error.
    if (auto ok = access_.check(sender, action); !ok) {
        if (ok.error().code() == AccessCheck::kUnauthorized) {
            g_warning("Unauthorized access of '%s' by '%s'", action.c_str(), sender ? sender : "");
            return_error(inv, kErrUnauthorized, "Unauthorized Access");
        } else {
            return_error(inv, kErrInternal, ok.error().message());
        }
        return;
    }
    dispatch(method, inv, params);
}

void Service::dispatch(const std::string& method, GDBusMethodInvocation* inv, GVariant* params)
{
    sqlite3* db = db_.handle();
    // This applies to GetCategories as well, although it reads no table; only its error code
    // differs.
    if (!db) {
        return_error(inv, method == "GetCategories" ? kErrInternal : kErrDatabase, "SQL error: the database is not open");
        return;
    }
    // The "@" places the finished array in the reply tuple as it is. The error code is a parameter
    // because a category failure is internal and not a database error.
    auto reply_array = [inv](const Result<Variant>& r, int code) {
        if (!r) return return_error(inv, code, r.error().message());
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@aa{sv})", r->get()));
    };
    // These three methods take no arguments, so they must return before the first parameter is
    // read below.
    if (method == "GetRecordings") return reply_array(get_all_recordings_and_bookmarks(db), kErrDatabase);
    if (method == "RetrieveRecordings") return reply_array(get_all_recordings(db), kErrDatabase);
    if (method == "GetCategories") return reply_array(categories_.get_all(), kErrInternal);

    GVariant* dict = g_variant_get_child_value(params, 0);
    Variant holder(dict);
    int32_t id = 0;
    // The lookup demands a 32-bit integer, so an id sent as a string or a 64-bit number is
    // reported as missing too.
    if (!takes_params(method) || !g_variant_lookup(dict, "id", "i", &id))
        return return_error(inv, kErrMissingArgument, "The 'id' field is missing");

    if (method == "RetrieveBookmarks") return reply_array(get_all_bookmarks(db, id), kErrDatabase);
    if (method == "RetrieveBookmark") {
        auto r = get_bookmark(db, id);
        if (!r) return return_error(inv, kErrDatabase, r.error().message());
        return g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{sv})", r->get()));
    }
    if (method == "UpdateRecording") {
        auto r = update_recording(db_, categories_, id, BookmarkParams::from(dict));
        if (!r) return return_error(inv, kErrDatabase, r.error().message());
        // A null value sends an empty reply, which tells the caller only that the update
        // succeeded.
        return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    // Only the two bookmark writes are left at this point. For a create the id names the
    // recording, for an update the bookmark.
    const bool create = method == "CreateBookmark";
    auto r = write_bookmark(db_, categories_, create ? BookmarkWrite::kCreate : BookmarkWrite::kUpdate, id,
                            BookmarkParams::from(dict));
    if (!r) {
        // The two validation codes are the caller's mistake and become InvalidArgument; anything
        // else from the write is reported as internal.
        const bool invalid = r.error().is(kDbErrorDomain, kBookmarkMissingTimestamp) ||
                             r.error().is(kDbErrorDomain, kBookmarkTooLong);
        return return_error(inv, invalid ? kErrInvalidArgument : kErrInternal, r.error().message());
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", create ? "created_bookmark_id" : "updated_bookmark_id", g_variant_new_int32(*r));
    // g_variant_new consumes the builder for "a{sv}", so it needs no end or clear call.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &b));
}

} // namespace sarvik
