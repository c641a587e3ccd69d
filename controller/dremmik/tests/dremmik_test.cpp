// dremmik's output judged by the openssl command-line tool alone.
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

namespace {

using bwc::harness::Millis;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

bwc::harness::RunResult run(std::vector<std::string> argv, Millis timeout = Millis(60000))
{
    bwc::harness::ProcessOptions o;
    o.argv = std::move(argv);
    o.echo = false;
    auto r = bwc::harness::run(std::move(o), timeout);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : bwc::harness::RunResult{};
}

// The constants of one output file, written out as PEM files for openssl.
struct Output {
    std::string text;
    std::map<std::string, std::string> pem;      // constant name -> its text
    std::map<std::string, std::string> pem_file; // constant name -> a file holding it
};

const char* const kConstants[] = {"CaPEM", "ServerCertPEM", "ServerCertPrivKeyPEM", "ClientCertPEM",
                                  "ClientCertPrivKeyPEM"};

Output parse(const std::string& dir, const std::string& text)
{
    Output o;
    o.text = text;
    for (const char* name : kConstants) {
        std::regex re(std::string("const ") + name + " string = `([^`]*)`\n\n");
        std::smatch m;
        if (std::regex_search(text, m, re)) {
            o.pem[name] = m[1];
            o.pem_file[name] = dir + "/" + name + ".pem";
            write_file(o.pem_file[name], m[1]);
        }
    }
    return o;
}

class DremmikTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new bwc::harness::TempDir();
        // An existing file, longer than any output, must be replaced by the new content.
        write_file(dir_->file("a.go"), std::string(200000, 'x'));
        // Three runs at once: keys of 4096 bits take seconds each.
        auto a = std::async(std::launch::async, [] { return run({DREMMIK_BIN, dir_->file("a.go")}); });
        auto b = std::async(std::launch::async, [] { return run({DREMMIK_BIN, dir_->file("b.go")}); });
        auto full = std::async(std::launch::async, [] { return run({DREMMIK_BIN, "/dev/full"}); });
        run_a_ = new bwc::harness::RunResult(a.get());
        run_b_ = new bwc::harness::RunResult(b.get());
        run_full_ = new bwc::harness::RunResult(full.get());
        mkdir(dir_->file("a").c_str(), 0700);
        mkdir(dir_->file("b").c_str(), 0700);
        a_ = new Output(parse(dir_->file("a"), read_file(dir_->file("a.go"))));
        b_ = new Output(parse(dir_->file("b"), read_file(dir_->file("b.go"))));
    }
    static void TearDownTestSuite()
    {
        delete a_;
        delete b_;
        delete run_a_;
        delete run_b_;
        delete run_full_;
        delete dir_;
    }

    static std::string x509_text(const std::string& file)
    {
        return run({"openssl", "x509", "-in", file, "-noout", "-text"}).out();
    }

    static inline bwc::harness::TempDir* dir_;
    static inline bwc::harness::RunResult* run_a_;
    static inline bwc::harness::RunResult* run_b_;
    static inline bwc::harness::RunResult* run_full_;
    static inline Output* a_;
    static inline Output* b_;
};

