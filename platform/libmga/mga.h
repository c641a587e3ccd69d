/* Assistance-data transfer to the GNSS receiver (stand-in).
 *
 * The library splits assistance data into UBX frames and hands them, one at a time, to the
 * caller's write callback; with flow control MGA_FLOW_SMART the next frame goes out when the
 * receiver's MGA-ACK for the previous one is given to mgaProcessReceiverMessage. A frame left
 * unacknowledged for the message time-out is written again up to the retry count, then reported as
 * failed (MGA_PROGRESS_MSG_FAILED) and the transfer moves on.
 *
 * Every call returns 0 on success. The library keeps one state for the process and promises no
 * thread safety: callers serialise all calls. Callbacks run inside the call that caused them. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int MgaResult;

enum {
    MGA_OK = 0,
    MGA_ERR_STATE = 1,     /* not initialised, not configured, no session, or busy */
    MGA_ERR_ARGUMENT = 2,  /* a null pointer, a bad length or a bad configuration */
    MGA_ERR_NO_DATA = 3,   /* no whole UBX frame, or no data for the asked day */
    MGA_ERR_MEMORY = 4,
};

enum {
    MGA_FLOW_SMART = 2, /* one frame in flight, the next on its acknowledgement */
};

typedef struct MgaFlowConfig {
    int32_t msg_timeout_ms; /* > 0 */
    int32_t retry_count;    /* resends before a frame counts as failed, >= 0 */
    int32_t flow_control;   /* MGA_FLOW_SMART */
} MgaFlowConfig;

/* Progress types given to the progress callback. */
enum {
    MGA_PROGRESS_MSG_SENT = 0,      /* a frame went out (info: sequence) */
    MGA_PROGRESS_DONE = 1,          /* every frame was acknowledged, refused or failed */
    MGA_PROGRESS_MSG_ACKED = 2,     /* the receiver accepted a frame (info: sequence) */
    MGA_PROGRESS_MSG_FAILED = 3,    /* refused or unanswered (info: sequence, reason) */
    MGA_PROGRESS_SESSION_START = 4, /* a transfer began (info: frame count in sequence) */
    MGA_PROGRESS_TERMINATED = 5,    /* the session stopped with frames outstanding (info: reason) */
};

/* Failure reasons: a refusal carries the receiver's own info code (0-255); these are the library's. */
enum {
    MGA_REASON_TIMEOUT = 0x100,      /* no acknowledgement after the last resend */
    MGA_REASON_SESSION_STOPPED = 0x01, /* TERMINATED: mgaSessionStop during a transfer */
};

typedef struct MgaEventInfo {
    int32_t sequence; /* 0-based index of the frame in the transfer */
    int32_t reason;
} MgaEventInfo;

typedef void (*MgaProgressCallback)(int type, void* context, const MgaEventInfo* info);
typedef void (*MgaWriteCallback)(void* context, const uint8_t* bytes, int count);

typedef struct MgaEventHandlers {
    MgaProgressCallback progress;
    MgaWriteCallback write;
} MgaEventHandlers;

typedef struct MgaDate {
    uint16_t year;  /* e.g. 2026 */
    uint8_t month;  /* 1-12 */
    uint8_t day;    /* 1-31 */
} MgaDate;

enum {
    MGA_TIME_ABSOLUTE = 1,
};

typedef struct MgaTimeAdjust {
    int32_t mode; /* MGA_TIME_ABSOLUTE */
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    uint16_t accuracy_s;
    uint32_t accuracy_ns;
} MgaTimeAdjust;

MgaResult mgaInit(void);
MgaResult mgaDeinit(void);

/* Keeps the three pointers (not copies): they must stay valid until mgaDeinit. */
MgaResult mgaConfigure(const MgaFlowConfig* flow, const MgaEventHandlers* handlers, void* context);

MgaResult mgaSessionStart(void);
/* Ends the session; frames still outstanding are dropped with MGA_PROGRESS_TERMINATED. */
MgaResult mgaSessionStop(void);

/* The MGA-ANO frames of `date` (UTC) out of offline data, in their order, in a buffer allocated
 * with malloc (the caller frees it). None for that day: MGA_ERR_NO_DATA. */
MgaResult mgaGetTodaysOfflineData(const MgaDate* date, const uint8_t* data, int32_t length,
                                  uint8_t** today, int32_t* today_length);

/* Starts a transfer of the whole UBX frames in `data` (bytes between frames are skipped). With a
 * time adjustment an MGA-INI-TIME_UTC frame goes first. `position` must be null (not supported).
 * The first frame is written before this returns. */
MgaResult mgaSessionSendDatabaseData(const uint8_t* data, int32_t length,
                                     const MgaTimeAdjust* time, const void* position);

/* One message from the receiver; an MGA-ACK matching the frame in flight advances the transfer.
 * Other messages are ignored (MGA_OK). */
MgaResult mgaProcessReceiverMessage(const uint8_t* message, int32_t length);

/* Resends or fails the frame in flight when its time-out has passed. Not initialised: non-zero. */
MgaResult mgaCheckForTimeOuts(void);

#ifdef __cplusplus
}
#endif
