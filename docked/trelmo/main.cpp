// trelmo: the camera's program in the docked state. No options; the controller endpoints come from
// SCU_INSECURE_ENDPOINT and SCU_SECURE_ENDPOINT.
#include "docked/common/websocket/websocket.h"
#include "docked/trelmo/trelmo.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    using namespace bwc;
    // Any argument prevents a session. --help or -h in first place prints the usage to stdout and
    // exits 0; anything else prints it to stderr and exits 2.
    if (argc > 1) {
        bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fprintf(help ? stdout : stderr,
                     "usage: trelmo\n"
                     "The docked session: prepares the camera for offload, keeps the secure session with the\n"
                     "controller on wss://$SCU_SECURE_ENDPOINT/docked and carries out its orders. The endpoints\n"
                     "default to %s:%s (insecure) and %s:%s (secure). Ends on SIGINT or SIGTERM.\n",
                     websocket::kDefaultScuAddress, websocket::kDefaultInsecurePort, websocket::kDefaultScuAddress,
                     websocket::kDefaultSecurePort);
        return help ? 0 : 2;
    }
    // Falling off the end of main gives exit status 0, so a failure status has to be set inside
    // Run.
    trelmo::Run();
}
