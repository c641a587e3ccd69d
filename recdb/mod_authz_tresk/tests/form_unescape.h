// A form decoder with the web server's rules, for running the resource builder without the server:
// "+" is a space, "%XX" a byte; a bad escape or an escaped NUL is an error (the text is still
// decoded as far as it goes).
#pragma once

#include <cctype>

inline int form_unescape(char* text)
{
    int bad = 0;
    char* out = text;
    for (char* in = text; *in; ++in) {
        if (*in == '+') {
            *out++ = ' ';
        } else if (*in == '%' && std::isxdigit(static_cast<unsigned char>(in[1])) &&
                   std::isxdigit(static_cast<unsigned char>(in[2]))) {
            auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; };
            const char byte = static_cast<char>(hex(in[1]) * 16 + hex(in[2]));
            if (byte == '\0') bad = 1;
            *out++ = byte;
            in += 2;
        } else {
            if (*in == '%') bad = 1;
            *out++ = *in;
        }
    }
    *out = '\0';
    return bad;
}
