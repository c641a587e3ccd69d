// lumbrin-min-responder: the smallest FastCGI responder on libfcgi, for the benchmark's
// comparison: it listens where the companion-app daemon does, reads each request's body and
// answers every request with the same bytes, read once from a file.
#include <fcgiapp.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4 || !std::strcmp(argv[1], "--help")) {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "Usage: lumbrin-min-responder SOCKET GROUP REPLY_FILE\n"
                     "Answers every FastCGI request on SOCKET (0660, GROUP) with the bytes of REPLY_FILE.\n");
        return argc == 2 ? 0 : 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    const std::string reply((std::istreambuf_iterator<char>(in)), {});
    const group* gr = getgrnam(argv[2]);
    if (reply.empty() || !gr) {
        std::fprintf(stderr, "lumbrin-min-responder: no reply text or no group '%s'\n", argv[2]);
        return 1;
    }
    unlink(argv[1]);
    if (FCGX_Init() != 0) return 1;
    const int fd = FCGX_OpenSocket(argv[1], 20);
    if (fd < 0 || chown(argv[1], geteuid(), gr->gr_gid) != 0 || chmod(argv[1], 0660) != 0) {
        std::perror("lumbrin-min-responder: socket");
        return 1;
    }
    std::printf("lumbrin-min-responder: ready\n");
    std::fflush(stdout);
    FCGX_Request req;
    FCGX_InitRequest(&req, fd, 0);
    char buf[4096];
    while (FCGX_Accept_r(&req) >= 0) {
        while (FCGX_GetStr(buf, sizeof buf, req.in) > 0) {
        }
        FCGX_PutStr(reply.data(), int(reply.size()), req.out);
        FCGX_Finish_r(&req);
    }
    return 0;
}
