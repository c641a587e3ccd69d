// bixel: opens a serial port once, without making it the controlling terminal, and closes it
// again after 100 ms (opening the port is what sets its line up).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr size_t kMaxPathChars = 31;
constexpr long kHoldNs = 100L * 1000 * 1000;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        printf("Usage: %s /dev/ttySx\n", argv[0]);
        return 255;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        printf("Usage: %s /dev/ttySx\n\nOpens the serial port (read-write, never as the controlling "
               "terminal),\nholds it open for 100 ms and closes it. Only the first 31 characters of "
               "the\npath are used. Exit status 0, or 255 on a usage or open error.\n",
               argv[0]);
        return 0;
    }
    std::string path(argv[1], strnlen(argv[1], kMaxPathChars));
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror("open");
        return 255;
    }
    timespec hold{0, kHoldNs};
    while (nanosleep(&hold, &hold) != 0 && errno == EINTR) {}
    close(fd);
    return 0;
}
