/*
 * Decides whether a D-Bus sender may perform an action. zerrit_check_authorization() gets the
 * sender's uid from the bus, resolve() turns it into account and group names, and granted() looks
 * for them in the policy files, which are read again at every check. zerrit_check_auth() does the
 * same over a shared system-bus connection that zerrit_init() opens and zerrit_release() drops.
 * One mutex guards that connection and the policy directory. It is held to take a copy or a
 * reference, not while the policy is evaluated.
 */
#include "platform/libzerrit/zerrit.h"

#include "base/dbus.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kBusTimeoutMs = 5000;
constexpr const char* kAllActions = "*";

// Not recursive: a function holding it must not call another that locks it.
std::mutex g_mutex;
std::string g_policy_dir = "/etc/zerrit";
GDBusConnection* g_bus = nullptr;

struct Caller {
    uint32_t uid = 0;
    std::string user;                // "" when the uid has no account
    std::vector<std::string> groups; // primary and supplementary group names
};

// Looks up the names behind a uid. Without an account only the uid is filled in, so such a caller
// can match just a decimal uid under "users".
Caller resolve(uint32_t uid)
{
    Caller c;
    c.uid = uid;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when the system states no size, and 16384 bytes are used instead.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return c;
    c.user = pw.pw_name;
    int n = 32;
    std::vector<gid_t> gids(n);
    // With too little room the call returns -1 and stores the needed number in n. For 40 groups
    // the first try fails with n = 40 and the second one fits. If that fails too, the caller
    // counts as having no groups.
    if (getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &n) < 0) {
        gids.resize(n);
        if (getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &n) < 0) n = 0;
    }
    gids.resize(n);
    std::vector<char> gbuf(65536);
    for (gid_t g : gids) {
        group gr{};
        group* gfound = nullptr;
        // A gid without a readable group entry is skipped, since policies name groups and not
        // gids.
        if (getgrgid_r(g, &gr, gbuf.data(), gbuf.size(), &gfound) == 0 && gfound)
            c.groups.emplace_back(gr.gr_name);
    }
    return c;
}

// Reads a ';' list, trims each item and drops empty ones: "nobody; www ;" gives "nobody" and
// "www". A missing key gives an empty list, which matches nobody.
std::vector<std::string> list(GKeyFile* kf, const char* group, const char* key)
{
    std::vector<std::string> out;
    gchar** items = g_key_file_get_string_list(kf, group, key, nullptr, nullptr);
    for (gchar** i = items; i && *i; ++i) {
        g_strstrip(*i);
        if (**i) out.emplace_back(*i);
    }
    g_strfreev(items);
    return out;
}

bool user_listed(const Caller& c, const std::vector<std::string>& users)
{
    // The uid is compared as text, so "1000" matches uid 1000 but "01000" does not.
    std::string uid = std::to_string(c.uid);
    return std::any_of(users.begin(), users.end(), [&](const std::string& u) {
        return u == uid || (!c.user.empty() && u == c.user);
    });
}

bool group_listed(const Caller& c, const std::vector<std::string>& groups)
{
    return std::any_of(groups.begin(), groups.end(), [&](const std::string& g) {
        return std::find(c.groups.begin(), c.groups.end(), g) != c.groups.end();
    });
}

// TRUE when a policy file grants the action; FALSE with ZERRIT_ERROR_FAILED when a file cannot be
// read; FALSE without error when nothing grants it.
gboolean granted(const std::string& dir, const Caller& c, const char* action, GError** error)
{
    GError* open_error = nullptr;
    GDir* d = g_dir_open(dir.c_str(), 0, &open_error);
    if (!d) {
        // No policy directory: nothing is granted. Any other failure to read it (descriptors
        // exhausted, no access) is a failed check, not a refusal.
        bool missing = g_error_matches(open_error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        if (!missing)
            g_set_error(error, ZERRIT_ERROR, ZERRIT_ERROR_FAILED, "cannot read policy directory %s: %s",
                        dir.c_str(), open_error->message);
        g_error_free(open_error);
        return FALSE;
    }
    std::vector<std::string> files;
    while (const char* name = g_dir_read_name(d))
        if (g_str_has_suffix(name, ".conf")) files.emplace_back(name);
    g_dir_close(d);
    // A directory is read in no fixed order. Sorting makes the order of evaluation depend on the
    // file names alone.
    std::sort(files.begin(), files.end());
    // The first grant ends the search and so does the first file that fails to load. If a.conf
    // grants the action, b.conf is not opened. If a.conf is malformed, the check fails whatever
    // b.conf says.
    for (const auto& f : files) {
        std::string path = dir + "/" + f;
        bwc::KeyFilePtr kf = bwc::make_key_file();
        GError* e = nullptr;
        if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &e)) {
            g_set_error(error, ZERRIT_ERROR, ZERRIT_ERROR_FAILED, "cannot read policy %s: %s",
                        path.c_str(), e->message);
            g_error_free(e);
            return FALSE;
        }
        // Both groups of a file are tried, so a caller not listed under the action can still be
        // granted by "*". Entries only add rights, and none can take one away.
        for (const char* group : {action, kAllActions}) {
            if (!g_key_file_has_group(kf.get(), group)) continue;
            if (user_listed(c, list(kf.get(), group, "users")) ||
                group_listed(c, list(kf.get(), group, "groups")))
                return TRUE;
        }
    }
    return FALSE;
}

} // namespace

