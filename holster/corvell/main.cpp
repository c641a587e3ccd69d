// corvell: the Bluetooth pairing-state service (com.norv.corvell). No options.
#include "holster/corvell/service.h"

#include <cstdio>
#include <cstring>

// Refuses every argument: -h or --help prints the usage to stdout and returns 0, anything else
// prints it to stderr and returns 1. Without arguments it serves from kBaseDir.
int main(int argc, char** argv)
{
    if (argc > 1) {
        bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fprintf(help ? stdout : stderr,
                     "Usage: corvell\nServes com.norv.corvell: GetState and SetState of BlueZ's stored pairings "
                     "under %s.\n", bwc::corvell::kBaseDir);
        return help ? 0 : 1;
    }
    return bwc::corvell::serve(bwc::corvell::kBaseDir);
}
