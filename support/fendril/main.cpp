// fendril: warns in the log while the main video stream's bitrate stays above its warning level.
#include "monitor.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s\n\nWatches the bitrate of the main video stream (1920x1080 or 1280x720) "
               "and logs\na warning when, within 121 one-second passes, samples were above the "
               "warning\nlevel. Levels in bits per second from BWC_BITRATE_WARNING and "
               "BWC_BITRATE_MAX\n(defaults by resolution). Runs until it is stopped.\n",
               argv[0]);
        return 0;
    }
    using namespace bwc::fendril;
    // A value that is not a plain number becomes 0 like an unset one, and the monitor then fills
    // in the default for the resolution.
    Levels env{level_from_env(getenv("BWC_BITRATE_WARNING")), level_from_env(getenv("BWC_BITRATE_MAX"))};
    // Declared before the monitor, which keeps a reference to it and cancels its timer there when
    // destroyed.
    bwc::GLibTimers timers;
    Monitor monitor(timers, env, [](const std::string& line) {
        fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
    });
    // The first look happens inside this call; later looks and passes come from timers.
    monitor.start();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
