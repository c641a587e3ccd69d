// pellick as a program: command line, exit statuses and uploads against a real Apache WebDAV store.
#include "webdav_server.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bwc::testing::WebdavServer;

namespace {

// A status of -1 means that the program could not be started or was ended by a signal. No test
// expects that value, so such a run fails its status check.
struct Result {
    int status = -1;
    std::string out, err;
};

// Runs the program without a shell, so each argument arrives exactly as written, spaces included.
// The argv pointers borrow from args, and the list has to end in a null pointer. The call blocks
// until the program has ended and both output streams are collected.
Result pellick(const std::vector<std::string>& args)
{
    std::vector<const char*> argv = {PELLICK_BIN};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    gchar *so = nullptr, *se = nullptr;
    gint wait = 0;
    Result r;
    GError* e = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &so, &se,
                      &wait, &e)) {
        ADD_FAILURE() << e->message;
        g_error_free(e);
        return r;
    }
    // g_spawn_sync hands back the raw wait status, from which the exit code may be taken only
    // after a normal exit.
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    r.out = so ? so : "";
    r.err = se ? se : "";
    g_free(so);
    g_free(se);
    return r;
}

// A missing file reads as an empty string, so comparing with the expected content also catches an
// upload that did not arrive.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(PellickCommandLine, UsageErrors)
{
    struct Case { std::vector<std::string> args; int status; const char* text; };
    // No server runs for these cases. The counts 0 and 1001 lie outside the accepted range, and 5x
    // is a number with trailing text; all three expect the same message.
    Case cases[] = {
        {{"-h"}, 0, "0.3"},
        {{"--bogus"}, 1, "Error: Invalid option"},
        {{"-n", "0", "x"}, 1, "Error: Invalid connection attempt count (must be at least 1)"},
        {{"-n", "1001", "x"}, 1, "Error: Invalid connection attempt count (must be at least 1)"},
        {{"-n", "5x", "x"}, 1, "Error: Invalid connection attempt count (must be at least 1)"},
        {{"-t", "file"}, 1, "Error: Test mode enabled, no files can be specified"},
        {{}, 1, "Error: Please provide at least one src file/directory"},
    };
    for (const Case& c : cases) {
        Result r = pellick(c.args);
        EXPECT_EQ(r.status, c.status) << c.text;
        // Both streams are joined before the search, so the test does not fix which of them
        // carries the message.
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("--connect-retry-num"), std::string::npos);  // the usage text
    }
}