extern "C" {

GQuark zerrit_error_quark(void) { return g_quark_from_static_string("zerrit-error-quark"); }

void zerrit_set_policy_dir(const char* dir)
{
    std::lock_guard lock(g_mutex);
    g_policy_dir = dir ? dir : "/etc/zerrit";
}

gboolean zerrit_check_authorization(GDBusConnection* connection, const char* sender,
                                    const char* action_id, GError** error)
{
    if (!connection || !sender || !*sender || !action_id || !*action_id) {
        g_set_error(error, ZERRIT_ERROR, ZERRIT_ERROR_FAILED,
                    "access check needs a connection, a sender and an action id");
        return FALSE;
    }
    auto uid = bwc::dbus::caller_uid(connection, sender, kBusTimeoutMs);
    if (!uid) {
        g_set_error(error, ZERRIT_ERROR, ZERRIT_ERROR_FAILED, "access check for %s failed: %s",
                    action_id, uid.error().message().c_str());
        return FALSE;
    }
    Caller caller = resolve(*uid);
    std::string dir;
    {
        std::lock_guard lock(g_mutex);
        dir = g_policy_dir;
    }
    // The caller may pass a null error, so a local one is needed to tell a failed check from a
    // plain refusal.
    GError* e = nullptr;
    if (granted(dir, caller, action_id, &e)) return TRUE;
    if (e) {
        g_propagate_error(error, e);
        return FALSE;
    }
    // Reads like ":1.7 (uid 1000, www) is not authorized to perform ...", with the comma and name
    // left out for a uid that has no account.
    g_set_error(error, ZERRIT_ERROR, ZERRIT_ERROR_UNAUTHORIZED,
                "%s (uid %u%s%s) is not authorized to perform %s", sender, caller.uid,
                caller.user.empty() ? "" : ", ", caller.user.c_str(), action_id);
    return FALSE;
}

gboolean zerrit_init(GError** error)
{
    std::lock_guard lock(g_mutex);
    // Repeated calls keep the existing connection, so one zerrit_release() is enough to drop it.
    if (g_bus) return TRUE;
    GError* e = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (!g_bus) {
        g_set_error(error, ZERRIT_ERROR, ZERRIT_ERROR_FAILED,
                    "cannot connect to the system bus: %s", e->message);
        g_error_free(e);
        return FALSE;
    }
    return TRUE;
}

gboolean zerrit_check_auth(const char* sender, const char* action_id, GError** error)
{
    // Called before the lock is taken below, because zerrit_init() locks the same mutex.
    if (!zerrit_init(error)) return FALSE;
    GDBusConnection* bus = nullptr;
    {
        std::lock_guard lock(g_mutex);
        // The extra reference keeps the connection alive through the check even if
        // zerrit_release() runs in another thread meanwhile.
        bus = G_DBUS_CONNECTION(g_object_ref(g_bus));
    }
    gboolean ok = zerrit_check_authorization(bus, sender, action_id, error);
    g_object_unref(bus);
    return ok;
}

void zerrit_release(void)
{
    std::lock_guard lock(g_mutex);
    if (g_bus) g_object_unref(g_bus);
    // Cleared so that a second release does nothing and a later check connects again.
    g_bus = nullptr;
}

} // extern "C"
