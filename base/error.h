// Error values for every operation that can fail: a message, an optional (domain, code) pair that
// callers can test, and the cause it wraps. Results are std::expected<T, Error>.
#pragma once

#include <cstdarg>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GError GError;

namespace bwc {

// printf-style formatting into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::string domain = {}, int code = 0);

    // Wraps a cause with context. When `context` contains "%w" the cause's text replaces it
    // ("failed to read config: %w"); otherwise the result reads "<context>: <cause>".
    static Error wrap(Error cause, std::string_view context);
    static Error wrapf(Error cause, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Takes over the message, domain and code of a GError (the GError is not freed).
    static Error from_gerror(const GError* error);

    // The full text, context first, causes after.
    const std::string& message() const { return message_; }
    // Domain and code of this error or, when it has none, of the innermost cause that has one.
    const std::string& domain() const;
    int code() const;
    const Error* cause() const { return cause_.get(); }

    // True when this error or any error it wraps has the given domain and code.
    bool is(std::string_view domain, int code) const;

    // A GError with this error's text; the domain string is turned into a quark.
    GError* to_gerror() const;

private:
    std::string message_;
    std::string domain_;
    int code_ = 0;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, std::string domain = {}, int code = 0)
{
    return std::unexpected<Error>(Error(std::move(message), std::move(domain), code));
}
std::unexpected<Error> failf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Wraps the error of a failed result, leaving a value untouched.
template <class T>
Result<T> wrap(Result<T> r, std::string_view context)
{
    if (r) return r;
    return fail(Error::wrap(std::move(r.error()), context));
}

// errno text as an Error ("open /etc/x: No such file or directory").
Error errno_error(std::string_view what, int err);

} // namespace bwc
