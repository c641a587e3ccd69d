// pty-over: lays the slave side of a new pty over a device path (a bind mount) and runs a command
// with the master side on a descriptor, so that a program which opens the device talks to the
// command instead. Only inside the test sandbox's own mount namespace: the path is never opened,
// and outside the sandbox nothing is mounted at all.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void usage(FILE* f)
{
    std::fprintf(f,
                 "Usage: pty-over [--fd N] PATH -- COMMAND [ARG...]\n"
                 "Inside the test sandbox only: makes a pty, bind-mounts its slave over PATH (which\n"
                 "is never opened) and runs COMMAND with the master on descriptor N (default 3).\n"
                 "Refuses to run outside the sandbox's mount namespace.\n");
}

std::string ns_of(const char* proc)
{
    char buf[128] = {};
    ssize_t n = readlink(proc, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The sandbox's pid 1 is its inner shell, in the sandbox's mount namespace; outside the sandbox
// pid 1 is the machine's init.
bool inside_sandbox(std::string& why)
{
    std::ifstream cmd("/proc/1/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (text.find(std::string("--bwc-sandbox-inner") + '\0') == std::string::npos) {
        why = "pid 1 is not the test sandbox";
        return false;
    }
    std::string self = ns_of("/proc/self/ns/mnt"), init = ns_of("/proc/1/ns/mnt");
    if (self.empty() || self != init) {
        why = "not in the sandbox's mount namespace";
        return false;
    }
    struct stat st;
    if (stat("/run/bwc-sandbox", &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "/run/bwc-sandbox is missing";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int fd_no = 3;
    int i = 1;
    if (i < argc && (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help"))) {
        usage(stdout);
        return 0;
    }
    if (i + 1 < argc && !std::strcmp(argv[i], "--fd")) {
        fd_no = std::atoi(argv[i + 1]);
        i += 2;
    }
    if (i + 2 >= argc || std::strcmp(argv[i + 1], "--") != 0 || fd_no < 3) {
        usage(stderr);
        return 2;
    }
    const char* target = argv[i];
    char** command = argv + i + 2;

    std::string why;
    if (!inside_sandbox(why)) {
        std::fprintf(stderr, "pty-over: refusing to run outside the test sandbox (%s)\n", why.c_str());
        return 3;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "pty-over: cannot make a pty: %s\n", strerror(errno));
        return 1;
    }
    const char* slave = ptsname(master);
    struct stat sst, tst;
    if (!slave || stat(slave, &sst) != 0) {
        std::fprintf(stderr, "pty-over: no slave for the pty\n");
        return 1;
    }
    if (lstat(target, &tst) != 0) {
        std::fprintf(stderr, "pty-over: %s: %s\n", target, strerror(errno));
        return 1;
    }
    // A pty laid over the path before (by an earlier run in this sandbox) is taken away first;
    // UNIX 98 pty slaves have the majors 136 to 143.
    while (S_ISCHR(tst.st_mode) && major(tst.st_rdev) >= 136 && major(tst.st_rdev) <= 143) {
        if (umount2(target, MNT_DETACH) != 0 || lstat(target, &tst) != 0) break;
    }
    if (mount(slave, target, nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "pty-over: cannot bind %s over %s: %s\n", slave, target, strerror(errno));
        return 1;
    }
    // Whoever opens the path now gets the pty, and nothing else.
    if (stat(target, &tst) != 0 || tst.st_rdev != sst.st_rdev) {
        umount2(target, MNT_DETACH);
        std::fprintf(stderr, "pty-over: %s does not lead to %s after the mount\n", target, slave);
        return 1;
    }
    if (master != fd_no) {
        if (dup2(master, fd_no) < 0) {
            std::fprintf(stderr, "pty-over: dup2: %s\n", strerror(errno));
            return 1;
        }
        close(master);
    }
    std::fprintf(stderr, "pty-over: %s is %s\n", target, slave);
    execvp(command[0], command);
    std::fprintf(stderr, "pty-over: cannot run %s: %s\n", command[0], strerror(errno));
    return 127;
}
