// UUID texts and result codes of the GATT client.
#include "holster/gatt/gatt.h"

#include <gtest/gtest.h>

namespace {

using namespace bwc::gatt;

// Only the first eight digits may vary within the base range. When the upper four are zero the
// text has four digits, as in "0x180f"; otherwise all eight stay, as in "0x12345678". Upper-case
// input comes out in lower case either way.
TEST(GattUuid, BaseRangeUuidsReadAsShortTextOthersInFull)
{
    struct Case {
        const char* in;
        const char* text;
    } cases[] = {
        {"0000180F-0000-1000-8000-00805F9B34FB", "0x180f"},
        {"00002a19-0000-1000-8000-00805f9b34fb", "0x2a19"},
        {"12345678-0000-1000-8000-00805f9b34fb", "0x12345678"},
        {"24FB18FD-C178-6FD4-17B6-BE8FFCA8C3C0", "24fb18fd-c178-6fd4-17b6-be8ffca8c3c0"},
        // Base suffix with a different variant digit: not the base range.
        {"0000180f-0000-1000-8000-10805f9b34fb", "0000180f-0000-1000-8000-10805f9b34fb"},
    };
    for (const auto& c : cases) EXPECT_EQ(uuid_to_string(c.in), c.text) << c.in;
}

TEST(GattUuid, ParsesShortAndFullFormsAndRefusesTheRest)
{
    // A short form has exactly four or eight hex digits, so "0x18f" with three is refused. The
    // last three rows break the full form in one way each: 35 characters, a wrong separator, and a
    // digit that is not hexadecimal.
    struct Case {
        const char* in;
        const char* full; // nullptr: refused
    } cases[] = {
        {"0x180f", "0000180f-0000-1000-8000-00805f9b34fb"},
        {"0X2A19", "00002a19-0000-1000-8000-00805f9b34fb"},
        {"180a", "0000180a-0000-1000-8000-00805f9b34fb"},
        {"0x12345678", "12345678-0000-1000-8000-00805f9b34fb"},
        {"24fb2adf-c178-6fd4-17b6-be8ffca8c3c0", "24fb2adf-c178-6fd4-17b6-be8ffca8c3c0"},
        {"", nullptr},
        {"0x", nullptr},
        {"0x18f", nullptr},
        {"0x180g", nullptr},
        {"24fb2adf-c178-6fd4-17b6-be8ffca8c3c", nullptr},
        {"24fb2adf_c178-6fd4-17b6-be8ffca8c3c0", nullptr},
        {"24fb2adf-c178-6fd4-17b6-be8ffca8c3cz", nullptr},
    };
    for (const auto& c : cases) {
        auto r = uuid_from_string(c.in);
        if (c.full) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, c.full) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(code_of(r.error()), kInvalidParameter);
            EXPECT_EQ(r.error().message(), "Invalid parameter");
        }
    }
    EXPECT_TRUE(uuid_equal("0x180F", "0000180f-0000-1000-8000-00805f9b34fb"));
    EXPECT_FALSE(uuid_equal("0x180f", "0x180a"));
    // Texts that do not parse name no UUID, so even two identical ones are unequal.
    EXPECT_FALSE(uuid_equal("bad", "bad"));
}

TEST(GattCodes, TextsAndBusErrorMapping)
{
    const char* texts[] = {"No error", "Invalid parameter", "Not found", "Out of memory", "Not supported",
                           "Device error", "DBus error", "Bluez error", "Internal error", "Unknown error"};
    // Index 9 is one past kInternalError, the highest code, and so checks the fallback text from
    // above; -1 checks it from below.
    for (int i = 0; i < 10; ++i) EXPECT_STREQ(code_text(i), texts[i]);
    EXPECT_STREQ(code_text(-1), "Unknown error");

    // The domain of a bus error is "dbus:" followed by the error name. "org.bluezz" shows that the
    // prefix must match up to its dot, and an empty domain falls to kDbusError.
    struct Case {
        const char* domain;
        int code;
    } cases[] = {
        {"dbus:org.bluez.Error.Failed", kBluezError},
        {"dbus:org.bluez.Error.NotReady", kBluezError},
        {"dbus:org.freedesktop.DBus.Error.NoReply", kDbusError},
        {"dbus:org.bluezz.Error.Failed", kDbusError},
        {"", kDbusError},
    };
    for (const auto& c : cases) {
        bwc::Error e = from_bus(bwc::Error("remote said no", c.domain, 1), "Call");
        EXPECT_EQ(code_of(e), c.code) << c.domain;
        EXPECT_EQ(e.message(), code_text(c.code));
    }
    // An error from another domain has no result code of its own, whatever its message says.
    EXPECT_EQ(code_of(bwc::Error("other")), kInternalError);
}

} // namespace
