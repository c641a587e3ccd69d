// MKV to MP4 remuxing while uploading: a GStreamer pipeline per conversion (no re-encoding) writes
// the MP4 into a pipe whose read end the caller uploads. One conversion runs at a time on one
// worker; the queue thread "convqmon" hands queued jobs to it. Errors are in the domain "mkv2mp4".
#pragma once

#include <glib.h>

#include <cstdint>

namespace velmar {

inline constexpr const char* kConvDomain = "mkv2mp4";

enum ConvStatus {
    CONV_NONE = 0,
    CONV_ABORTED = 1,
    CONV_SUCCESS = 2,
    CONV_IN_PROGRESS = 3,
    CONV_FAILED = 4,
    CONV_QUEUED = 5,
    CONV_NOT_FOUND = 6,
    CONV_CORRUPT = 7,
    CONV_INVALID = 8,
};
const char* conv_status_str(int status);
// ABORTED, FAILED, NOT FOUND or CORRUPT/UNCONVERTIBLE.
bool conv_status_failed(int status);
// QUEUED or IN PROGESS.
bool conv_status_active(int status);

// Called once per job, with the job's end status, its running time and the error (valid during the
// call only; null on success).
using conv_finished_cb = void (*)(int cid, int status, int64_t running_us, void* ctx_ud, void* job_ud,
                                  const GError* error);
// Called at most once per job when the converted data starts to flow into the pipe.
using conv_dataready_cb = void (*)(int cid, int64_t first_data_us, void* ctx_ud, void* job_ud);

// Watchdog limits. The watchdog element fires when no buffer passed it for `element_timeout_ms`;
// the tick watchdog fires when the pipeline made no progress (no buffer read from the file and
// none written to the pipe) for `stall_ticks` ticks of `tick_ms`.
struct conv_limits {
    int element_timeout_ms = 700000;
    int tick_ms = 500;
    int stall_ticks = 2001;
};

struct conv_ctx;

// `tmpdir` (may be null) holds the muxer's fast-start files; it is created when missing.
conv_ctx* conv_mkv_mp4_create(const char* tmpdir, conv_finished_cb finished, conv_dataready_cb dataready,
                              void* user_data, GError** error, const conv_limits& limits = {});
// Queues a conversion of `src`; `read_fd` receives the pipe's read end (the caller's to close).
// Returns the conversion id, or -1 with `error` (the finished handler has then been called).
int conv_mkv_mp4_convert(conv_ctx* ctx, const char* src, int* read_fd, bool at_front, void* job_ud,
                         GError** error);
int conv_mkv_mp4_status(conv_ctx* ctx, int cid);
// Sets the abort flag of one job, or of all with -1; false when no job was found.
bool conv_mkv_mp4_abort(conv_ctx* ctx, int cid);
// Jobs queued or running.
unsigned conv_mkv_mp4_processing(conv_ctx* ctx);
void conv_mkv_mp4_dump_status(conv_ctx* ctx);
void conv_mkv_mp4_free(conv_ctx* ctx);

} // namespace velmar
