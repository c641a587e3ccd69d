/*
 * Recovers the plain text of uploaded files through shell pipelines and compares it byte for byte
 * with contents read from the card. snapshot() fills a map from relative path to content before
 * the upload; compare() later walks that map, finds each file's place in the store with
 * destination() and passes it with its key file to decrypt(). decrypt() leaves intermediate files
 * beside its output, so two runs must not share a work directory at the same time.
 */
#include "tests/faults/upload_check.h"

#include "base/glib.h"
#include "webdav_server.h"

#include <glib.h>
#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace bwc::upload_check {

namespace {

std::string quote(const std::string& s) { return GCharPtr(g_shell_quote(s.c_str())).get(); }

int sh(const std::string& cmd, std::string* out = nullptr) { return testing::run_shell(cmd, out); }

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string member(json_t* o, std::initializer_list<const char*> keys)
{
    // Jansson returns null for a missing key or a null object, so a gap at any level ends as an
    // empty string.
    for (const char* k : keys) o = json_object_get(o, k);
    const char* s = json_string_value(o);
    return s ? s : "";
}

} // namespace

bool decrypt(const std::string& enc, const std::string& keyfile, const std::string& pem, const std::string& out)
{
    json_error_t je;
    json_t* kf = json_load_file(keyfile.c_str(), 0, &je);
    if (!kf) return false;
    std::string wrapped = member(kf, {"WrappedContentKey", "EncryptedKey"});
    std::string iv = member(kf, {"ContentEncryptionIV"});
    std::string algo = member(kf, {"EncryptionAgent", "EncryptionAlgorithm"});
    json_decref(kf);
    std::string dir = fs::path(out).parent_path().string();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // shell reads it.
    std::ofstream(dir + "/w.b64") << wrapped;
    std::ofstream(dir + "/iv.b64") << iv;
    std::string key_hex, iv_hex;
    // A pipeline reports by default only its last command's status, so a failed unwrap may show up
    // just as empty hex, which is tested below.
    if (sh("base64 -d " + quote(dir + "/w.b64") + " | openssl pkeyutl -decrypt -inkey " + quote(pem) +
               " -pkeyopt rsa_padding_mode:oaep | od -An -tx1 | tr -d ' \\n'",
           &key_hex) != 0)
        return false;
    if (sh("base64 -d " + quote(dir + "/iv.b64") + " | od -An -tx1 | tr -d ' \\n'", &iv_hex) != 0) return false;
    if (key_hex.empty() || iv_hex.empty()) return false;
    std::string cipher = algo == "AES_CBC_128" ? "-aes-128-cbc" : "-aes-256-cbc";
    return sh("openssl enc -d " + cipher + " -K " + key_hex + " -iv " + iv_hex + " -in " + quote(enc) + " -out " +
              quote(out)) == 0;
}

Originals snapshot(const std::string& folder)
{
    Originals out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string ext = it->path().extension().string();
        if (ext != ".mkv" && ext != ".audit") continue;
        out[fs::relative(it->path(), folder).string()] = slurp(it->path().string());
    }
    return out;
}

std::string destination(const std::string& rel)
{
    const std::string audit = ".audit";
    // "audit/REC1.audit" has 16 characters; dropping the last 6 leaves "audit/REC1", which becomes
    // "audit/REC1.json". Clip paths come back unchanged.
    if (rel.size() > audit.size() && rel.compare(rel.size() - audit.size(), audit.size(), audit) == 0)
        return rel.substr(0, rel.size() - audit.size()) + ".json";
    return rel;
}

std::vector<std::string> compare(const std::string& dir, const Originals& originals, const std::string& pem,
                                 const std::string& work)
{
    std::vector<std::string> problems;
    fs::create_directories(work);
    for (const auto& [rel, content] : originals) {
        std::string f = dir + "/" + destination(rel);
        // Each test relies on the one before it, so a file adds at most one problem, the first
        // found.
        if (!fs::is_regular_file(f)) problems.push_back(rel + ": not in the store");
        else if (!fs::is_regular_file(f + ".key")) problems.push_back(rel + ": no key file in the store");
        else if (!decrypt(f, f + ".key", pem, work + "/plain")) problems.push_back(rel + ": does not decrypt");
        else if (slurp(work + "/plain") != content) problems.push_back(rel + ": differs from the original");
    }
    return problems;
}

} // namespace bwc::upload_check
