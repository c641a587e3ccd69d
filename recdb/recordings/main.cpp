// recordings: the CGI program behind the companion app's recordings API. One request per run;
// exactly one response on standard output; the exit status is always 0.
#include "recdb/recordings/cgi.h"

#include <frintel.h>
#include <nvlog.h>

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

void print_to_stdout(const gchar* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("Usage: %s\nCGI program: reads one JSON request (POST body) and prints one CGI response.\n", argv[0]);
        return 0;
    }
    nv_log_syslog();
    g_set_print_handler(print_to_stdout);
    const char* body = nullptr;
    if (CGI_save_env() == 0) body = CGI_get_query();
    recordings::SystemSarvikBus bus;
    const std::string out = recordings::handle_request(CGI_getenv("REQUEST_METHOD"), body, bus);
    // g_print's format would stop at a NUL; the response is text, printed as one piece.
    g_print("%s", out.c_str());
    CGI_cleanup();
    return 0;
}
