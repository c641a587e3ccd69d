/*
 * Creates and deletes temporary directories, reads and writes whole files, runs shell commands,
 * and prepares RSA key models with the openssl tool. The fixture goes through the quoting and
 * command helpers, takes the modulus from the tool's text output and keeps it as base64 for the
 * JSON it builds later. Failures are reported as test failures and do not end the calling test.
 */
#include "upload/common/tests/testutil.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace upload::test {

TempDir::TempDir()
{
    // mkdtemp fills in the X characters in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/upload_testXXXXXX";
    path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() { fs::remove_all(path_); }

// The path must be relative: joining an absolute one would replace the temporary directory. An
// existing file is overwritten.
std::string TempDir::write(const std::string& rel, const std::string& content) const
{
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string shell_quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

int run(const std::string& cmd, std::string* out)
{
    gchar* so = nullptr;
    gchar* se = nullptr;
    gint status = 0;
    GError* err = nullptr;
    const gchar* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    // Standard error is captured and dropped. If the shell cannot be started, the test fails, -1
    // is returned and out stays untouched.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &so, &se,
                      &status, &err)) {
        ADD_FAILURE() << "spawn failed: " << err->message;
        g_error_free(err);
        return -1;
    }
    if (out) *out = so ? so : "";
    g_free(so);
    g_free(se);
    // Exit status 3 gives 3; death by a signal has no exit status and gives -1.
    return g_spawn_check_wait_status(status, nullptr) ? 0 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

RsaFixture::RsaFixture(const std::string& dir, int bits)
{
    priv_pem = dir + "/priv.pem";
    std::string q = shell_quote(priv_pem);
    EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                  " -out " + q + " 2>/dev/null"), 0);
    // The modulus as hex from the tool, turned into big-endian bytes.
    std::string hex;
    EXPECT_EQ(run("openssl rsa -in " + q + " -noout -modulus", &hex), 0);
    // The tool prints a name, an equals sign and the digits. Without an equals sign, npos + 1
    // wraps to 0 and the text stays whole.
    hex = hex.substr(hex.find('=') + 1);
    while (!hex.empty() && g_ascii_isspace(hex.back())) hex.pop_back();
    std::string bytes;
    // Two digits make one byte: C3 gives 12 * 16 + 3 = 195. The bound skips an unpaired last
    // digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(g_ascii_xdigit_value(hex[i]) * 16 + g_ascii_xdigit_value(hex[i + 1]));
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    n_b64 = b64;
    g_free(b64);
    e_b64 = "AQAB";  // 65537, the tool's default exponent
}

// The arguments go in unescaped, so extra must be valid JSON starting with a comma. An empty kid
// leaves that member out.
std::string RsaFixture::key_model_json(const std::string& extra, const std::string& state,
                                       const std::string& kid) const
{
    std::string kid_member = kid.empty() ? "" : "\"kid\": \"" + kid + "\",";
    return "{\"Created\": \"2024-03-01T10:00:00Z\", \"Identifier\": \"km-ident\", \"e\": \"" + e_b64 +
           "\", " + kid_member + " \"n\": \"" + n_b64 + "\", \"name\": \"Test model\", \"State\": \"" + state +
           "\", \"Updated\": \"2024-03-02T11:00:00+01:00\", \"Version\": \"1\"" + extra + "}";
}

} // namespace upload::test
