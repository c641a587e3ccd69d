/*
 * Turns battery readings into published properties, warnings, LED rows and the start or stop of
 * the low-power analysis. Monitor reads the gauge when the watched file or the power-good key
 * changes and passes the reading to its callback, from which Service::notify() updates first the
 * capacity and then the charging state. Service stays idle until attach() gives it outputs. It
 * keeps the last published values, so that a property is announced on a change only and a warning
 * is sent when a limit is crossed.
 */
#include "prandel.h"

#include "hallek.h"

namespace bwc::prandel {

namespace {

constexpr uint32_t kWarningLevel = 7;  // percent: LowPowerWarning(8) and the analysis
constexpr uint32_t kCriticalLevel = 3; // percent: LowPowerWarning(4)
constexpr uint32_t kDockedGoodLevel = 95;
constexpr uint32_t kActivationGoodLevel = 55;

// The position is the row number used by the update methods below, so a row inserted in the middle
// would shift their meaning. Rows 0 to 3 serve operation, 4 to 6 docked and 7 and 8 activation,
// though row 6 is used for an unexpected charge status in any state. Rows 0 to 6 each cancel the
// other states of their group, which leaves one in force; row 8 sets nothing and only cancels what
// row 7 sets.
const LedRow kLedTable[] = {
    {{"LED_STATE_BWC_OPSTATE_BATTERY_GOOD"},
     {"LED_STATE_BWC_OPSTATE_BATTERY_WARNING_1", "LED_STATE_BWC_OPSTATE_BATTERY_WARNING_2",
      "LED_STATE_BWC_OPSTATE_USB_CHARGING"}},
    {{"LED_STATE_BWC_OPSTATE_BATTERY_WARNING_1"},
     {"LED_STATE_BWC_OPSTATE_BATTERY_GOOD", "LED_STATE_BWC_OPSTATE_BATTERY_WARNING_2",
      "LED_STATE_BWC_OPSTATE_USB_CHARGING"}},
    {{"LED_STATE_BWC_OPSTATE_BATTERY_WARNING_2"},
     {"LED_STATE_BWC_OPSTATE_BATTERY_GOOD", "LED_STATE_BWC_OPSTATE_BATTERY_WARNING_1",
      "LED_STATE_BWC_OPSTATE_USB_CHARGING"}},
    {{"LED_STATE_BWC_OPSTATE_USB_CHARGING"},
     {"LED_STATE_BWC_OPSTATE_BATTERY_GOOD", "LED_STATE_BWC_OPSTATE_BATTERY_WARNING_1",
      "LED_STATE_BWC_OPSTATE_BATTERY_WARNING_2"}},
    {{"LED_STATE_BWC_DKSTATE_BATTERY_GOOD"},
     {"LED_STATE_BWC_DKSTATE_BATTERY_CHARGING", "LED_STATE_BWC_DKSTATE_BATTERY_ERROR"}},
    {{"LED_STATE_BWC_DKSTATE_BATTERY_CHARGING"},
     {"LED_STATE_BWC_DKSTATE_BATTERY_GOOD", "LED_STATE_BWC_DKSTATE_BATTERY_ERROR"}},
    {{"LED_STATE_BWC_DKSTATE_BATTERY_ERROR"},
     {"LED_STATE_BWC_DKSTATE_BATTERY_GOOD", "LED_STATE_BWC_DKSTATE_BATTERY_CHARGING"}},
    {{"LED_STATE_BWC_ACSTATE_BATTERY_GOOD"}, {}},
    {{}, {"LED_STATE_BWC_ACSTATE_BATTERY_GOOD"}},
};

} // namespace

const char* state_name(uint32_t state)
{
    switch (state) {
    case kActivation: return "ACTIVATION";
    case kDocked: return "DOCKED";
    case kOperation: return "OPERATION";
    default: return "UNKNOWN";
    }
}

const LedRow* led_row(int id)
{
    if (id < 0 || size_t(id) >= std::size(kLedTable)) return nullptr;
    return &kLedTable[id];
}

void Service::attach(Outputs* outputs, const Reading& reading)
{
    // Must be set before the updates, which use the pointer without testing it.
    outputs_ = outputs;
    capacity_ = 0;
    update_capacity(reading);
    is_charging_ = false;
    update_charging(reading);
}

void Service::notify(const Reading& reading)
{
    if (!outputs_) return;
    // The capacity goes first because update_charging() picks its LED row from the stored value.
    update_capacity(reading);
    update_charging(reading);
}

void Service::update_capacity(const Reading& r)
{
    if (!r.capacity_ok) {
        // An unread capacity is never published nor taken for a level: the LED, the warnings and
        // the analysis wait for the next good reading.
        return;
    }
    const uint32_t a = uint32_t(r.capacity);
    // The previous level, kept for the crossing tests below because capacity_ is overwritten in
    // between.
    const uint32_t c = capacity_;
    if (a != c) {
        capacity_ = a;
        outputs_->property_changed("capacity");
        // Compared only when the percentage has moved, so a fall of a few mAh within the same
        // percent is not announced and the getters keep the earlier value.
        if (remaining_ != uint32_t(r.remaining)) {
            remaining_ = uint32_t(r.remaining);
            outputs_->property_changed("RemainingCapacity");
        }
        if (full_capacity_ != uint32_t(r.full_capacity)) {
            full_capacity_ = uint32_t(r.full_capacity);
            outputs_->property_changed("FullChargeCapacity");
        }
    }
    if (state_ == kActivation) {
        // With power present the row is left to update_charging(), here and at the end of this
        // method, so the two do not overwrite each other.
        if (!r.power) set_led(8);
        return;
    }
    if (state_ != kOperation) return;
    int row = 0;
    if (a <= kWarningLevel) {
        if (r.power)
            analysis_.stop();
        else
            analysis_.start([this] {
                if (outputs_) outputs_->low_power();
            });
        if (a > kCriticalLevel) {
            // Warns on the way down only: 8 to 7 sends level 8, and 7 to 6 sends nothing. A jump
            // from 8 to 3 skips this branch and sends just level 4.
            if (c > kWarningLevel) outputs_->low_power_warning(8);
            row = 1;
        } else {
            if (c > kCriticalLevel) outputs_->low_power_warning(4);
            row = 2;
        }
    }
    if (!r.power) set_led(row);
}

void Service::update_charging(const Reading& r)
{
    if (!r.power) {
        set_is_charging(false);
        return;
    }
    // The last good level, which may be older than this reading if its capacity could not be read.
    const uint32_t c = capacity_;
    switch (r.status) {
    case kNotFull:
        set_is_charging(true);
        // Docked at 96 % already shows row 4 while the battery still charges; at 95 % it is row 5.
        if (state_ == kDocked)
            set_led(c > kDockedGoodLevel ? 4 : 5);
        else if (state_ == kOperation)
            set_led(c > kDockedGoodLevel ? 0 : 3);
        else
            set_led(c > kActivationGoodLevel ? 7 : 8);
        break;
    case kFull:
        outputs_->fully_charged();
        set_is_charging(false);
        set_led(state_ == kDocked ? 4 : state_ == kOperation ? 0 : 7);
        break;
    default:
        set_is_charging(false);
        set_led(6);
        break;
    }
}

void Service::set_is_charging(bool v)
{
    if (is_charging_ == v) return;
    is_charging_ = v;
    outputs_->property_changed("is_charging");
}

// A failed LED request is logged and not retried here; the next notification that picks a row
// sends one again.
void Service::set_led(int row)
{
    if (auto ok = outputs_->led(row); !ok)
        PRANDEL_ERROR(log_, "handle led failed: %s", ok.error().message().c_str());
}

Status Monitor::start(unsigned poll_ms, Callback cb)
{
    if (initialised_) return fail("battery monitoring is already running");
    cb_ = std::move(cb);

    GFile* file = g_file_new_for_path(kCapacityChangedFile);
    GError* e = nullptr;
    file_monitor_ = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, &e);
    g_object_unref(file);
    // The file watch is the one source that start() insists on. Without the key device or the poll
    // timer it logs a warning and goes on.
    if (!file_monitor_) {
        Error err(strprintf("failed to watch %s: %s", kCapacityChangedFile, e->message));
        g_error_free(e);
        return fail(err);
    }
    g_signal_connect(file_monitor_, "changed", G_CALLBACK(on_file), this);

