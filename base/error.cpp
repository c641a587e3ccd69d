/*
 * Builds error values as a chain: wrapping puts context in front of the text and keeps the cause
 * behind a shared pointer. A wrapper has no domain or code of its own, so the lookups walk from
 * the outside in until an error supplies them.
 */
#include "base/error.h"

#include <cstring>
#include <glib.h>

namespace bwc {

std::string vstrprintf(const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    // Measuring uses up a va_list, hence the copy. For "%d" with 42, n is 2 and the second pass
    // may write 3 bytes, the last being the terminator std::string already holds.
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string strprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrprintf(fmt, ap);
    va_end(ap);
    return s;
}

Error::Error(std::string message, std::string domain, int code)
    : message_(std::move(message)), domain_(std::move(domain)), code_(code)
{
}

Error Error::wrap(Error cause, std::string_view context)
{
    Error e;
    std::string text(context);
    auto pos = text.find("%w");
    // Only the first "%w" is replaced. Without one, context "get A" and cause "timed out" give
    // "get A: timed out".
    if (pos != std::string::npos)
        text.replace(pos, 2, cause.message_);
    else if (text.empty())
        text = cause.message_;
    else
        text += ": " + cause.message_;
    e.message_ = std::move(text);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::wrapf(Error cause, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string context = vstrprintf(fmt, ap);
    va_end(ap);
    return wrap(std::move(cause), context);
}

Error Error::from_gerror(const GError* error)
{
    if (!error) return Error("unknown error");
    return Error(error->message ? error->message : "", g_quark_to_string(error->domain), error->code);
}

const std::string& Error::domain() const
{
    for (const Error* e = this; e; e = e->cause_.get())
        if (!e->domain_.empty()) return e->domain_;
    return domain_;
}

int Error::code() const
{
    // A domain ends the search even when its code is 0.
    for (const Error* e = this; e; e = e->cause_.get())
        if (!e->domain_.empty() || e->code_ != 0) return e->code_;
    return code_;
}

bool Error::is(std::string_view domain, int code) const
{
    // Both values must match in the same error of the chain.
    for (const Error* e = this; e; e = e->cause_.get())
        if (e->domain_ == domain && e->code_ == code) return true;
    return false;
}

GError* Error::to_gerror() const
{
    const std::string& d = domain();
    // g_quark_from_string copies the text, so the GError doesn't depend on this Error's lifetime.
    GQuark q = g_quark_from_string(d.empty() ? "bwc-error" : d.c_str());
    return g_error_new_literal(q, code(), message_.c_str());
}

std::unexpected<Error> failf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrprintf(fmt, ap);
    va_end(ap);
    return fail(std::move(s));
}

Error errno_error(std::string_view what, int err)
{
    return Error(std::string(what) + ": " + std::strerror(err), "errno", err);
}

} // namespace bwc