TEST_F(DremmikTest, WritesTheHeaderAndEveryConstantInOrder)
{
    ASSERT_TRUE(run_a_->status.success()) << run_a_->err();
    const std::string head = std::string("package dremmik\n\nconst SNIName = \"") + DREMMIK_SERVER_NAME +
                             "\"\n\n// Part of generated client cert\nconst ClientSerial = \"B7D2F982000C\"\n\n";
    ASSERT_EQ(a_->text.substr(0, head.size()), head);
    // Blocks 2-6 follow one another with nothing between them, and nothing after the last.
    std::string rest = a_->text.substr(head.size());
    for (const char* name : kConstants) {
        ASSERT_EQ(a_->pem.count(name), 1u) << name;
        std::string block = std::string("const ") + name + " string = `" + a_->pem[name] + "`\n\n";
        ASSERT_EQ(rest.substr(0, block.size()), block) << name;
        rest.erase(0, block.size());
        EXPECT_EQ(a_->pem[name].back(), '\n') << name;
    }
    EXPECT_EQ(rest, "");
    EXPECT_EQ(a_->pem["CaPEM"], a_->pem["ServerCertPEM"]);
    EXPECT_EQ(a_->pem["CaPEM"].rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(a_->pem["ClientCertPEM"].rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    for (const char* key : {"ServerCertPrivKeyPEM", "ClientCertPrivKeyPEM"})
        EXPECT_EQ(a_->pem[key].rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << key;

    // The old, longer content was truncated away; a new file is for its owner only.
    struct stat st {};
    ASSERT_EQ(stat(dir_->file("a.go").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), a_->text.size());
    ASSERT_EQ(stat(dir_->file("b.go").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DremmikTest, CertificatesCarryTheirFields)
{
    struct Case {
        const char* constant;
        std::vector<std::string> lines; // regular expressions, each must match a line of the text
        std::vector<std::string> absent;
    };
    const std::string cn = DREMMIK_SERVER_NAME;
    const std::vector<Case> cases = {
        {"CaPEM",
         {"Serial Number: 2019 \\(0x7e3\\)",
          "Issuer: C = SE, O = Norv, L = San Francisco, ST = , street = Golden Gate Bridge, postalCode = 94016, CN = " + cn + "$",
          "Subject: C = SE, O = Norv, L = San Francisco, ST = , street = Golden Gate Bridge, postalCode = 94016, CN = " + cn + "$",
          "Public-Key: \\(4096 bit\\)",
          "X509v3 Basic Constraints: critical", "^ *CA:TRUE$",
          "X509v3 Key Usage: critical", "^ *Digital Signature, Certificate Sign$",
          "^ *TLS Web Client Authentication, TLS Web Server Authentication$"},
         {"Subject Alternative Name"}},
        {"ClientCertPEM",
         {"Serial Number: 2019 \\(0x7e3\\)",
          "Issuer: C = SE, O = Norv, L = San Francisco, ST = , street = Golden Gate Bridge, postalCode = 94016, CN = " + cn + "$",
          "Subject: C = US, O = \"Company, INC.\", L = San Francisco, ST = , street = Golden Gate Bridge, postalCode = 94016, CN = B7D2F982000C$",
          "Public-Key: \\(4096 bit\\)",
          "X509v3 Key Usage: critical", "^ *Digital Signature$",
          "^ *TLS Web Client Authentication, TLS Web Server Authentication$",
          "^ *IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1$",
          "X509v3 Subject Key Identifier", "^ *01:02:03:04:06$"},
         {"CA:TRUE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constant);
        std::string text = x509_text(a_->pem_file[c.constant]);
        for (const auto& l : c.lines)
            EXPECT_TRUE(std::regex_search(text, std::regex(l, std::regex::multiline))) << l << "\n" << text;
        for (const auto& l : c.absent) EXPECT_EQ(text.find(l), std::string::npos) << l;
    }

    // Validity: from now to 1000 and 500 years later, same calendar time.
    struct Span {
        const char* constant;
        int years;
    };
    for (const Span& s : {Span{"CaPEM", 1000}, Span{"ClientCertPEM", 500}}) {
        std::string dates = run({"openssl", "x509", "-in", a_->pem_file[s.constant], "-noout", "-dates"}).out();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dates, m, std::regex("notBefore=(.*) (\\d+) GMT\nnotAfter=(.*) (\\d+) GMT")))
            << dates;
        EXPECT_EQ(m[1], m[3]) << dates;
        EXPECT_EQ(std::stoi(m[4]) - std::stoi(m[2]), s.years) << dates;
        time_t now = time(nullptr);
        struct tm tm {};
        gmtime_r(&now, &tm);
        EXPECT_LE(std::abs(std::stoi(m[2]) - (tm.tm_year + 1900)), 1) << dates;
    }
}

TEST_F(DremmikTest, ClientVerifiesAgainstItsOwnAuthorityOnly)
{
    struct Case {
        const char* name;
        const Output* authority;
        std::vector<std::string> extra;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"own authority, 127.0.0.1", a_, {"-verify_ip", "127.0.0.1"}, true},
        {"own authority, ::1", a_, {"-verify_ip", "::1"}, true},
        {"own authority, as a TLS client", a_, {"-purpose", "sslclient"}, true},
        {"own authority, as a TLS server", a_, {"-purpose", "sslserver", "-verify_ip", "127.0.0.1"}, true},
        {"own authority, another address", a_, {"-verify_ip", "127.0.0.2"}, false},
        {"another run's authority", b_, {"-verify_ip", "127.0.0.1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"openssl", "verify", "-CAfile", c.authority->pem_file.at("CaPEM")};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.push_back(a_->pem_file.at("ClientCertPEM"));
        auto r = run(argv);
        EXPECT_EQ(r.status.success(), c.ok) << r.out() << r.err();
    }
}

TEST_F(DremmikTest, KeysCheckAndBelongToTheirCertificates)
{
    struct Pair {
        const char* cert;
        const char* key;
    };
    for (const Pair& p : {Pair{"ServerCertPEM", "ServerCertPrivKeyPEM"}, Pair{"ClientCertPEM", "ClientCertPrivKeyPEM"}}) {
        SCOPED_TRACE(p.key);
        auto check = run({"openssl", "rsa", "-in", a_->pem_file[p.key], "-check", "-noout"});
        EXPECT_TRUE(check.status.success()) << check.err();
        EXPECT_NE(check.out().find("RSA key ok"), std::string::npos) << check.out();
        auto from_key = run({"openssl", "pkey", "-in", a_->pem_file[p.key], "-pubout"}).out();
        auto from_cert = run({"openssl", "x509", "-in", a_->pem_file[p.cert], "-noout", "-pubkey"}).out();
        EXPECT_FALSE(from_key.empty());
        EXPECT_EQ(from_key, from_cert);
    }
}

TEST_F(DremmikTest, TwoRunsShareNamesButNoKeyOrCertificate)
{
    ASSERT_TRUE(run_b_->status.success()) << run_b_->err();
    for (const char* name : kConstants) EXPECT_NE(a_->pem[name], b_->pem[name]) << name;
    for (const char* cert : {"CaPEM", "ClientCertPEM"}) {
        auto subject = [&](const Output* o) {
            return run({"openssl", "x509", "-in", o->pem_file.at(cert), "-noout", "-subject", "-serial"}).out();
        };
        EXPECT_EQ(subject(a_), subject(b_)) << cert;
    }
}

TEST_F(DremmikTest, MutualTlsOnLoopbackWithTheGeneratedFiles)
{
    // A free port on 127.0.0.1.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));
    close(s);

    const auto& f = a_->pem_file;
    bwc::harness::ProcessOptions so;
    so.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", f.at("ServerCertPEM"), "-key",
               f.at("ServerCertPrivKeyPEM"), "-CAfile", f.at("CaPEM"), "-Verify", "2", "-verify_return_error",
               "-naccept", "1", "-www"};
    so.name = "s_server";
    auto server = bwc::harness::Process::start(so);
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE((*server)->wait_for_line("ACCEPT", Millis(20000)).has_value()) << (*server)->tail();

    auto client = run({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-cert", f.at("ClientCertPEM"), "-key",
                       f.at("ClientCertPrivKeyPEM"), "-CAfile", f.at("CaPEM"), "-verify_return_error",
                       "-verify_hostname", DREMMIK_SERVER_NAME, "-brief"},
                      Millis(20000));
    EXPECT_TRUE(client.status.success()) << client.out() << client.err();
    EXPECT_NE(client.err().find("Verification: OK"), std::string::npos) << client.err();
    auto ended = (*server)->wait(Millis(20000));
    ASSERT_TRUE(ended.has_value()) << (*server)->tail();
    EXPECT_TRUE(ended->success()) << (*server)->tail();
    // The server asked for the client certificate and accepted it.
    EXPECT_TRUE((*server)->has_line("CN = B7D2F982000C")) << (*server)->tail(30);
    EXPECT_FALSE((*server)->has_line("verify error")) << (*server)->tail(30);
}

TEST_F(DremmikTest, UsageAndOutputFailures)
{
    // The write failure of /dev/full is reported only after the certificates were made.
    EXPECT_EQ(run_full_->status.code, 2) << run_full_->err();
    EXPECT_NE(run_full_->err().find("No space left on device"), std::string::npos) << run_full_->err();

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const std::string nodir = dir_->file("missing/out.go");
    const std::vector<Case> cases = {
        {"no argument", {}, 1, "Usage: dremmik"},
        {"two arguments", {dir_->file("x.go"), dir_->file("y.go")}, 1, "Usage: dremmik"},
        {"unwritable path", {nodir}, 2, "No such file or directory"},
        {"a directory", {dir_->path()}, 2, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {DREMMIK_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.status.code, c.code) << r.err();
        EXPECT_NE(r.err().find(c.message), std::string::npos) << r.err();
    }
    struct stat st {};
    EXPECT_NE(stat(dir_->file("x.go").c_str(), &st), 0) << "a usage error wrote something";
    EXPECT_NE(stat(dir_->file("y.go").c_str(), &st), 0);
}

} // namespace
