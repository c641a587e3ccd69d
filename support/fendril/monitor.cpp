/*
 * Looks for the main video stream, samples its bitrate once a second and logs one warning for a
 * window that had samples above the warning level. A scan either keeps a reference to the stream
 * and starts the repeating pass, or arms a single rescan 30 seconds later. A pass that finds the
 * stream stopped drops the reference and goes back to rescanning. The pass and the rescan share
 * one timer id, so one takes over from the other. Levels and window counters outlive the stream
 * and carry on with the next one found.
 */
#include "monitor.h"

#include "base/error.h"
#include "krasna.h"

#include <climits>

namespace bwc::fendril {

namespace {

struct Resolution {
    uint32_t width, height;
    Levels levels;
};
constexpr Resolution kResolutions[] = {
    {1920, 1080, {15500000, 18000000}},
    {1280, 720, {9000000, 10000000}},
};

// Gives the table entry for a stream with format 0 and one of the listed sizes, else null. The
// entry is static, so the pointer stays valid after the stream is released.
const Resolution* main_resolution(KrasnaStream* s)
{
    KrasnaMap* settings = krasna_stream_get_settings(s);
    if (!settings) return nullptr;
    // A missing format counts as not 0, a missing size as 0.
    uint32_t format = krasna_map_get_uint32(settings, "format", UINT32_MAX);
    uint32_t width = krasna_map_get_uint32(settings, "width", 0);
    uint32_t height = krasna_map_get_uint32(settings, "height", 0);
    krasna_map_unref(settings);
    if (format != 0) return nullptr;
    for (const auto& r : kResolutions)
        if (r.width == width && r.height == height) return &r;
    return nullptr;
}

} // namespace

uint32_t level_from_env(const char* value)
{
    if (!value || !*value) return 0;
    uint64_t n = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        // Checked after every digit, so n is at most 4294967295 here and the product fits 64 bits
        // however long the text is.
        n = n * 10 + uint64_t(*p - '0');
        if (n > UINT32_MAX) return 0;
    }
    return uint32_t(n);
}

Monitor::Monitor(Timers& timers, Levels env, Log log)
    : timers_(timers), levels_(env), log_(std::move(log))
{
}

Monitor::~Monitor()
{
    // The timer callbacks capture this, so none may be left pending.
    if (timer_) timers_.cancel(timer_);
    release_stream();
}

void Monitor::start() { scan(); }

void Monitor::release_stream()
{
    if (stream_) g_object_unref(stream_);
    stream_ = nullptr;
}

void Monitor::rescan_later()
{
    timer_ = timers_.start(kRescan, [this] {
        // Cleared before the scan, because the scan stores the id of the next timer here; clearing
        // it afterwards would lose that id.
        timer_ = 0;
        scan();
        return false;
    });
}

void Monitor::scan()
{
    GError* err = nullptr;
    GList* all = krasna_stream_get_all(&err);
    if (err) {
        log_(strprintf("<3>Failed to get all streams: %s", err->message));
        g_error_free(err);
        g_list_free_full(all, g_object_unref);
        rescan_later();
        return;
    }
    const Resolution* found = nullptr;
    for (GList* l = all; l && !found; l = l->next) {
        if (!G_TYPE_CHECK_INSTANCE_TYPE(l->data, KRASNA_TYPE_STREAM)) continue;
        auto* s = KRASNA_STREAM(l->data);
        // The reference must be taken before the list is freed, since that drops the list's own.
        // The first match ends the loop.
        if ((found = main_resolution(s))) stream_ = KRASNA_STREAM(g_object_ref(s));
    }
    g_list_free_full(all, g_object_unref);
    if (!found) {
        rescan_later();
        return;
    }
    // The levels of the first main stream found stay in force from then on.
    if (!defaults_taken_) {
        // Each level is filled on its own: a warning level of 11000000 from the environment and no
        // maximum gives 11000000 and 18000000 at 1080p.
        if (levels_.warning == 0) levels_.warning = found->levels.warning;
        if (levels_.max == 0) levels_.max = found->levels.max;
        defaults_taken_ = true;
    }
    timer_ = timers_.start(kPass, [this] { return pass(); });
}

bool Monitor::pass()
{
    KrasnaMap* info = krasna_stream_get_info(stream_);
    // Missing info, or info without the flag, counts as stopped. This pass is not added to the
    // window, and returning false ends the repeating timer after the rescan has taken its place in
    // timer_.
    if (!info || !krasna_map_get_boolean(info, "running", FALSE)) {
        krasna_map_unref(info);
        release_stream();
        rescan_later();
        return false;
    }
    uint64_t bitrate = krasna_map_get_uint32(info, "statistics.bitrate", 0);
    krasna_map_unref(info);
    if (bitrate > levels_.warning) {
        ++above_;
        // Running mean in whole numbers: 16000000 followed by 17000000 gives (17000000 + 1 *
        // 16000000) / 2 = 16500000.
        mean_ = (bitrate + uint64_t(above_ - 1) * mean_) / above_;
    }
    // passes_ goes from 0 to 120, so the 121st call lands here. mean_ needs no reset: the first
    // sample of the next window multiplies it by 0.
    if (passes_ == kLastPass) {
        if (above_ > 0)
            log_(strprintf("<4>Bitrate of main video stream is about %llu for %u times, while max "
                           "bitrate is %u, so the ratecontroller is probably increasing "
                           "compression currently",
                           static_cast<unsigned long long>(mean_), above_, levels_.max));
        above_ = 0;
        passes_ = 0;
    } else {
        ++passes_;
    }
    return true;
}

} // namespace bwc::fendril
