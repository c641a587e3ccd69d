/*
 * Turns a log call's type-erased arguments into text and writes the line out. format() walks the
 * format string, taking one argument per placeholder, and renders values through append_natural,
 * as natural() does for a single value. Mistakes in a format do not fail: they show up in the text
 * as "%!" markers. emit() adds the priority and module prefix and writes to the descriptor.
 */
#include "docked/common/logger/logger.h"

#include <cerrno>
#include <cinttypes>
#include <unistd.h>

namespace bwc::logger {

// An error has no field names to show, so the flag is ignored.
void log_format(std::string& out, const bwc::Error& e, bool) { out += e.message(); }

namespace {

void append_quoted(std::string& out, std::string_view s)
{
    out += '"';
    // Unsigned, so bytes from 0x80 up (UTF-8 text) pass through; as negative chars they would fall
    // below 0x20 and be escaped.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += strprintf("\\x%02x", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
}

// with_names matters only to Custom values, whose own log_format receives it.
void append_natural(std::string& out, const Arg& a, bool with_names)
{
    switch (a.kind) {
    case Arg::Kind::Text: out += a.text; break;
    case Arg::Kind::Signed: out += strprintf("%" PRId64, a.i); break;
    case Arg::Kind::Unsigned: out += strprintf("%" PRIu64, a.u); break;
    case Arg::Kind::Real: out += strprintf("%g", a.d); break;
    case Arg::Kind::Bool: out += a.b ? "true" : "false"; break;
    case Arg::Kind::Custom: a.custom(out, with_names); break;
    }
}

// Marks a value that does not suit its verb: %d with the text "x" gives "%!d(string=x)".
void append_bad(std::string& out, char verb, const Arg& a)
{
    out += "%!";
    out += verb;
    out += '(';
    out += a.type_name;
    out += '=';
    append_natural(out, a, false);
    out += ')';
}

} // namespace

std::string natural(const Arg& a)
{
    std::string out;
    append_natural(out, a, false);
    return out;
}

std::string format(std::string_view fmt, const std::vector<Arg>& args)
{
    std::string out;
    // Index of the next unused argument; "%%" does not advance it.
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // A lone "%" at the end has no verb.
        if (i + 1 >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        bool plus = false;
        char verb = fmt[++i];
        // A "+" that ends the format is taken as the verb itself. Otherwise the flag changes only
        // %v and %w.
        if (verb == '+' && i + 1 < fmt.size()) {
            plus = true;
            verb = fmt[++i];
        }
        if (verb == '%') {
            out += '%';
            continue;
        }
        // Too few arguments: "%d %d" with only 5 gives "5 %!d(MISSING)".
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const Arg& a = args[next++];
        switch (verb) {
        case 'v':
        case 'w':
            append_natural(out, a, plus);
            break;
        case 's':
            if (a.kind == Arg::Kind::Text || a.kind == Arg::Kind::Custom)
                append_natural(out, a, false);
            else
                append_bad(out, verb, a);
            break;
        case 'q':
            if (a.kind == Arg::Kind::Text || a.kind == Arg::Kind::Custom)
                append_quoted(out, natural(a));
            else
                append_bad(out, verb, a);
            break;
        case 'd':
            if (a.kind == Arg::Kind::Signed || a.kind == Arg::Kind::Unsigned)
                append_natural(out, a, false);
            else
                append_bad(out, verb, a);
            break;
        case 'f':
            if (a.kind == Arg::Kind::Real)
                out += strprintf("%f", a.d);
            else
                append_bad(out, verb, a);
            break;
        case 'T':
            out += a.type_name;
            break;
        default:
            append_bad(out, verb, a);
        }
    }
    // Leftover arguments are listed: "a" with the int 5 gives "a%!(EXTRA int32=5)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += args[k].type_name;
            out += '=';
            append_natural(out, args[k], false);
        }
        out += ')';
    }
    return out;
}

void Logger::emit(Level priority, const std::string& msg) const
{
    // The line is assembled whole first, for example "<6>main:ready", so that one write normally
    // carries it.
    std::string line = strprintf("<%d>", static_cast<int>(priority));
    line += subsys_;
    line += msg;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        // A signal before any byte was written means a retry; a short write continues from where
        // it stopped. On any other failure the rest is dropped, as logging must not fail its
        // caller.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace bwc::logger
