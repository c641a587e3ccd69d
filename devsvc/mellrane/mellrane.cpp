/*
 * Turns light samples into one of three LED levels and publishes level changes on D-Bus. Readable
 * callbacks push samples into a bounded queue, and a periodic tick drains it into
 * Evaluator::pass(), which counts evidence against the current level's band and lets decide() pick
 * a new level. Larger samples mean a darker scene. A pass without samples still matters, because
 * it ages the evidence left by the pass before. init_driver() comes before Service::start(), which
 * reads from the registered driver at once.
 */
#include "mellrane.h"

#include "mellrane_xml.h"

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace bwc::mellrane {

namespace {

// Saturates at 255 instead of wrapping, so a long run of empty passes cannot bring tick back under
// the limit in decide().
uint8_t add(uint8_t a, int b) { return uint8_t(std::min(255, int(a) + b)); }

} // namespace

// A pass with samples goes on to decide() only once trend is beyond 3 either way, so from zero it
// takes four passes with evidence on the same side and none on the other. An empty pass goes there
// every time.
bool Evaluator::pass(std::span<const int32_t> samples, const SampleHook& hook)
{
    if (!samples.empty()) {
        s_.darker = s_.brighter = s_.tick = 0;
        for (int32_t s : samples) {
            if (hook) hook(s, s_);
            count(s);
        }
        // Evidence against the running trend sets it to zero, not to one the other way: -2 becomes
        // 0 on a brighter pass. With no evidence left the trend stays as it was.
        if (s_.brighter != 0)
            s_.trend = s_.trend >= 0 ? s_.trend + 1 : 0;
        else if (s_.darker != 0)
            s_.trend = s_.trend <= 0 ? s_.trend - 1 : 0;
        if (std::abs(s_.trend) <= 3) return false;
        s_.tick = add(s_.tick, 3);
        s_.trend = 0;
    } else if (std::abs(s_.trend) > 3) {
        s_.tick = add(s_.tick, 3);
        s_.trend = 0;
    } else {
        // One sample of 3,000,000 at kBright leaves darker at 1; the empty passes after it make
        // tick 1, 2 and 3, and the third moves the level to kNormal.
        s_.tick = add(s_.tick, 1);
    }
    auto next = decide();
    if (!next) return false;
    g_message("BWC MMI LEDs level from: %u set to: %u", unsigned(s_.level), unsigned(*next));
    s_.level = *next;
    // The counts were measured against the old band: a darker count of 10 kept after the step to
    // kNormal would send the next empty pass on to kDark. tick may stay high, because decide()
    // also needs a nonzero count.
    s_.darker = s_.brighter = 0;
    if (hook) hook(0, s_);
    return true;
}

// The bands overlap, which keeps the level from swinging at an edge: 1,500,000 is no evidence at
// kBright or at kNormal, and 90,000,000 is none at kNormal or at kDark.
void Evaluator::count(int32_t s)
{
    switch (s_.level) {
    case kBright:
        if (s > 100000000)
            s_.darker = add(s_.darker, 2);
        else if (s <= 2000000)
            s_.darker = 0;
        else
            s_.darker = add(s_.darker, 1);
        break;
    case kNormal:
        if (s < 800000) {
            // Evidence for one side drops the other, so at most one count is nonzero after a
            // sample at this level.
            s_.darker = 0;
            s_.brighter = add(s_.brighter, 1);
        } else if (s <= 100000000) {
            s_.darker = s_.brighter = 0;
        } else {
            s_.brighter = 0;
            s_.darker = add(s_.darker, 1);
        }
        break;
    default: // kDark
        if (s < 800000)
            s_.brighter = add(s_.brighter, 2);
        else if (s >= 80000000)
            s_.brighter = 0;
        else
            s_.brighter = add(s_.brighter, 1);
        break;
    }
}

std::optional<uint16_t> Evaluator::decide() const
{
    bool ticked = s_.tick > 2;
    switch (s_.level) {
    case kBright:
        // The larger limit is tested first, or the step to kNormal would hide the jump. Ten
        // samples adding two each give 20 and jump; ten adding one give 10 and move one step.
        if (s_.darker > 16) return kDark;
        if (s_.darker > 9 || (s_.darker >= 1 && ticked)) return kNormal;
        break;
    case kNormal:
        if (s_.brighter > 9 || (s_.brighter >= 1 && ticked)) return kBright;
        if (s_.darker > 9 || (s_.darker >= 1 && ticked)) return kDark;
        break;
    default:
        if (s_.brighter > 16) return kBright;
        if (s_.brighter > 9 || (s_.brighter >= 1 && ticked)) return kNormal;
        break;
    }
    return std::nullopt;
}

std::string overlay_text(int32_t sample, const Evaluator::State& s)
{
    const char* name = s.level > 180 ? "BRIGHT" : s.level > 80 ? "NORNAL" : "DARK";
    return strprintf("%s %10d (%d - %d -> %d)", name, sample, int(s.darker), int(s.brighter),
                     int(s.trend));
}

void SampleQueue::push(int32_t s)
{
    std::lock_guard l(mu_);
    if (q_.size() >= kMaxSamples) q_.pop_front();
    q_.push_back(s);
}

std::vector<int32_t> SampleQueue::take_all()
{
    std::lock_guard l(mu_);
    std::vector<int32_t> out(q_.begin(), q_.end());
    q_.clear();
    return out;
}

namespace {

GVariant* string_dict(std::initializer_list<std::pair<const char*, const char*>> items)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [k, v] : items) g_variant_builder_add(&b, "{sv}", k, g_variant_new_string(v));
    // The result is a floating reference, which g_variant_new takes over through the @a{sv}
    // format, so callers do not release it.
    return g_variant_builder_end(&b);
}

} // namespace