// One server serves the whole suite, so a test that stops it has to start it again. Tests keep
// apart by giving each source tree its own name.
class PellickUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WebdavServer::Options o;
        o.deny = {"/forbidden"};
        server_ = new WebdavServer(o);
        // The pointer is already set when the start is checked, so TearDownTestSuite can delete
        // the server even after a failed start.
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite() { delete server_; }

    // ConnectionTestAndStoppedServer edits this list by position: index 1 is the host and index 4
    // is -H. Keep those places when adding options. The single attempt of -n 1 makes a run against
    // a stopped server end without retries.
    std::vector<std::string> base_args(const std::vector<std::string>& more) const
    {
        std::vector<std::string> a = {"-i", "localhost", "-P", std::to_string(server_->port()), "-H", "-c",
                                      server_->client_cert_dir(), "-d", "lo", "-n", "1"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Each file holds its own relative name, so content stored under the wrong name shows up. For
    // example, sub/b.audit in tree is written to src/tree/sub/b.audit with the text "content of
    // sub/b.audit".
    std::string make_tree(const std::string& name, const std::vector<std::string>& files) const
    {
        std::string root = server_->root() + "/src/" + name;
        for (const auto& f : files) {
            fs::create_directories(fs::path(root + "/" + f).parent_path());
            std::ofstream(root + "/" + f) << "content of " << f;
        }
        return root;
    }

    static WebdavServer* server_;
};
WebdavServer* PellickUpload::server_;

TEST_F(PellickUpload, UploadsTreeWithAndWithoutStrippedPrefix)
{
    std::string tree = make_tree("tree", {"a.mkv", "sub/b.audit", "sub/deeper/c.txt"});
    Result r = pellick(base_args({"-s", "-v", tree}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* f : {"a.mkv", "sub/b.audit", "sub/deeper/c.txt"})
        EXPECT_EQ(slurp(server_->store() + "/tree/" + f), std::string("content of ") + f) << f;
    // The summary pads its counts to two digits, hence 03 and 00.
    EXPECT_NE(r.out.find("Transfer summary: 03 files, 03 transferred, 00 failed."), std::string::npos) << r.out;

    // Without -s the library places each file under its full path; -r removes the sources.
    std::string single = make_tree("single", {"one.txt"}) + "/one.txt";
    r = pellick(base_args({"-r", single}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The source path begins with a slash, so it can be appended directly to the store directory.
    EXPECT_EQ(slurp(server_->store() + single), "content of one.txt");
    EXPECT_FALSE(fs::exists(single));

    // A filter keeps the other files local and away from the server.
    std::string filtered = make_tree("filtered", {"x.mkv", "y.gpx"});
    r = pellick(base_args({"-s", "-f", "mkv", filtered}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(server_->store() + "/filtered/x.mkv"));
    EXPECT_FALSE(fs::exists(server_->store() + "/filtered/y.gpx"));
}

TEST_F(PellickUpload, FailedFilesGiveTheExitStatus)
{
    // Two of five files land below a path the server answers with 403.
    std::string tree = make_tree("mixed", {"a.mkv", "b.mkv", "forbidden/c.mkv", "forbidden/d.mkv", "e.mkv"});
    Result r = pellick(base_args({"-s", "-D", tree}));
    // The status is the number of failed files, here the two below forbidden.
    EXPECT_EQ(r.status, 2) << r.err;
    // -D removed what was uploaded and kept what failed.
    EXPECT_FALSE(fs::exists(tree + "/a.mkv"));
    EXPECT_TRUE(fs::exists(tree + "/forbidden/c.mkv"));
    EXPECT_TRUE(fs::exists(tree + "/forbidden/d.mkv"));
    // The tree still holds the two refused files, so its directory cannot go.
    EXPECT_NE(r.err.find("Could not remove source directory"), std::string::npos);

    // With -e the first failure ends the tool with status 1.
    r = pellick(base_args({"-s", "-e", tree}));
    // Only the two refused files are left from the first run. Counting both would give 2, so a
    // status of 1 shows that the tool stopped at the first.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Failed to transfer '" + tree + "/forbidden/c.mkv'"), std::string::npos) << r.out;

    // A source that does not exist counts as a failure.
    r = pellick(base_args({tree + "/nothing-here"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid source directory/file type"), std::string::npos);

    // -D with every file uploaded removes the whole tree.
    std::string clean = make_tree("clean", {"a.mkv", "s/b.mkv"});
    r = pellick(base_args({"-s", "-D", clean}));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(clean));
}

// An exit status carries only eight bits: 260 failures passed on unchanged would arrive as 260 -
// 256 = 4, and 256 would look like success. The test expects the count to be held at 255.
TEST_F(PellickUpload, ExitStatusDoesNotWrapToZero)
{
    std::vector<std::string> files;
    for (int i = 0; i < 260; ++i) files.push_back("forbidden/f" + std::to_string(i) + ".mkv");
    std::string tree = make_tree("many", files);
    Result r = pellick(base_args({"-s", tree}));
    EXPECT_EQ(r.status, 255);
}

TEST_F(PellickUpload, ConnectionTestAndStoppedServer)
{
    Result r = pellick(base_args({"-t"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("was successful!"), std::string::npos);
    // Without -H (and another port than 443) the tool speaks plain HTTP, which the TLS port refuses.
    std::vector<std::string> plain = base_args({"-t"});
    // Takes out -H, the element at index 4.
    plain.erase(plain.begin() + 4);
    EXPECT_EQ(pellick(plain).status, 1);

    // The name in the certificate, reached through the address.
    std::vector<std::string> args = base_args({"-t", "-R", "webdav.test"});
    // Replaces the host name after -i, while -R still gives the name to check.
    args[1] = "127.0.0.1";
    EXPECT_EQ(pellick(args).status, 0);

    // Everything from here to the restart needs the server down, so checks that need a connection
    // belong above.
    ASSERT_TRUE(server_->stop());
    r = pellick(base_args({"-t"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Test connection to 'localhost:" + std::to_string(server_->port()) + "' failed"),
              std::string::npos)
        << r.err;

    std::string tree = make_tree("offline", {"a.mkv"});
    r = pellick(base_args({"-s", tree}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error initialising context: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Connection #1 (of 1)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no more connection attempts."), std::string::npos);
    // Later tests of the suite, in whatever order they run, expect the shared server to be up.
    ASSERT_TRUE(server_->start());
}

// The test runs in a network namespace of its own, so the HTTPS port is free for it.
TEST(PellickPort443, SwitchesHttpsOn)
{
    WebdavServer::Options o;
    o.port = 443;
    WebdavServer server(o);
    ASSERT_TRUE(server.start());
    std::string file = server.root() + "/one.txt";
    std::ofstream(file) << "over https";
    // The arguments leave out -H on purpose: the port number alone has to turn on HTTPS. This test
    // uses a server of its own, not the shared one.
    Result r = pellick({"-i", "localhost", "-P", "443", "-c", server.client_cert_dir(), "-d", "lo", "-n", "1", "-s", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(slurp(server.store() + "/one.txt"), "over https");
}

} // namespace
