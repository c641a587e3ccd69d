/*
 * Reads the device's identity with one GetAll call and picks four keys from the returned map; the
 * overload without arguments supplies the system bus connection.
 */
#include "docked/common/device/device.h"

#include "base/dbus.h"

namespace bwc::device {

Result<Info> GetInfo(GDBusConnection* conn)
{
    auto reply = dbus::call(conn, kService, kObject, kInterface, "GetAll", nullptr, "(a{ss})",
                            kGetAllTimeoutMs);
    if (!reply) return fail(Error::wrap(reply.error(), "failed to read device info: %w"));
    Variant map = reply->child(0);
    auto lookup = [&](const char* key) {
        const char* v = nullptr;
        // "&s" lends a pointer into the map, so the text is copied out; an absent or non-string
        // value ends up empty.
        if (g_variant_lookup(map.get(), key, "&s", &v) && v) return std::string(v);
        return std::string();
    };
    Info info;
    info.Serial = lookup("SerialNumber");
    info.HwId = lookup("HardwareID");
    info.Model = lookup("ProdNbr");
    info.FirmwareVersion = lookup("Version");
    return info;
}

Result<Info> GetInfo()
{
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    return GetInfo(bus->get());
}

} // namespace bwc::device
