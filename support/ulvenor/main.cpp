// ulvenor: the core-dump subscription service, started on demand by the bus.
#include "service.h"
#include "subscriber.h"

#include "nvlog.h"
#include "zerrit.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Answered before the library is initialised, so the help text also works where that would
    // fail.
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s\n\nKeeps the single core-dump subscription (com.norv.Ulvenor1 on the "
               "system bus)\nin %s. Started on demand by the bus; stops after\n10 s without calls "
               "and on SIGHUP, SIGINT or SIGTERM.\n",
               argv[0], bwc::ulvenor::kSubscriberFile);
        return 0;
    }
    nv_log_syslog();
    GError* err = nullptr;
    if (!zerrit_init(&err)) {
        g_critical("Failed to initialize libzerrit: %s", err->message);
        g_error_free(err);
        return 1;
    }
    // The Service is a temporary that dies at the end of this statement, so its destructor has
    // given up the sources, name and loop before the library is released.
    int rc = bwc::ulvenor::Service(bwc::ulvenor::kSubscriberFile).run();
    zerrit_release();
    return rc;
}
