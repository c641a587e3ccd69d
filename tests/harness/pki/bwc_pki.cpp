// bwc-pki: writes a fresh test PKI (controller CA, server, client and rescue keys) into a directory.
#include "tests/harness/pki/pki.h"

#include <cstdio>
#include <cstring>
#include <string>

// Exit status is 0 on success or after the help text, 1 when the set could not be written, and 2
// for wrong usage.
int main(int argc, char** argv)
{
    std::string out, name = "scu-gen-1", serial = "ACC0000001";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it: with "--out d" at positions 1 and 2, the
        // loop goes on at 3. It exits directly when no argument is left, having no way to return
        // an error.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) { std::fprintf(stderr, "bwc-pki: %s needs a value\n", a.c_str()); std::exit(2); }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::printf("usage: bwc-pki --out DIR [--name SERVER_NAME] [--serial SERIAL]\n"
                        "Writes a fresh controller CA, server certificates (good, wrong name, expired,\n"
                        "foreign CA), the camera's client certificate and key, and a rescue key pair.\n");
            return 0;
        }
        if (a == "--out") out = value();
        else if (a == "--name") name = value();
        else if (a == "--serial") serial = value();
        else { std::fprintf(stderr, "bwc-pki: unknown option %s (see --help)\n", a.c_str()); return 2; }
    }
    // Also catches an empty value given explicitly.
    if (out.empty()) { std::fprintf(stderr, "bwc-pki: --out is required (see --help)\n"); return 2; }
    auto st = bwc::pki::write_set(out, name, serial);
    if (!st) { std::fprintf(stderr, "bwc-pki: %s\n", st.error().message().c_str()); return 1; }
    return 0;
}
