// FastCGI responder on a UNIX socket for the camera's web server: the daemon names the socket, the
// group that may connect, and the paths it serves; requests to those paths reach its callbacks on
// the GLib main context that was current when the responder was created, one request at a time.
#pragma once

#include <glib.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOBRIN_ERROR (hobrin_error_quark())
GQuark hobrin_error_quark(void);

enum hobrin_error_code {
    HOBRIN_ERROR_FAILED = 1,   // a system call failed (the message names it)
    HOBRIN_ERROR_INVALID = 2,  // bad argument: path too long, unknown group, duplicate path
    HOBRIN_ERROR_IO = 3,       // the response could not be written
};

typedef struct hobrin hobrin;
typedef struct hobrin_request hobrin_request;

// Runs for each request to a registered path, with the record given at registration. What the
// callback has not written when it returns is lost; a callback that writes nothing leaves the web
// server with an empty response.
typedef void (*hobrin_request_cb)(hobrin_request* request, void* record);

// Listens on `socket_path` (a stale socket there is removed; any other kind of file is refused),
// backlog `backlog`, socket mode 0660 with group `group`, its directory created 0750 with the same
// group when missing. `app_name` names the responder in log lines.
hobrin* hobrin_create(const char* socket_path, const char* app_name, const char* group, int backlog,
                      GError** error);
// `path` is compared with the request's SCRIPT_NAME exactly. A path registered twice is refused.
gboolean hobrin_add_path(hobrin* responder, const char* path, hobrin_request_cb callback, void* record,
                         GError** error);
// Closes the socket, unlinks it (when it is still ours) and frees the responder.
void hobrin_release(hobrin* responder);

// A newly allocated copy of a CGI variable of the request (g_free), or NULL.
char* hobrin_read_parameter(hobrin_request* request, const char* name);
// REQUEST_METHOD and CONTENT_TYPE, or NULL; valid until the callback returns.
const char* hobrin_request_method(hobrin_request* request);
const char* hobrin_request_content_type(hobrin_request* request);
// CONTENT_LENGTH: 0 when absent, -1 when it is not a plain decimal number (no sign, no blanks).
gssize hobrin_request_content_length(hobrin_request* request);
// Reads up to `length` bytes of the body (more than the announced length when the web server sent
// more). Returns the number read; fewer than asked means the body has ended.
gssize hobrin_read_request_body(hobrin_request* request, char* buffer, gsize length);
// Sends `text` (`length` bytes, or up to its terminating NUL when -1) as response: a "Status:"
// line, headers, an empty line and the body. Returns the bytes written or -1 with `error`.
gssize hobrin_write_response(hobrin_request* request, const char* text, gssize length, GError** error);

#ifdef __cplusplus
}
#endif
