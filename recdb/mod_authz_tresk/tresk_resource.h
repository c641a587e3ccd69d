/* The resource an audited request is recorded under: the decoded request path and its query with
 * every name and value decoded, in the form the audit server splits it by ("&" between items, "="
 * between a name and its value). Built without the web server's headers so that it is tested and
 * fuzzed on its own; the module passes the server's URL decoder. */
#ifndef TRESK_RESOURCE_H
#define TRESK_RESOURCE_H

#ifdef __cplusplus
extern "C" {
#endif

enum tresk_resource_refusal {
    TRESK_RESOURCE_OK = 0,
    TRESK_RESOURCE_PATH_INFO, /* path info after the program */
    TRESK_RESOURCE_BAD_URI,   /* no path, or one holding "?" or "#" */
    TRESK_RESOURCE_BAD_QUERY, /* a name or value that does not decode, could change how the query
                                 is split, holds a control character, or a name given twice */
};

/* Decodes one form-encoded name or value in place ("+" is a space, "%XX" a byte); returns 0 when
 * it decoded. */
typedef int (*tresk_unescape_fn)(char* text);

/* `uri` the decoded path, `path_info` what followed the program (may be NULL), `args` the raw
 * query (NULL without one). On TRESK_RESOURCE_OK `*resource` is a malloc()ed string the caller
 * frees; otherwise it is NULL. */
enum tresk_resource_refusal tresk_audited_resource(const char* uri, const char* path_info, const char* args,
                                                   tresk_unescape_fn unescape, char** resource);

#ifdef __cplusplus
}
#endif

#endif
