/* CGI request access for the platform's CGI programs.
 *
 * Stand-in for the platform's closed CGI library. CGI_save_env() captures the request the web
 * server handed over (its environment and, when CONTENT_LENGTH says so, the body from standard
 * input, at most CGI_BODY_MAX bytes); CGI_get_query() returns the body as text, NULL when there is
 * none; CGI_getenv() returns a captured variable; CGI_cleanup() releases it all.
 */
#ifndef FRINTEL_H
#define FRINTEL_H

#ifdef __cplusplus
extern "C" {
#endif

#define CGI_BODY_MAX (1024 * 1024)

/* 0 on success, -1 when the body could not be read whole (or is larger than CGI_BODY_MAX). */
int CGI_save_env(void);
const char* CGI_get_query(void);
const char* CGI_getenv(const char* name);
void CGI_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
