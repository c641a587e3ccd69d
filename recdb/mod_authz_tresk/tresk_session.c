#include "tresk_session.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

int tresk_session_live(char* line, long long now, const char** user)
{
    char* first = strchr(line, ':');
    char* second = first ? strchr(first + 1, ':') : NULL;
    if (!second) return 0;
    *first = '\0';
    *second = '\0';
    char* end = NULL;
    errno = 0;
    long long created = strtoll(line, &end, 10);
    if (errno || end == line || *end) return 0;
    const char* validity_text = second + 1;
    errno = 0;
    double validity = strtod(validity_text, &end);
    if (errno || end == validity_text || *end || !isfinite(validity)) return 0;

    if (created > now) return 0;
    /* A creation time far enough in the past makes now - created overflow; the age is then taken
     * in floating point, where it is simply very large. */
    long long age_s;
    double age = __builtin_sub_overflow(now, created, &age_s) ? (double)now - (double)created : (double)age_s;
    if (age > validity) return 0;
    *user = first + 1;
    return 1;
}
