// Quota shim, loaded with LD_PRELOAD into a program under test. User-quota reads (Q_GETQUOTA,
// USRQUOTA) are answered from the table file named by BWC_QUOTACTL, read anew on every call so a
// test can change answers while the program runs. Lines (first match wins, '#' starts a comment):
//
//     <device> <uid> <soft blocks> <hard blocks> <usage bytes>
//     <device> <uid> errno <number>
//
// where <device> or <uid> may be "*". A read no line matches, and every other request, goes to the
// kernel. Each user-quota read is appended to the file named by BWC_QUOTACTL_LOG as
// "<device> <uid>\n", so tests can count reads.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/quota.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using QuotactlFn = int (*)(int, const char*, int, caddr_t);

enum class Match { None, Answer, Error };

struct Answer {
    uint64_t soft = 0, hard = 0, usage = 0;
    int err = 0;
};

bool field_matches(const char* pattern, const char* value)
{
    return std::strcmp(pattern, "*") == 0 || std::strcmp(pattern, value) == 0;
}

Match look_up(const char* device, int id, Answer* out)
{
    const char* path = std::getenv("BWC_QUOTACTL");
    if (!path || !*path) return Match::None;
    FILE* f = std::fopen(path, "re");
    if (!f) return Match::None;
    char uid_text[24];
    std::snprintf(uid_text, sizeof uid_text, "%d", id);
    char line[1024];
    Match result = Match::None;
    while (result == Match::None && std::fgets(line, sizeof line, f)) {
        if (char* hash = std::strchr(line, '#')) *hash = '\0';
        char dev[512], uid[24], a[32], b[32], c[32];
        int n = std::sscanf(line, "%511s %23s %31s %31s %31s", dev, uid, a, b, c);
        if (n < 4 || !field_matches(dev, device ? device : "") || !field_matches(uid, uid_text))
            continue;
        if (std::strcmp(a, "errno") == 0) {
            out->err = std::atoi(b);
            result = Match::Error;
        } else if (n == 5) {
            out->soft = std::strtoull(a, nullptr, 10);
            out->hard = std::strtoull(b, nullptr, 10);
            out->usage = std::strtoull(c, nullptr, 10);
            result = Match::Answer;
        }
    }
    std::fclose(f);
    return result;
}

void log_read(const char* device, int id)
{
    const char* path = std::getenv("BWC_QUOTACTL_LOG");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[600];
    int n = std::snprintf(line, sizeof line, "%s %d\n", device ? device : "", id);
    if (n > 0) {
        ssize_t w = write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
        (void)w;
    }
    close(fd);
}

} // namespace

extern "C" int quotactl(int cmd, const char* special, int id, caddr_t addr)
{
    static QuotactlFn real = reinterpret_cast<QuotactlFn>(dlsym(RTLD_NEXT, "quotactl"));
    if (cmd == static_cast<int>(QCMD(Q_GETQUOTA, USRQUOTA))) {
        int saved = errno;
        log_read(special, id);
        Answer answer;
        Match m = look_up(special, id, &answer);
        errno = saved;
        if (m == Match::Error) {
            errno = answer.err;
            return -1;
        }
        if (m == Match::Answer) {
            auto* q = reinterpret_cast<struct dqblk*>(addr);
            std::memset(q, 0, sizeof *q);
            q->dqb_bsoftlimit = answer.soft;
            q->dqb_bhardlimit = answer.hard;
            q->dqb_curspace = answer.usage;
            q->dqb_valid = QIF_BLIMITS | QIF_SPACE;
            return 0;
        }
    }
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(cmd, special, id, addr);
}
