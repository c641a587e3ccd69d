/*
 * Turns a pairing event into LED and sound requests over D-Bus. run_events uses the event's enum
 * value as an index into kEvents and hands the rows found there to run_rows, which sends them one
 * by one through an MmiBus until it meets the closing row. mmi_init builds the implementation that
 * makes real bus calls, while run_rows sees only the interface, so a recording fake can take its
 * place. A failed call ends as a warning in the log; callers of run_events get no result to check.
 */
#include "holster/vorlick/mmi.h"

#include "base/dbus.h"

#include <glib.h>

namespace bwc::vorlick {
namespace {

constexpr int kTimeoutMs = 5000;
const char* const kHolsterLeds[] = {"LED_STATE_BWC_HOLSTER_PAIR_START", "LED_STATE_BWC_HOLSTER_PAIR_SUCCESS",
                                    "LED_STATE_BWC_HOLSTER_PAIR_FAILURE", nullptr};
// Indexed by MmiSfbType, so the order must follow the enum. The empty first entry only keeps the
// later indexes aligned.
const char* const kTypeNames[] = {"", "SHORT", "S2", "S3", "LONG", "S2_L"};
const char* const kDeviceNames[] = {"BEEPER", "VIBRATOR"};

using Row = MmiRow;

// With no state to set and the full list to cancel, this row clears the three holster LEDs. The
// row with repeat -1 must close each table, since run_rows has no other length to go by.
const Row kInitialize[] = {{nullptr, kHolsterLeds, MMI_SFB_NONE, MMI_SFB_NONE, 0}, {nullptr, nullptr, MMI_SFB_NONE, MMI_SFB_NONE, -1}};
const Row kStartScanning[] = {{"LED_STATE_BWC_HOLSTER_PAIR_START", nullptr, MMI_SFB_SHORT, MMI_SFB_SHORT, 0},
                              {nullptr, nullptr, MMI_SFB_NONE, MMI_SFB_NONE, -1}};
// The list may contain the state being set: run_rows leaves it out, so here only the START and
// FAILURE states are cancelled.
const Row kSuccess[] = {{"LED_STATE_BWC_HOLSTER_PAIR_SUCCESS", kHolsterLeds, MMI_SFB_NONE, MMI_SFB_S2, 0},
                        {nullptr, nullptr, MMI_SFB_NONE, MMI_SFB_NONE, -1}};
const Row kFailure[] = {{"LED_STATE_BWC_HOLSTER_PAIR_FAILURE", kHolsterLeds, MMI_SFB_NONE, MMI_SFB_SHORT, 0},
                        {nullptr, nullptr, MMI_SFB_NONE, MMI_SFB_NONE, -1}};

struct Event {
    const char* name;
    const Row* rows;
};
// Indexed by MmiEvent, so a new event needs its entry at the position of its enum value.
const Event kEvents[] = {{"initialize", kInitialize}, {"start scanning", kStartScanning},
                         {"pairing success", kSuccess}, {"pairing failure", kFailure}};

class BusMmi final : public MmiBus {
public:
    explicit BusMmi(GObjectPtr<GDBusConnection> conn) : conn_(std::move(conn)) {}
    // The connection belongs to this object alone, so it is closed here before its reference is
    // dropped.
    ~BusMmi() override { g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr); }
    Status replace_state(const std::vector<std::string>& set, const std::vector<std::string>& cancel) override
    {
        // Naming the type "as" lets an empty vector become a valid empty array, which a bare
        // builder could not infer. The floating result is taken over by "@as" in g_variant_new.
        auto strv = [](const std::vector<std::string>& v) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
            return g_variant_builder_end(&b);
        };
        auto r = dbus::call(conn_.get(), "com.norv.LEDController", "/com/norv/LEDController",
                            "com.norv.LEDController", "ReplaceState", g_variant_new("(@as@as)", strv(set), strv(cancel)),
                            nullptr, kTimeoutMs);
        if (!r) return fail(r.error());
        return {};
    }
    Status action(const std::string& effect) override
    {
        auto r = dbus::call(conn_.get(), "com.norv.Plimsor", "/com/norv/Plimsor", "com.norv.Plimsor", "Action",
                            g_variant_new("(s)", effect.c_str()), nullptr, kTimeoutMs);
        if (!r) return fail(r.error());
        return {};
    }

private:
    GObjectPtr<GDBusConnection> conn_;
};

// handle_plimsor: a type of none sends nothing and counts as done.
Status handle_plimsor(MmiBus& bus, MmiDevice device, MmiSfbType type)
{
    if (type == MMI_SFB_NONE) return {};
    return bus.action(mmi_effect_name(device, type));
}

} // namespace

std::string mmi_effect_name(MmiDevice device, MmiSfbType type)
{
    // Guards the index into kTypeNames: none would give a name such as "BEEPER_", and
    // MMI_SFB_TYPE_LAST would read past the array.
    g_assert(type > MMI_SFB_NONE && type < MMI_SFB_TYPE_LAST);
    return std::string(kDeviceNames[device]) + "_" + kTypeNames[type];
}

const char* mmi_event_name(MmiEvent event) { return kEvents[event].name; }

Result<std::unique_ptr<MmiBus>> mmi_init()
{
    GErrorSlot e;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, e.out()));
    if (!address) return fail(Error::from_gerror(e.get()));
    // Opened by address, which gives a private connection instead of the process-wide shared one.
    // The message-bus flag makes GLib send the initial Hello, without which the bus would not
    // route calls.
    GObjectPtr<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, e.out()));
    if (!conn) return fail(Error::from_gerror(e.get()));
    // With exit-on-close on, losing the bus would end the whole process.
    g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
    return std::unique_ptr<MmiBus>(new BusMmi(std::move(conn)));
}

void run_events(MmiBus& bus, MmiEvent event) { run_rows(bus, kEvents[event].name, kEvents[event].rows); }

void run_rows(MmiBus& bus, const char* event_name, const MmiRow* rows)
{
    for (const Row* row = rows; row->repeat >= 0; ++row) {
        std::vector<std::string> set, cancel;
        if (row->set) set.emplace_back(row->set);
        // Compares text, not pointers, since the set state and the list entry may be separate
        // literals. A null list cancels nothing.
        for (const char* const* l = row->leds; l && *l && cancel.size() < kMaxCancel; ++l)
            if (!row->set || std::string_view(*l) != row->set) cancel.emplace_back(*l);
        if (auto r = bus.replace_state(set, cancel); !r)
            g_warning("Failed to set MMI LED state to '%s': %s", event_name, r.error().message().c_str());
        int times = row->repeat == 0 ? 1 : row->repeat;
        for (int i = 0; i < times; ++i) {
            Status s = handle_plimsor(bus, MMI_BEEPER, row->beeper);
            // The vibrator is tried only if the beeper succeeded or had nothing to do. The break
            // leaves just this row's repeats; the next row still runs.
            if (s) s = handle_plimsor(bus, MMI_VIBRATOR, row->vibrator);
            if (!s) {
                g_warning("Failed to set MMI sensor state to '%s': %s", event_name, s.error().message().c_str());
                break;
            }
        }
    }
}

} // namespace bwc::vorlick