    trovel_reg reg{kPowerGoodKey, TROVEL_TYPE_KEY,
                   TROVEL_KIND_INITIAL | TROVEL_KIND_ACTIVATION | TROVEL_KIND_CHANGE, &on_key, this};
    GList* regs = g_list_append(nullptr, &reg);
    trovel_ = trovel_init(kInputDevice, regs, &e);
    g_list_free(regs);
    if (!trovel_) {
        PRANDEL_WARNING(log_, "Failed to initialize trovel, %s", e ? e->message : "unknown error");
        g_clear_error(&e);
    }

    if (poll_ms > 0) {
        poll_ = g_timeout_add(poll_ms, &on_poll, this);
        if (poll_ == 0) PRANDEL_WARNING(log_, "Failed to start battery check timer");
    }
    // The first reading is taken before initialised_ is set, so a callback must use its argument:
    // reading() would still return the placeholder.
    notify();
    initialised_ = true;
    return {};
}

// Each handle is tested and cleared, so this also works after a start that failed halfway and when
// the destructor follows an explicit stop.
void Monitor::stop()
{
    if (trovel_) trovel_release(trovel_);
    trovel_ = nullptr;
    if (poll_) g_source_remove(poll_);
    poll_ = 0;
    if (file_monitor_) {
        // The handler carries a raw pointer to this monitor, so it is removed before the reference
        // is dropped.
        g_signal_handlers_disconnect_by_data(file_monitor_, this);
        g_file_monitor_cancel(file_monitor_);
        g_object_unref(file_monitor_);
    }
    file_monitor_ = nullptr;
    initialised_ = false;
}

Reading Monitor::reading() const
{
    if (initialised_) return reading_;
    Reading r;
    r.capacity = -1;
    r.status = kUnreadable;
    return r;
}

Reading Monitor::read_now()
{
    // Works on a copy, so a sample of the analysis does not alter what reading() returns.
    Reading r = reading_;
    read_gauge(r, log_);
    return r;
}

void Monitor::notify()
{
    read_gauge(reading_, log_);
    if (cb_) cb_(reading_);
}

void Monitor::on_key(const trovel_event* event, void* self)
{
    if (event->type != TROVEL_TYPE_KEY || event->code != kPowerGoodKey) return;
    auto* m = static_cast<Monitor*>(self);
    // Stored before notify(), so the callback sees the new power state together with the fresh
    // gauge values.
    m->reading_.power = event->value == 1;
    m->notify();
}

void Monitor::on_file(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self)
{
    // One write can raise several change events; waiting for the closing hint avoids reading the
    // gauge for each of them.
    if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT) static_cast<Monitor*>(self)->notify();
}

gboolean Monitor::on_poll(gpointer)
{
    (void)hallek_get_gauge_capacity(nullptr);
    return G_SOURCE_CONTINUE;
}

} // namespace bwc::prandel
