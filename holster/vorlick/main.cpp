// vorlick: connects the camera to its Bluetooth LE holster sensor and turns "unholstered" into a
// recording start. One run serves one connection.
#include "holster/vorlick/adapter.h"
#include "holster/vorlick/daemon.h"

#include <cstdio>

int main(int argc, char** argv)
{
    auto parsed = bwc::vorlick::parse_options(argc, argv);
    if (!parsed.options) {
        std::fputs(parsed.text.c_str(), stderr);
        return parsed.exit_status;
    }
    // A name that is no object-path element would make every bus call on the adapter abort.
    if (!bwc::vorlick::valid_adapter_name(parsed.options->adapter)) {
        std::fprintf(stderr, "Error: %s\n", "Invalid adapter name");
        return 1;
    }
    return bwc::vorlick::run(*parsed.options);
}
