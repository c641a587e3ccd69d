// Platform events: the battery service's low-power signals, the battery over-temperature monitor,
// the LED intensity, and the video input (vsync loss, input change, input ready) with its status
// read at start and a probe every 120 s. Each subscription names the service that sends the
// signal, so that no other client of the bus can forge one.
#pragma once

#include "kestrove.h"

#define KESTROVE_BATTERY_NAME "com.norv.bwc.Prandel"
#define KESTROVE_TEMPERATURE_NAME "com.norv.TemperatureController"
#define KESTROVE_INTENSITY_NAME "com.norv.bwc.Mellrane"
#define KESTROVE_VIDEO_NAME "com.norv.Krasna1"

inline constexpr double KESTROVE_OVER_TEMPERATURE_C = 65.0;
inline constexpr bwc::Millis KESTROVE_OVER_TEMPERATURE_WAIT{4600};
inline constexpr bwc::Millis KESTROVE_VSYNC_RECOVERY{3000};
inline constexpr bwc::Millis KESTROVE_VIDEO_PROBE_INTERVAL{120000};
inline constexpr guint32 KESTROVE_MAIN_KEY = 0x1001;

// Subscribes to the seven signals and registers the temperature monitor; every failure is logged
// and the rest goes on.
void kestrove_subscribe_events(kestrove_ctx* ctx);
void kestrove_unsubscribe_events(void);

// Reads the current video input at start and reports the extension camera.
void kestrove_read_ext_camera_status(kestrove_ctx* ctx);

// Probes the video service now and every 120 s after (skipped during a switch).
void kestrove_start_video_probe(kestrove_ctx* ctx);
void kestrove_probe_video(kestrove_ctx* ctx, bool forced);

// The helmet camera's device node (tests point it elsewhere; null restores it).
void kestrove_events_set_helmet_path(const char* path);

// The handlers, as the signals reach them.
void kestrove_on_low_power(kestrove_ctx* ctx);
void kestrove_on_low_power_warning(kestrove_ctx* ctx, guint32 capacity);
void kestrove_on_temperature(kestrove_ctx* ctx, gint32 monitor_id);
void kestrove_on_intensity(kestrove_ctx* ctx, GVariant* params);
void kestrove_on_vsync_loss(kestrove_ctx* ctx, gboolean lost);
void kestrove_on_new_vin(kestrove_ctx* ctx, guint32 input);
void kestrove_on_video_started(kestrove_ctx* ctx);
