// Package logger: priority-prefixed lines on standard output for the journal, one logger per
// module ("<%d>%s%s\n": syslog priority, the module's prefix, the message).
//
// Messages are built from the call's arguments: none gives an empty message; one string-like
// argument is printed unchanged (a "%" in it stays a "%"); one argument of any other type is printed
// in its natural form; two or more are a format followed by its values. Placeholders: %v natural
// form, %+v a record with field names, %s text, %q quoted text, %d decimal, %f six decimals, %T the
// value's type name, %w a wrapped cause (printed like %v), %% a percent sign.
//
// A type takes part by providing, found by argument-dependent lookup,
//   void log_format(std::string& out, const T& v, bool with_names)   (for %v and %+v)
//   const char* log_type_name(const T&)                              (for %T, optional)
#pragma once

#include "base/error.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace bwc::logger {

enum Level : int { Error = 3, Warning = 4, Info = 6, Debug = 7 };

inline constexpr Level kDefaultLevel = Info;

// One formatted argument, type-erased.
struct Arg {
    enum class Kind { Text, Signed, Unsigned, Real, Bool, Custom };
    Kind kind = Kind::Text;
    std::string_view text;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    const char* type_name = "";
    std::function<void(std::string&, bool)> custom;
};

// Natural form of common types; records add their own log_format.
void log_format(std::string& out, const bwc::Error& e, bool with_names);
inline const char* log_type_name(const bwc::Error&) { return "bwc::Error"; }

namespace detail {

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept HasLogFormat = requires(std::string& s, const T& v) { log_format(s, v, true); };

template <class T>
concept HasTypeName = requires(const T& v) { { log_type_name(v) } -> std::convertible_to<const char*>; };

template <class T>
const char* type_name_of(const T& v)
{
    if constexpr (HasTypeName<T>) return log_type_name(v);
    else if constexpr (StringLike<T>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return sizeof(T) == 8 ? "int64" : "int32";
    else if constexpr (std::is_integral_v<T>) return sizeof(T) == 8 ? "uint64" : sizeof(T) == 1 ? "uint8" : "uint32";
    else if constexpr (std::is_floating_point_v<T>) return "float64";
    else return typeid(T).name();
}

template <class T>
Arg make_arg(const T& v)
{
    Arg a;
    a.type_name = type_name_of(v);
    if constexpr (HasLogFormat<T>) {
        a.kind = Arg::Kind::Custom;
        a.custom = [&v](std::string& out, bool names) { log_format(out, v, names); };
    } else if constexpr (StringLike<T>) {
        a.kind = Arg::Kind::Text;
        a.text = std::string_view(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        a.kind = Arg::Kind::Bool;
        a.b = v;
    } else if constexpr (std::is_enum_v<T>) {
        a.kind = Arg::Kind::Signed;
        a.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        a.kind = Arg::Kind::Signed;
        a.i = v;
    } else if constexpr (std::is_integral_v<T>) {
        a.kind = Arg::Kind::Unsigned;
        a.u = v;
    } else if constexpr (std::is_floating_point_v<T>) {
        a.kind = Arg::Kind::Real;
        a.d = v;
    } else {
        static_assert(HasLogFormat<T>, "no log_format for this type");
    }
    return a;
}

} // namespace detail

// Formats `fmt` with `args` (the placeholders above).
std::string format(std::string_view fmt, const std::vector<Arg>& args);
// The natural form of one value.
std::string natural(const Arg& a);

class Logger {
public:
    // `subsys` is the module's log name followed by ":", for example "main:". Lines go to `fd`
    // (standard output unless a test gives another).
    explicit Logger(std::string subsys, Level level = kDefaultLevel, int fd = 1)
        : level_(level), subsys_(std::move(subsys)), fd_(fd)
    {
    }

    void set_level(Level l) { level_ = l; }
    Level level() const { return level_; }
    const std::string& subsys() const { return subsys_; }
    bool enabled(Level priority) const { return level_ >= priority; }

    template <class... A> void Error(const A&... a) { log(Level::Error, a...); }
    template <class... A> void Warning(const A&... a) { log(Level::Warning, a...); }
    template <class... A> void Info(const A&... a) { log(Level::Info, a...); }
    template <class... A> void Debug(const A&... a) { log(Level::Debug, a...); }

    template <class... A>
    void log(Level priority, const A&... a)
    {
        if (!enabled(priority)) return;
        emit(priority, message(a...));
    }

    // The message of a call with these arguments, without prefix.
    static std::string message() { return {}; }
    template <class T>
    static std::string message(const T& one)
    {
        if constexpr (detail::StringLike<T>) return std::string(std::string_view(one));
        else return natural(detail::make_arg(one));
    }
    template <class F, class T, class... A>
    static std::string message(const F& fmt, const T& first, const A&... rest)
    {
        static_assert(detail::StringLike<F>, "the first of several arguments is the format");
        return format(std::string_view(fmt), {detail::make_arg(first), detail::make_arg(rest)...});
    }

private:
    // Writes one whole line with a single write(2); failures are ignored.
    void emit(Level priority, const std::string& msg) const;

    Level level_;
    std::string subsys_;
    int fd_;
};

} // namespace bwc::logger
