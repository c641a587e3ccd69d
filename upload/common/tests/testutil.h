// Small helpers shared by the tests of the upload library: temporary directories, files, running
// the command-line tools that serve as independent oracles, and a generated RSA key model.
#pragma once

#include <string>

namespace upload::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `content` to `rel` below the directory (parents created); returns the full path.
    std::string write(const std::string& rel, const std::string& content) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
// Runs a shell command; returns its exit status and puts its standard output into `out`.
int run(const std::string& cmd, std::string* out = nullptr);
std::string shell_quote(const std::string& s);

// An RSA key pair made with the openssl tool in `dir` ("priv.pem"), and the key model JSON of
// its public half with the given extra members spliced in.
struct RsaFixture {
    std::string priv_pem;
    std::string n_b64, e_b64;
    explicit RsaFixture(const std::string& dir, int bits = 2048);
    std::string key_model_json(const std::string& extra = "", const std::string& state = "enabled",
                               const std::string& kid = "kid-1") const;
};

} // namespace upload::test
