// The audited resource: which requests are recorded under which resource, and which are refused
// before the audit.
#include "tresk_resource.h"

#include "form_unescape.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs the real builder with form_unescape in place of the server's decoder. A row passes when
// both the returned code and the string match, so a refusal for the wrong reason fails too.
TEST(TreskResource, DecodedQueryOrRefusal)
{
    struct Case {
        const char* what;
        const char* uri;
        const char* path_info;
        // nullptr and "" are different inputs: without a query the resource is the bare path,
        // while an empty query still adds the "?" and gives "/m?".
        const char* args;
        tresk_resource_refusal refusal;
        // nullptr marks a refused row and selects the check for a NULL result below.
        const char* resource;
    };
    // Two rows pin the order of steps. "n=%2541" is decoded once, to "%41", and must not be
    // decoded again to "A". In "id=1&i%64=2" the second name becomes "id" (0x64 is "d"), so the
    // duplicate is found only because names are compared after decoding.
    const Case cases[] = {
        {"no query", "/cgi-bin/media/get", nullptr, nullptr, TRESK_RESOURCE_OK, "/cgi-bin/media/get"},
        {"empty path info", "/cgi-bin/media/get", "", "id=3", TRESK_RESOURCE_OK, "/cgi-bin/media/get?id=3"},
        {"names and values decoded", "/m", nullptr, "id=3&file=a%2Fb+c&flag", TRESK_RESOURCE_OK,
         "/m?id=3&file=a/b c&flag"},
        {"empty items and names kept", "/m", nullptr, "a=1&&=x&=y&", TRESK_RESOURCE_OK, "/m?a=1&&=x&=y&"},
        {"empty query", "/m", nullptr, "", TRESK_RESOURCE_OK, "/m?"},
        {"8-bit bytes kept", "/m", nullptr, "n=%C3%A9", TRESK_RESOURCE_OK, "/m?n=\xC3\xA9"},
        {"a percent sign decoded stays", "/m", nullptr, "n=%2541", TRESK_RESOURCE_OK, "/m?n=%41"},
        {"path info", "/m", "/x", nullptr, TRESK_RESOURCE_PATH_INFO, nullptr},
        {"no path", nullptr, nullptr, nullptr, TRESK_RESOURCE_BAD_URI, nullptr},
        {"question mark in the path", "/m?x", nullptr, "id=1", TRESK_RESOURCE_BAD_URI, nullptr},
        {"hash in the path", "/m#x", nullptr, nullptr, TRESK_RESOURCE_BAD_URI, nullptr},
        {"name twice", "/m", nullptr, "id=1&id=2", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"name twice in another case", "/m", nullptr, "id=1&ID=2", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"name twice once encoded", "/m", nullptr, "id=1&i%64=2", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"encoded ampersand", "/m", nullptr, "id=1%262", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"encoded equals in a name", "/m", nullptr, "i%3Dd=1", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"second equals", "/m", nullptr, "id=1=2", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"encoded question mark", "/m", nullptr, "id=%3F", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"encoded hash", "/m", nullptr, "%23=1", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"control character", "/m", nullptr, "id=1%0A", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"escaped NUL", "/m", nullptr, "id=1%00", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"bad escape", "/m", nullptr, "id=%zz", TRESK_RESOURCE_BAD_QUERY, nullptr},
        {"escape cut short", "/m", nullptr, "id=%4", TRESK_RESOURCE_BAD_QUERY, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null marker, so the refused rows prove that the function itself stores
        // NULL.
        char* resource = reinterpret_cast<char*>(1);
        EXPECT_EQ(tresk_audited_resource(c.uri, c.path_info, c.args, form_unescape, &resource), c.refusal);
        if (c.resource) {
            EXPECT_STREQ(resource, c.resource);
        } else {
            EXPECT_EQ(resource, nullptr);
        }
        // The string comes from malloc(); for refused rows this is free(NULL), which does nothing.
        free(resource);
    }
}

} // namespace
