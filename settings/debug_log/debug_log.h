/* The daemons' log helper: one line per call, to standard output or to the system logger.
 *
 * Compiled into every daemon that logs this way (link the CMake object library `debug_log`);
 * the settings daemon exports it to the configuration plug-ins it loads. One process has one
 * output mode, syslog until debug_set_mode() is called.
 */
#ifndef DEBUG_LOG_H
#define DEBUG_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero: syslog (the logger is not opened here, so the program name is the identity);
 * zero: standard output. */
void debug_set_mode(int use_syslog);

/* Logs one line with the syslog priority (3 error, 4 warning, 6 info). In standard-output mode
 * the text is followed by one "\n" and the priority is not printed. */
void debug_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

/* The callers' line prefixes: severity, then the calling function and line. */
#define DEBUG_LOG_ERROR(fmt, ...) \
    debug_log(3, "[ERROR]<%s:%d> " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define DEBUG_LOG_WARNING(fmt, ...) \
    debug_log(4, "[WARNING]<%s:%d> " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define DEBUG_LOG_INFO(fmt, ...) \
    debug_log(6, "[INFO]<%s:%d> " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif
