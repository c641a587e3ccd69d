// The firmware manager: status, commit, rollback, factory default, and an upgrade whose image is
// read from the passed descriptor to its end. The image is checked against the digest and size a
// test set ("fwmgr.ExpectedSha256", hex; "fwmgr.ExpectedSize", 0 for any): a truncated or
// unexpected image is refused. Nothing is installed; every outcome is kept in values.
#include "sim/platform/sim.h"

#include <gio/gunixfdlist.h>

#include <thread>
#include <unistd.h>

namespace bwc::sim {
namespace {

const char* kXml = R"xml(<node>
  <interface name="com.norv.FirmwareManager1">
    <method name="Status"><arg name="status" type="a{ss}" direction="out"/></method>
    <method name="Commit"/>
    <method name="Rollback"/>
    <method name="FactoryDefault"><arg name="mode" type="s" direction="in"/></method>
    <method name="Upgrade">
      <arg name="size" type="x" direction="in"/>
      <arg name="image" type="h" direction="in"/>
      <arg name="options" type="a{ss}" direction="in"/>
      <arg name="result" type="s" direction="out"/>
    </method>
  </interface>
</node>)xml";

// State of one Upgrade call, handed from the bus handler to the reading thread and then to
// finish_upgrade. One of them holds it at a time, so it needs no lock.
struct Received {
    Sim* sim;
    // Has to be answered exactly once: finish_upgrade does it on either outcome, or the handler
    // itself when there is no descriptor.
    GDBusMethodInvocation* inv;
    std::string mode;
    uint64_t bytes = 0;
    std::string sha256;
    // Stays empty when the image was read to its end.
    std::string read_error;
};

// The key must already hold a uint32, which is why start defines each counter as 0. Reading and
// writing back are separate steps, so calls belong on the main loop.
void bump(Sim& sim, const std::string& key)
{
    (void)sim.set(key, Variant(g_variant_new_uint32(g_variant_get_uint32(sim.get(key).get()) + 1)));
}

// Back on the main loop: record the image and answer.
gboolean finish_upgrade(gpointer data)
{
    // Takes back the ownership released to the thread, so the record is freed on both return
    // paths.
    std::unique_ptr<Received> r(static_cast<Received*>(data));
    Sim& sim = *r->sim;
    // Counted and recorded before any check, so a refused image also shows in Upgrades and the
    // Last values; Installed counts accepted images only.
    bump(sim, "fwmgr.Upgrades");
    (void)sim.set("fwmgr.LastBytes", Variant(g_variant_new_uint64(r->bytes)));
    (void)sim.set("fwmgr.LastSha256", Variant(g_variant_new_string(r->sha256.c_str())));
    (void)sim.set("fwmgr.LastMode", Variant(g_variant_new_string(r->mode.c_str())));
    // Compared as plain text with the output of GChecksum, which is lowercase hex, so an uppercase
    // digest would not match.
    std::string want = sim.get_string("fwmgr.ExpectedSha256");
    uint64_t want_size = g_variant_get_uint64(sim.get("fwmgr.ExpectedSize").get());
    std::string refusal;
    // The first failed check gives the reason. A read error comes first because a partly read
    // image would usually fail the size or digest check as well and hide the cause. With 1000
    // expected and 600 read, the refusal is "image of 600 bytes, expected 1000".
    if (!r->read_error.empty()) refusal = "image unreadable: " + r->read_error;
    else if (want_size != 0 && r->bytes != want_size)
        refusal = strprintf("image of %llu bytes, expected %llu", static_cast<unsigned long long>(r->bytes),
                            static_cast<unsigned long long>(want_size));
    else if (!want.empty() && r->sha256 != want) refusal = "image digest does not match";
    if (!refusal.empty()) {
        (void)sim.set("fwmgr.LastResult", Variant(g_variant_new_string(refusal.c_str())));
        g_dbus_method_invocation_return_dbus_error(r->inv, "com.norv.FirmwareManager1.Error.InvalidImage",
                                                   refusal.c_str());
        // Removes the idle source; a second run would use the record after it was freed.
        return G_SOURCE_REMOVE;
    }
    (void)sim.set("fwmgr.LastResult", Variant(g_variant_new_string("installed")));
    bump(sim, "fwmgr.Installed");
    g_dbus_method_invocation_return_value(r->inv, g_variant_new("(s)", "installed"));
    return G_SOURCE_REMOVE;
}

Status start(Sim& sim)
{
    // All values are defined before the export, since bump and finish_upgrade read them without
    // checking their type.
    sim.define("fwmgr.ActiveFirmwareVersion", Variant(g_variant_new_string("1.0.0")));
    sim.define("fwmgr.ExpectedSha256", Variant(g_variant_new_string("")));
    sim.define("fwmgr.ExpectedSize", Variant(g_variant_new_uint64(0)));
    for (const char* k : {"fwmgr.Upgrades", "fwmgr.Installed", "fwmgr.Commits", "fwmgr.Rollbacks",
                          "fwmgr.FactoryDefaults"})
        sim.define(k, Variant(g_variant_new_uint32(0)));
    sim.define("fwmgr.LastBytes", Variant(g_variant_new_uint64(0)));
    for (const char* k : {"fwmgr.LastSha256", "fwmgr.LastMode", "fwmgr.LastResult", "fwmgr.LastFactoryMode"})
        sim.define(k, Variant(g_variant_new_string("")));

    auto obj = sim.export_object("com.norv.FirmwareManager1", "/com/norv/FirmwareManager1", kXml,
                                 "com.norv.FirmwareManager1");
    if (!obj) return fail(obj.error());
    sim.on_method(*obj, "Status", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "{ss}", "ActiveFirmwareVersion",
                              sim.get_string("fwmgr.ActiveFirmwareVersion").c_str());
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a{ss})", &b));
    });
    sim.on_method(*obj, "Commit", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        bump(sim, "fwmgr.Commits");
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    sim.on_method(*obj, "Rollback", [&sim](GDBusMethodInvocation* inv, GVariant*) {
        bump(sim, "fwmgr.Rollbacks");
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    sim.on_method(*obj, "FactoryDefault", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        const char* mode = nullptr;
        // "&s" borrows the string from the parameters, so it is copied into a new variant and not
        // kept.
        g_variant_get(p, "(&s)", &mode);
        bump(sim, "fwmgr.FactoryDefaults");
        (void)sim.set("fwmgr.LastFactoryMode", Variant(g_variant_new_string(mode)));
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    sim.on_method(*obj, "Upgrade", [&sim](GDBusMethodInvocation* inv, GVariant* p) {
        gint64 size = 0;
        gint32 idx = -1;
        GVariant* opts = nullptr;
        // The "h" argument is an index into the descriptor list of the message, not a descriptor.
        // "@a{ss}" returns a reference that has to be released.
        g_variant_get(p, "(xh@a{ss})", &size, &idx, &opts);
        auto r = std::make_unique<Received>();
        r->sim = &sim;
        r->inv = inv;
        const char* mode = nullptr;
        // The looked-up text points into opts, so it is copied before the unref. Without the
        // option, mode stays empty.
        if (g_variant_lookup(opts, "FactoryDefaultMode", "&s", &mode)) r->mode = mode;
        g_variant_unref(opts);
        // Null when the message carried no descriptors; fd is then -1 with err unset, hence the
        // test before freeing it.
        GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
        GError* err = nullptr;
        // Returns a duplicate, so the thread can read and close it independently of the message.
        int fd = fds ? g_unix_fd_list_get(fds, idx, &err) : -1;
        if (fd < 0) {
            if (err) g_error_free(err);
            // The record is still owned by the unique_ptr here and is freed on return.
            return return_invalid_args(inv, "no image descriptor");
        }
        // The image is read on a thread of its own so the simulator keeps answering meanwhile.
        std::thread([r = r.release(), fd] {
            GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
            std::vector<unsigned char> buf(1 << 16);
            // Ends at end of file or at a real error; a read interrupted by a signal is tried
            // again. Short reads are fine, as just the n bytes received are counted and hashed.
            for (;;) {
                ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n == 0) break;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    r->read_error = g_strerror(errno);
                    break;
                }
                r->bytes += static_cast<uint64_t>(n);
                g_checksum_update(sum, buf.data(), n);
            }
            ::close(fd);
            // The string belongs to the checksum and is copied before the free. After a read error
            // it covers only the bytes read so far.
            r->sha256 = g_checksum_get_string(sum);
            g_checksum_free(sum);
            // g_idle_add may be called from any thread and runs finish_upgrade on the main loop,
            // which keeps Sim off this thread. The record must not be used here after this call.
            g_idle_add(finish_upgrade, r);
        }).detach();
    });
    return {};
}

} // namespace

BWC_SIM_SERVICE("firmware", "com.norv.FirmwareManager1: status, commit, rollback, factory default, upgrade from a descriptor",
                &start);

} // namespace bwc::sim
