// lumbrin: the camera's daemon for the companion phone app.
#include "companion/lumbrin/lumbrin_daemon.h"

#include <cstdio>

int main(int argc, char** argv)
{
    lumbrin::lumbrin_options options;
    std::string text;
    if (auto status = lumbrin::lumbrin_parse_options(argc, argv, &options, &text)) {
        std::fputs(text.c_str(), stderr);
        return *status;
    }
    return lumbrin::lumbrin_run(options);
}
