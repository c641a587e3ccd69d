/* Log routing for the platform's daemons and tools.
 *
 * Stand-in for the platform's closed log library. nv_log_syslog() and nv_log_stdout() route the
 * process's GLib log output (g_message, g_warning, ...; debug lines only where G_MESSAGES_DEBUG
 * asks for them, as GLib does) and nv_log() to syslog (facility daemon, the program's name as
 * ident) or to standard output, one line each with the syslog priority prefix "<%d>" that the
 * journal reads. Either may be called again to switch; before either is called GLib logs as usual.
 */
#ifndef NVLOG_H
#define NVLOG_H

#ifdef __cplusplus
extern "C" {
#endif

void nv_log_syslog(void);
void nv_log_stdout(void);

/* One line at a syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO, ...), printf-style, to the target
 * chosen last (standard output when none was chosen). */
void nv_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
