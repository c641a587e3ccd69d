/*
 * Turns a message into a link frame and back. A frame is one type byte followed by a JSON text.
 * Encoding visits the variant, pushes the record's type code and lets Writer walk the record's
 * field list; decoding looks the first byte up in a table of decoders, parses the rest with
 * Jansson and fills a record through the overloaded read functions, which walk the same field
 * list. Both directions therefore depend on each record's fields(), kType and kName. Reading stops
 * at the first error, which carries the path of the value that caused it.
 */
#include "docked/protocol/bwcprotocol.h"

#include <jansson.h>

#include <array>
#include <cinttypes>
#include <utility>
#include <limits>
#include <memory>
#include <type_traits>

namespace bwc::bwcprotocol {

namespace {

// ---------------------------------------------------------------------------------------------
// Traits

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

// Satisfied by a type with a static fields() that can be called without arguments. This is what
// routes nested structs to the record overloads of Writer::value and read, rather than to the
// scalar or container ones.
template <class T>
concept Record = requires { T::fields(); };

// Supplies the type name for number errors. The last branch catches whatever is not listed, so a
// further integer width needs its own branch here or its errors will say uint8.
template <class T>
constexpr const char* int_name()
{
    if constexpr (std::is_same_v<T, int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    else return "uint8";
}

// ---------------------------------------------------------------------------------------------
// Writing

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_hex4(std::string& out, unsigned v)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(v >> 12) & 0xf];
    out += hex[(v >> 8) & 0xf];
    out += hex[(v >> 4) & 0xf];
    out += hex[v & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_len(std::string_view s, size_t i, unsigned& cp)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    size_t n;
    unsigned min;
    if (c < 0x80) { cp = c; return 1; }
    // The lead byte fixes the sequence length, the first payload bits and the smallest code point
    // that needs this length. A stray continuation byte (0x80 to 0xbf) matches none of the
    // patterns and counts as invalid.
    if ((c & 0xe0) == 0xc0) { n = 2; cp = c & 0x1f; min = 0x80; }
    else if ((c & 0xf0) == 0xe0) { n = 3; cp = c & 0x0f; min = 0x800; }
    else if ((c & 0xf8) == 0xf0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text must be refused before its continuation bytes are
    // read.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    // Rejects overlong forms, values past the Unicode limit and surrogates. For instance, C0 80
    // has the right bit pattern but yields 0, below the two-byte minimum of 0x80. On failure cp
    // may already hold a partial value.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

// Appends JSON to out, choosing the form by overload on the field's type. Containers and records
// call value again for their parts. The buffer is not cleared, which lets the caller put the type
// byte in front first.
struct Writer {
    std::string out;

    void value(const std::string& s) { append_json_string(out, s); }
    // Being a non-template, this overload is preferred to the std::optional one; without it the
    // bytes would be written as a list of numbers. Absent bytes give null, while present but empty
    // bytes give "", and the reader keeps that difference.
    void value(const Bytes& b)
    {
        if (!b) { out += "null"; return; }
        out += '"';
        out += base64_encode(*b);
        out += '"';
    }
    void value(bool b) { out += b ? "true" : "false"; }
    void value(int64_t v) { out += strprintf("%" PRId64, v); }
    void value(uint64_t v) { out += strprintf("%" PRIu64, v); }
    void value(uint32_t v) { out += strprintf("%" PRIu32, v); }
    // Widened first so that the value is printed as a number and not treated as a character.
    void value(uint8_t v) { out += strprintf("%u", static_cast<unsigned>(v)); }
    void value(const StringMap& m)
    {
        // std::map orders std::string keys by their bytes (char_traits compares as unsigned).
        out += '{';
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, k);
            out += ':';
            append_json_string(out, v);
        }
        out += '}';
    }
    template <class T>
    void value(const std::optional<T>& o)
    {
        if (!o) { out += "null"; return; }
        value(*o);
    }
    template <class T>
    void value(const std::vector<T>& list)
    {
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            value(list[i]);
        }
        out += ']';
    }
    // Writes members in the order of the tuple from fields(), so reordering that tuple changes the
    // frame bytes. The comma fold runs left to right, and for a record without fields it expands
    // to nothing, leaving "{}".
    template <Record R>
    void value(const R& r)
    {
        out += '{';
        bool first = true;
        std::apply([&](const auto&... f) {
            ((out += first ? "" : ",", first = false, append_json_string(out, f.key), out += ':',
              value(r.*(f.member))), ...);
        }, R::fields());
        out += '}';
    }
};

// ---------------------------------------------------------------------------------------------
// Reading

struct JsonFree {
    // Dropping the root's reference also releases its children, so the pointers that the read
    // functions get from it are borrowed and must not outlive it.
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonFree>;

// Names the JSON side of a type error. Integers and reals share one word, so 1.5 sent for an int64
// is reported as a number that cannot be decoded into int64.
const char* json_kind(const json_t* j)
{
    switch (json_typeof(j)) {
    case JSON_OBJECT: return "object";
    case JSON_ARRAY: return "array";
    case JSON_STRING: return "string";
    case JSON_INTEGER: return "number";
    case JSON_REAL: return "number";
    case JSON_TRUE:
    case JSON_FALSE: return "bool";
    case JSON_NULL: return "null";
    }
    return "value";
}

// Folds ASCII letters alone and compares other bytes as they are, so the result does not depend on
// the locale.
bool ascii_equal_fold(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Where a value sits, for error texts ("DockedStatus.Storage.TotalStorage").
struct Path {
    std::string text;
};

Status type_error(const json_t* j, const char* want, const Path& at)
{
    return failf("json: cannot decode %s into %s (%s)", json_kind(j), want, at.text.c_str());
}

// Declared ahead of the definitions because containers, optionals and records call back into this
// set for their parts. The overloads share one contract: null is accepted for every type, and
// another kind of value than the expected one is a type error.
Status read(const json_t* j, std::string& v, const Path& at);
Status read(const json_t* j, Bytes& v, const Path& at);
Status read(const json_t* j, bool& v, const Path& at);
template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
Status read(const json_t* j, I& v, const Path& at);
Status read(const json_t* j, StringMap& v, const Path& at);
template <class T> Status read(const json_t* j, std::optional<T>& v, const Path& at);
template <class T> Status read(const json_t* j, std::vector<T>& v, const Path& at);
template <Record R> Status read(const json_t* j, R& r, const Path& at);

Status read(const json_t* j, std::string& v, const Path& at)
{
    // Null leaves the target untouched, so a field of a fresh record keeps its default value.
    if (json_is_null(j)) return {};
    if (!json_is_string(j)) return type_error(j, "string", at);
    // The explicit length preserves a NUL inside the text, which would otherwise end the string
    // early.
    v.assign(json_string_value(j), json_string_length(j));
    return {};
}

Status read(const json_t* j, Bytes& v, const Path& at)
{
    // Null makes the bytes absent, whereas "" goes through the Base64 reader and gives a present,
    // empty vector.
    if (json_is_null(j)) { v.reset(); return {}; }
    if (!json_is_string(j)) return type_error(j, "bytes", at);
    auto decoded = base64_decode(std::string_view(json_string_value(j), json_string_length(j)));
    if (!decoded) return fail(Error::wrapf(decoded.error(), "json: %%w (%s)", at.text.c_str()));
    v = std::move(*decoded);
    return {};
}

Status read(const json_t* j, bool& v, const Path& at)
{
    if (json_is_null(j)) return {};
    if (!json_is_boolean(j)) return type_error(j, "bool", at);
    v = json_is_true(j);
    return {};
}

template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
Status read(const json_t* j, I& v, const Path& at)
{
    if (json_is_null(j)) return {};
    // A real is refused even when its value is whole: 2.0 does not pass for 2.
    if (!json_is_integer(j)) return type_error(j, int_name<I>(), at);
    // Jansson integers are signed, so with a 64-bit json_int_t the largest readable value is
    // 9223372036854775807, for uint64 too.
    json_int_t n = json_integer_value(j);
    bool ok;
    // The unsigned branch tests for a negative value before the cast; otherwise -1 would turn into
    // a huge number. For uint8, 255 passes and 256 fails.
    if constexpr (std::is_signed_v<I>)
        ok = n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max();
    else
        ok = n >= 0 && static_cast<unsigned long long>(n) <= std::numeric_limits<I>::max();
    if (!ok)
        return failf("json: number %lld out of range of %s (%s)", static_cast<long long>(n), int_name<I>(),
                     at.text.c_str());
    v = static_cast<I>(n);
    return {};
}

Status read(const json_t* j, StringMap& v, const Path& at)
{
    if (json_is_null(j)) { v.clear(); return {}; }
    if (!json_is_object(j)) return type_error(j, "map of text", at);
    // Filled on the side and moved in at the end, so a bad entry leaves the caller's map
    // unchanged.
    StringMap m;
    const char* key;
    size_t key_len;
    json_t* val;
    // The iteration macro takes a non-const pointer, hence the cast; the object is not modified
    // here.
    json_object_keylen_foreach(const_cast<json_t*>(j), key, key_len, val)
    {
        std::string k(key, key_len);
        std::string s;
        if (auto st = read(val, s, Path{at.text + "[" + k + "]"}); !st) return st;
        m[std::move(k)] = std::move(s);
    }
    v = std::move(m);
    return {};
}

template <class T>
Status read(const json_t* j, std::optional<T>& v, const Path& at)
{
    if (json_is_null(j)) { v.reset(); return {}; }
    // The inner value starts from its defaults and replaces the old one only on success, so a
    // nested record is replaced as a whole and not merged with what v held before.
    T inner{};
    if (auto st = read(j, inner, at); !st) return st;
    v = std::move(inner);
    return {};
}

template <class T>
Status read(const json_t* j, std::vector<T>& v, const Path& at)
{
    if (json_is_null(j)) { v.clear(); return {}; }
    if (!json_is_array(j)) return type_error(j, "list", at);
    std::vector<T> list(json_array_size(j));
    // A null element leaves the default in its slot, so ["a",null] read as texts gives "a" and "".
    for (size_t i = 0; i < list.size(); ++i)
        if (auto st = read(json_array_get(j, i), list[i], Path{at.text + strprintf("[%zu]", i)}); !st)
            return st;
    v = std::move(list);
    return {};
}

// Fills a record from an object: exact key first, then a key equal without regard to letter case;
// unknown keys are ignored. Members are taken in the order they appear in the text.
template <Record R>
Status read(const json_t* j, R& r, const Path& at)
{
    // Null counts as a record with no members, which is why a body of "null" decodes.
    if (json_is_null(j)) return {};
    if (!json_is_object(j)) return type_error(j, "record", at);
    const char* key;
    size_t key_len;
    json_t* val;
    json_object_keylen_foreach(const_cast<json_t*>(j), key, key_len, val)
    {
        std::string_view k(key, key_len);
        Status st;
        bool matched = false;
        // Offers one JSON key to one field. The matched flag stops the search after the first hit,
        // so each key fills at most one member. The path uses the field's declared key, whatever
        // letter case the text had.
        auto try_field = [&](const auto& f, bool exact) {
            if (matched) return;
            if (exact ? k == f.key : ascii_equal_fold(k, f.key)) {
                matched = true;
                st = read(val, r.*(f.member), Path{at.text + "." + f.key});
            }
        };
        auto fields = R::fields();
        // The exact pass must finish over the whole tuple before the folded pass begins, or a
        // field that differs in case could take a key meant for a later one. The preference holds
        // within a single key; when two spellings reach the same field, the one later in the text
        // overwrites the earlier.
        std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
        std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
        if (!st) return st;
    }
    return {};
}

template <class R>
Result<Message> decode_as(std::span<const uint8_t> body)
{
    json_error_t err;
    JsonPtr root(json_loadb(reinterpret_cast<const char*>(body.data()), body.size(),
                            JSON_DECODE_ANY | JSON_ALLOW_NUL, &err));
    if (!root) return failf("json: %s at line %d, column %d", err.text, err.line, err.column);
    R record{};
    if (auto st = read(root.get(), record, Path{R::kName}); !st) return fail(st.error());
    return Message(std::move(record));
}

using Decoder = Result<Message> (*)(std::span<const uint8_t>);

// Places each record's decoder at the index of its type code. I + 1 steps over the empty first
// alternative of the variant. Codes without a record stay null, and if two records had the same
// kType the later one would take the slot.
template <size_t... I>
constexpr std::array<Decoder, 256> make_decoders(std::index_sequence<I...>)
{
    std::array<Decoder, 256> table{};
    ((table[std::variant_alternative_t<I + 1, Message>::kType] =
          &decode_as<std::variant_alternative_t<I + 1, Message>>),
     ...);
    return table;
}

// With 256 entries any byte is a valid index, and a record added to the variant gets its decoder
// without a change here.
const std::array<Decoder, 256> kDecoders =
    make_decoders(std::make_index_sequence<std::variant_size_v<Message> - 1>());

} // namespace

// Appends s as a quoted JSON text. ASCII goes through the switch, valid multi-byte sequences are
// copied raw, and the result is valid UTF-8 whatever bytes come in.
void append_json_string(std::string& out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<':
            case '>':
            case '&': append_hex4(out, c); break;
            default:
                if (c < 0x20) append_hex4(out, c);
                else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t n = utf8_len(s, i, cp);
        if (n == 0) {
            // Not UTF-8: written as the replacement character so the text stays valid JSON.
            append_hex4(out, 0xfffd);
            // Moves on by one byte, not by the length the lead byte promised, so that valid text
            // after it is kept. E2 80 followed by "A" gives two replacements and then "A".
            ++i;
            continue;
        }
        // JSON permits these two separators unescaped, but JavaScript has treated them as line
        // ends inside string literals.
        if (cp == 0x2028 || cp == 0x2029) append_hex4(out, cp);
        else out.append(s.substr(i, n));
        i += n;
    }
    out += '"';
}

std::string base64_encode(std::span<const uint8_t> d)
{
    std::string out;
    // Rounds up to whole groups: four input bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((d.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= d.size(); i += 3) {
        uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
        // Three bytes fill 24 bits, so the top six need no mask. "foo" is 0x666f6f, whose first
        // two indexes are 25 and 38, giving "Zm".
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One or two bytes left over are padded with zero bits, then "=" fills the group: "f" gives
    // "Zg==" and "fo" gives "Zm8=".
    if (d.size() - i == 1) {
        uint32_t v = uint32_t(d[i]) << 16;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (d.size() - i == 2) {
        uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Line breaks inside Base64 text are skipped; positions in errors count the original text.
    std::string clean;
    // Maps each kept character back to its index in the original text.
    std::vector<size_t> where;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') continue;
        clean += text[i];
        where.push_back(i);
    }
    auto bad = [&](size_t k) {
        return failf("illegal base64 data at input byte %zu", k < where.size() ? where[k] : text.size());
    };
    // Points at the start of the incomplete group: byte 0 for "UEV", byte 4 for "Zm9v=". Padding
    // is therefore required, not optional.
    if (clean.size() % 4 != 0) return bad(clean.size() / 4 * 4);
    std::vector<uint8_t> out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t q = 0; q < clean.size(); q += 4) {
        bool last = q + 4 == clean.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = clean[q + k];
            // Padding counts only in the last two places of the final group. Elsewhere "=" falls
            // through to the alphabet lookup and fails there, as in "Z===" at index 1 or
            // "eA==eA==" at index 2.
            if (c == '=' && last && k >= 2) {
                if (k == 2 && clean[q + 3] != '=') return bad(q + 2);
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad) return bad(q + k);
            v[k] = value(c);
            if (v[k] < 0) return bad(q + k);
        }
        uint32_t acc = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(uint8_t(acc >> 16));
        // Each "=" removes one output byte. Bits left over in the last character are ignored, so
        // "Zh==" yields the same byte as "Zg==".
        if (pad < 2) out.push_back(uint8_t(acc >> 8));
        if (pad < 1) out.push_back(uint8_t(acc));
    }
    return out;
}

Result<Frame> WsEncodeMsg(const Message& msg)
{
    return std::visit([](const auto& m) -> Result<Frame> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return fail("Unknown msg type");
        } else {
            Writer w;
            // The type byte goes in ahead of the JSON, so a record without fields and with code
            // 0x41 becomes "A{}".
            w.out.push_back(static_cast<char>(T::kType));
            w.value(m);
            return Frame(w.out.begin(), w.out.end());
        }
    }, msg);
}

Result<Message> WsDecodeMsg(std::span<const uint8_t> frame)
{
    // Must come before the table lookup, which reads the first byte.
    if (frame.empty()) return fail("Empty");
    Decoder d = kDecoders[frame[0]];
    if (!d) return fail("Unknown");
    return d(frame.subspan(1));
}

const char* type_name(const Message& msg)
{
    return std::visit([](const auto& m) -> const char* {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "none";
        else return T::kName;
    }, msg);
}

// The empty message gives -1, which cannot clash with a real code because those fit in one byte.
int type_code(const Message& msg)
{
    return std::visit([](const auto& m) -> int {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::monostate>) return -1;
        else return T::kType;
    }, msg);
}

} // namespace bwc::bwcprotocol