void Overlay::create()
{
    GErrorSlot err;
    GVariant* r = g_dbus_connection_call_sync(
        bus_.get(), "com.norv.Overlay2", "/com/norv/Overlay2", "com.norv.Overlay2.Factory",
        "CreateTextOverlay",
        g_variant_new("(@a{sv})", string_dict({{"AnchorPoint", "topleft"},
                                                {"Text", "Hello, K310!"},
                                                {"FontSize", "48"}})),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out());
    // After a failure path_ is still empty and show() does nothing, so only the debug text is
    // lost.
    if (!r) {
        g_warning("D-Bus call '%s' failed: %s", "CreateTextOverlay", err.message());
        return;
    }
    const char* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    // The format &o borrows the string from r, so it is copied before r is released.
    path_ = path;
    g_variant_unref(r);
}

void Overlay::show(const std::string& text)
{
    if (path_.empty()) return;
    GErrorSlot err;
    GVariant* r = g_dbus_connection_call_sync(
        bus_.get(), "com.norv.Overlay2", path_.c_str(), "com.norv.Overlay2.Overlay",
        "SetProperties", g_variant_new("(@a{sv})", string_dict({{"Text", text.c_str()}})), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out());
    if (!r) {
        g_warning("Failed to update overlay for %s: %s", path_.c_str(), err.message());
        return;
    }
    g_variant_unref(r);
}

Status init_driver(dc::Driver& driver, const char* path)
{
    if (int err = driver.open(path)) {
        g_warning("Open %s failed with %s!", path, strerror(err));
        return failf("cannot open %s", path);
    }
    for (int attempt = 1;; ++attempt) {
        int r = driver.register_client(dc::kSensorClient);
        if (r >= 0) return {};
        // The last attempt ends here without another wait: three failures cost two waits of 200
        // ms.
        if (attempt == kRegisterAttempts) {
            g_warning("ioctl DC_IOC_DATA_CACHE_REGISTER: %s", strerror(-r));
            driver.close();
            return failf("cannot register %s", dc::kSensorClient);
        }
        std::this_thread::sleep_for(kRegisterRetry);
    }
}

Service::Service(dc::Driver& driver, bool debug_overlay) : driver_(driver), debug_(debug_overlay) {}

// Both sources carry a raw pointer to this object, so they must be gone before it is. For the
// watch, destroying detaches it from its context and the unref drops the reference kept in watch_.
Service::~Service()
{
    if (watch_) {
        g_source_destroy(watch_);
        g_source_unref(watch_);
    }
    if (timer_) g_source_remove(timer_);
}

Status Service::export_on(GDBusConnection* bus)
{
    auto obj = dbus::ExportedObject::create(bus, kObjectPath, kIntrospectionXml, kInterface);
    if (!obj) return fail(obj.error());
    object_ = std::move(*obj);
    object_->on_get(kProperty,
                    [this](GError**) -> GVariant* { return g_variant_new_uint16(level()); });
    return {};
}

void Service::name_acquired(GDBusConnection* bus)
{
    if (!debug_) return;
    overlay_ = std::make_unique<Overlay>(bus);
    overlay_->create();
}

void Service::start()
{
    dc::SensorRecord first{};
    if (int err = driver_.read(first))
        g_warning("ioctl DC_IOC_DATA_CACHE_READ: %s", strerror(err));
    watch();
    timer_ = g_timeout_add(guint(kEvaluationPeriod.count()), &Service::on_tick, this);
}

void Service::watch()
{
    // Each tick calls this, so a running watch is kept and only one that sample() removed is
    // replaced.
    if (watch_) return;
    watch_ = g_unix_fd_source_new(driver_.fd(), G_IO_IN);
    g_source_set_callback(watch_, G_SOURCE_FUNC(&Service::on_readable), this, nullptr);
    g_source_attach(watch_, g_main_context_get_thread_default());
}

gboolean Service::on_readable(gint, GIOCondition, gpointer data)
{
    static_cast<Service*>(data)->sample();
    // sample() may have destroyed the source during this call; G_SOURCE_CONTINUE does not bring it
    // back.
    return G_SOURCE_CONTINUE;
}

void Service::sample()
{
    dc::SensorRecord rec{};
    if (int err = driver_.read(rec)) {
        g_warning("ioctl DC_IOC_DATA_CACHE_READ: %s", strerror(err));
        // The descriptor may stay readable while reads fail: stop watching until the next
        // evaluation, which watches again, so a passing fault does not end sampling for good.
        g_source_destroy(watch_);
        g_source_unref(watch_);
        watch_ = nullptr;
        return;
    }
    auto s = dc::light_sample(rec);
    if (!s) {
        g_warning("Light sample %d x %d is negative, ignored", rec.words[0], rec.words[3]);
        return;
    }
    queue_.push(*s);
}

gboolean Service::on_tick(gpointer data)
{
    auto* self = static_cast<Service*>(data);
    self->evaluate();
    self->watch();
    return G_SOURCE_CONTINUE;
}

void Service::evaluate()
{
    std::vector<int32_t> samples = queue_.take_all();
    Evaluator::SampleHook hook;
    if (overlay_)
        hook = [this](int32_t s, const Evaluator::State& st) { overlay_->show(overlay_text(s, st)); };
    if (!eval_.pass(samples, hook)) return;
    if (object_) {
        if (auto ok = object_->emit_properties_changed({kProperty}); !ok)
            g_warning("Could not emit PropertiesChanged: %s", ok.error().message().c_str());
    }
}

} // namespace bwc::mellrane
