#include "tresk_resource.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static int has_control(const char* s)
{
    for (; *s; ++s)
        if (iscntrl((unsigned char)*s)) return 1;
    return 0;
}

/* The query as the audit server will split it: every name and value decoded, none that could
 * change how it is split, and no name twice (names compared without case). The items are decoded
 * in place in `query`, each ending in a NUL, and joined again into a new string; NULL when the
 * query must be refused (or memory ran out). */
static char* normalise_query(char* query, tresk_unescape_fn unescape)
{
    size_t count = 1;
    for (const char* c = query; *c; ++c)
        if (*c == '&') ++count;
    const char** names = calloc(count, sizeof *names);
    const char** values = calloc(count, sizeof *values);
    char* out = NULL;
    if (!names || !values) goto done;
    size_t n = 0, length = 0;
    /* Empty items are kept: the audit server refuses them where they matter. */
    for (char* tok = query;;) {
        char* amp = strchr(tok, '&');
        if (amp) *amp = '\0';
        char* eq = strchr(tok, '=');
        char* name = tok;
        char* value = NULL;
        if (eq) {
            *eq = '\0';
            value = eq + 1;
        }
        if (unescape(name) || (value && unescape(value))) goto done;
        if (strpbrk(name, "&=?#") || (value && strpbrk(value, "&=?#"))) goto done;
        if (has_control(name) || (value && has_control(value))) goto done;
        if (*name)
            for (size_t i = 0; i < n; ++i)
                if (*names[i] && strcasecmp(names[i], name) == 0) goto done;
        names[n] = name;
        values[n] = value;
        length += strlen(name) + (value ? 1 + strlen(value) : 0) + 1;
        ++n;
        if (!amp) break;
        tok = amp + 1;
    }
    out = malloc(length);
    if (!out) goto done;
    char* p = out;
    for (size_t i = 0; i < n; ++i) {
        if (i) *p++ = '&';
        size_t l = strlen(names[i]);
        memcpy(p, names[i], l);
        p += l;
        if (values[i]) {
            *p++ = '=';
            l = strlen(values[i]);
            memcpy(p, values[i], l);
            p += l;
        }
    }
    *p = '\0';
done:
    free(names);
    free(values);
    return out;
}

enum tresk_resource_refusal tresk_audited_resource(const char* uri, const char* path_info, const char* args,
                                                   tresk_unescape_fn unescape, char** resource)
{
    *resource = NULL;
    if (path_info && *path_info) return TRESK_RESOURCE_PATH_INFO;
    if (!uri || strchr(uri, '?') || strchr(uri, '#')) return TRESK_RESOURCE_BAD_URI;
    if (!args) {
        *resource = strdup(uri);
        return *resource ? TRESK_RESOURCE_OK : TRESK_RESOURCE_BAD_QUERY;
    }
    char* items = strdup(args);
    char* query = items ? normalise_query(items, unescape) : NULL;
    free(items);
    if (!query) return TRESK_RESOURCE_BAD_QUERY;
    const size_t ul = strlen(uri), ql = strlen(query);
    *resource = malloc(ul + 1 + ql + 1);
    if (*resource) {
        memcpy(*resource, uri, ul);
        (*resource)[ul] = '?';
        memcpy(*resource + ul + 1, query, ql + 1);
    }
    free(query);
    return *resource ? TRESK_RESOURCE_OK : TRESK_RESOURCE_BAD_QUERY;
}
