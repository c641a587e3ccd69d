/*
 * Turns an HTTPS request into a complete response held in memory, reading the file below the
 * served directory. The target loses its query first, then is percent-decoded, and the decoded
 * path is checked before it is opened, so an escaped ".." is seen as "..". A refused path, a
 * method other than GET and a file that does not open share one 404 answer.
 */
#include "sim/controller/https_files.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace bwc::simctl {

namespace {
std::string percent_decode(const std::string& s)
{
    // A "%" without two characters after it, or one whose digits do not parse, is copied as it
    // stands; "%41" gives "A".
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int v = 0;
            if (std::sscanf(s.substr(i + 1, 2).c_str(), "%2x", &v) == 1) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string etag_of(const std::string& data)
{
    // The first 8 bytes of the SHA-256 give 16 hex digits, and the quotes are part of the tag.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string tag = "\"";
    for (unsigned i = 0; i < 8; ++i) {
        tag += hex[md[i] >> 4];
        tag += hex[md[i] & 15];
    }
    return tag + "\"";
}

bool safe_relative(const std::string& p)
{
    // Whole segments are compared, so "a/../b" is refused while "..a" passes.
    if (p.empty() || p.front() == '/') return false;
    std::stringstream ss(p);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (part == ".." || part == ".") return false;
    return p.find('\0') == std::string::npos;
}
} // namespace

std::optional<http::response<http::string_body>> https_file(const std::string& www,
                                                            const http::request<http::string_body>& req,
                                                            std::string& note)
{
    if (www.empty()) return std::nullopt;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::connection, "close");
    std::string target(req.target());
    target = target.substr(0, target.find('?'));
    const std::string gnss = "/gnss-assist/";
    std::string rel;
    if (target.rfind(gnss, 0) == 0) {
        std::string id = percent_decode(target.substr(gnss.size()));
        // The id must be a single name: "ab%2Fc" decodes to "ab/c" and leaves rel empty, which
        // safe_relative() rejects.
        rel = id.find('/') == std::string::npos && id != ".." && id != "." && !id.empty() ? "gnss-assist/" + id : "";
    } else {
        rel = percent_decode(target.substr(1));
    }
    std::string data;
    bool found = false;
    if (req.method() == http::verb::get && safe_relative(rel)) {
        std::ifstream in(www + "/" + rel, std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            data = ss.str();
            found = true;
        }
    }
    if (!found) {
        res.result(http::status::not_found);
        note = "404 " + target;
        res.prepare_payload();
        return res;
    }
    std::string tag = etag_of(data);
    res.set(http::field::etag, tag);
    if (req[http::field::if_none_match] == tag) {
        res.result(http::status::not_modified);
        note = "304 " + target;
        // A 304 goes out without a body.
        return res;
    }
    note = "200 " + target + " " + std::to_string(data.size());
    res.body() = std::move(data);
    res.prepare_payload();
    return res;
}

} // namespace bwc::simctl
