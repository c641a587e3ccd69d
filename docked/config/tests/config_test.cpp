// The stores of pushed files against a temporary directory: contents, modes, groups, hashes, null
// and empty values, migration, and the policy steps against a fake settings service.
#include "docked/config/config.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using bwc::bwcprotocol::Bytes;
using bwc::bwcprotocol::Category;
using bwc::bwcprotocol::User;

// The result is an optional that holds a value, so bytes("") is present but empty and compares
// unequal to std::nullopt or a default Bytes(). Many checks below depend on that difference.
Bytes bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Gives each test its own temporary directory, so no store touches the fixed paths under /etc. The
// helpers take names relative to that directory and build the full path through path().
class Dir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/docked-config-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        // Set only once the directory exists. If mkdtemp fails, dir_ stays empty, the test body is
        // skipped, and the rm in TearDown gets no operand.
        dir_ = tmpl;
    }
    // Recursive because some tests create directories where a store expects a file.
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string slurp(const std::string& name) const
    {
        std::ifstream f(path(name));
        // A marker instead of an empty string, so that a comparison with "" passes only for a file
        // that exists and is empty.
        if (!f) return "(missing)";
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void put(const std::string& name, const std::string& text) const
    {
        // The explicit length lets the text contain zero bytes. A failed assertion here returns
        // from this helper only; the calling test is marked failed but runs on.
        ASSERT_TRUE(g_file_set_contents(path(name).c_str(), text.data(), gssize(text.size()), nullptr));
    }
    bool exists(const std::string& name) const { return g_file_test(path(name).c_str(), G_FILE_TEST_EXISTS); }
    mode_t mode(const std::string& name) const
    {
        struct stat st{};
        // The mask drops the file type and keeps the permission, set-id and sticky bits. A missing
        // file gives 0, which matches none of the modes expected below.
        return stat(path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    gid_t group(const std::string& name) const
    {
        struct stat st{};
        // gid_t(-1) is not a usable group id, so a missing file cannot pass a group comparison.
        return stat(path(name).c_str(), &st) == 0 ? st.st_gid : gid_t(-1);
    }
    // Runs `f` with standard output captured and returns what was printed.
    template <class F>
    std::string captured(F f)
    {
        ::testing::internal::CaptureStdout();
        // Must run between the start and the end of the capture. GoogleTest allows one capture of
        // standard output at a time, so `f` must not call captured() itself.
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    std::string dir_;
};

// ---------------------------------------------------------------------------------------------

TEST(Encoding, FeaturesAndCategoriesFilesLayout)
{
    struct Case {
        std::string got, want;
    } cases[] = {
        {bwc::feature::encode(std::vector<std::string>{"A", "b<c"}, bytes("\x01\x02")),
         "{\n\"features\": [\n\"A\",\n\"b\\u003cc\"\n],\n\"hash\": \"AQI=\"\n}"},
        {bwc::feature::encode(std::nullopt, std::nullopt), "{\n\"features\": null,\n\"hash\": null\n}"},
        {bwc::feature::encode(std::vector<std::string>{}, bytes("")), "{\n\"features\": [],\n\"hash\": \"\"\n}"},
        {bwc::category::encode(std::vector<Category>{{"Traffic", "7"}, {"x", ""}}, bytes("h")),
         "{\n\"categories\": [\n{\n\"category_name\": \"Traffic\",\n\"category_id\": \"7\"\n},\n"
         "{\n\"category_name\": \"x\",\n\"category_id\": \"\"\n}\n],\n\"hash\": \"aA==\"\n}"},
        {bwc::category::encode(std::vector<Category>{}, std::nullopt), "{\n\"categories\": [],\n\"hash\": null\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Encoding, UserFileAndAccessLine)
{
    // Line feeds inside a value are dropped because the line position tells the fields apart:
    // "e\n1" kept as it is would push ShownId to the fourth line. HolsterID is set here to show
    // that it is not written.
    EXPECT_EQ(bwc::user::encode({.Id = "u1", .ExternalId = "e\n1", .HolsterID = "H", .ShownId = "Sh\nown\n"}),
              "u1\ne1\nShown");
    EXPECT_EQ(bwc::ldx::access_line("2"), "LDX_ACCESS_LEVEL=\"2\"\n");
    // Quote and backslash gain a backslash, the line feed becomes the two characters \n, and byte
    // 0x01 becomes the four characters \x01. The value therefore stays inside its quotes on a
    // single line.
    EXPECT_EQ(bwc::ldx::access_line("a\"b\\c\nd\x01"), "LDX_ACCESS_LEVEL=\"a\\\"b\\\\c\\nd\\x01\"\n");
}

TEST(Checks, ValuesReadByOtherPrograms)
{
    for (const char* ok : {"mkv", "MP4", "Mkv"}) EXPECT_TRUE(bwc::policy::valid_container_format(ok)) << ok;
    // The whole string has to match, so a valid name followed by a line feed or other text is
    // refused.
    for (const char* bad : {"", "avi", "mkv\n", "mp4;rm"}) EXPECT_FALSE(bwc::policy::valid_container_format(bad)) << bad;
    // 4294967295 is 2^32 - 1, the largest accepted value; 4294967296 in the next list is one too
    // many. Leading zeros are allowed, while a sign, a space or a 0x prefix is not.
    for (const char* ok : {"0", "2", "4294967295", "007"}) EXPECT_TRUE(bwc::policy::valid_access_level(ok)) << ok;
    for (const char* bad : {"", "-1", "4294967296", "1 ", "2\"\nX=1", "0x10", "99999999999"})
        EXPECT_FALSE(bwc::policy::valid_access_level(bad)) << bad;
}

// ---------------------------------------------------------------------------------------------

TEST_F(Dir, CategoriesAndFeaturesFilesAndTheirHashes)
{
    // Both readers are aggregates, so the braces replace the default FilePath.
    bwc::category::CategoryReader cats{path("categories.json")};
    bwc::feature::FeatureReader feats{path("features.json")};

    // No files: hashes present but empty.
    EXPECT_EQ(cats.GetCategoriesHash(), bytes(""));
    EXPECT_EQ(feats.Hash(), bytes(""));

    std::string out = captured([&] {
        // The length is given because a string_view made from the literal alone would end before
        // the zero byte. 0xff and 0x00 show that a hash survives the Base64 round trip as raw
        // bytes and not as text.
        cats.SetCategoriesFile(std::vector<Category>{{"n", "1"}}, bytes(std::string_view("\xff\x00", 2)));
        feats.SetFeaturesFile(std::vector<std::string>{"AUDIT_TRAIL_RECORDING"}, bytes("F"));
    });
    // Searched for, not compared whole, because both stores print into the same captured string.
    EXPECT_NE(out.find("<6>category:Category file saved to flash\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<6>feature:Feature file saved to flash\n"), std::string::npos) << out;
    EXPECT_EQ(mode("categories.json"), 0644u);
    EXPECT_EQ(mode("features.json"), 0644u);
    EXPECT_EQ(cats.GetCategoriesHash(), bytes(std::string_view("\xff\x00", 2)));
    EXPECT_EQ(feats.Hash(), bytes("F"));

    // A null category list removes the file; a null feature list is written as null.
    out = captured([&] {
        // The hash passed along with a null list has no effect: the file is removed and the hash
        // read back afterwards is empty, not "x".
        cats.SetCategoriesFile(std::nullopt, bytes("x"));
        feats.SetFeaturesFile(std::nullopt, std::nullopt);
    });
    EXPECT_NE(out.find("<6>category:Removed category file\n"), std::string::npos) << out;
    EXPECT_FALSE(exists("categories.json"));
    EXPECT_EQ(cats.GetCategoriesHash(), bytes(""));
    EXPECT_EQ(slurp("features.json"), "{\n\"features\": null,\n\"hash\": null\n}");
    // Here the file exists and its hash is null, so the result is null. That differs from the
    // present-but-empty value returned when there is no file.
    EXPECT_EQ(feats.Hash(), std::nullopt);

    // Unparsable files and bad Base64 give present-but-empty hashes; keys match in any case.
    for (const auto& [text, want] : std::vector<std::pair<std::string, Bytes>>{
             {"not json", bytes("")}, {"{\"hash\": \"@@\"}", bytes("")}, {"[1]", bytes("")},
             {"{\"HASH\": \"aA==\"} trailing", bytes("h")}}) {
        // In the last case the text after the closing brace is ignored, and "aA==" decodes to the
        // single byte "h".
        put("features.json", text);
        EXPECT_EQ(feats.Hash(), want) << text;
    }
}

TEST_F(Dir, EncryptionKeyAndHashFiles)
{
    bwc::encryption::Paths p{path("pubwrapkey.json"), path("pubwrapkey.json.hash")};
    EXPECT_EQ(bwc::encryption::Hash(p), bytes(""));

    bwc::encryption::SetEncryptionKeyFile(bytes("{\"k\":1}"), bytes("\x01h"), p);
    EXPECT_EQ(slurp("pubwrapkey.json"), "{\"k\":1}");
    // The hash file holds the raw bytes with no Base64 or JSON around them, so 0x01 is read back
    // as it was given.
    EXPECT_EQ(bwc::encryption::Hash(p), bytes("\x01h"));
    EXPECT_EQ(mode("pubwrapkey.json"), 0640u);
    EXPECT_EQ(mode("pubwrapkey.json.hash"), 0640u);

    // Present but empty content writes an empty key file.
    bwc::encryption::SetEncryptionKeyFile(bytes(""), bytes("e"), p);
    EXPECT_EQ(slurp("pubwrapkey.json"), "");
    EXPECT_EQ(bwc::encryption::Hash(p), bytes("e"));

    // A failed key write (its directory is missing) leaves the old hash file.
    bwc::encryption::Paths broken{path("no-such-dir/pubwrapkey.json"), p.hash};
    std::string failed = captured([&] { bwc::encryption::SetEncryptionKeyFile(bytes("new"), bytes("n"), broken); });
    EXPECT_NE(failed.find("<3>encryption:Failed to write encryption wrapper key: "), std::string::npos) << failed;
    // `broken` shares the hash path with `p`, so a hash written in spite of the failed key write
    // would show up here as "n".
    EXPECT_EQ(bwc::encryption::Hash(p), bytes("e"));

    // Null content removes both files.
    std::string out = captured([&] { bwc::encryption::SetEncryptionKeyFile(std::nullopt, bytes("x"), p); });
    EXPECT_NE(out.find("<6>encryption:Removed encryption wrapper key file\n"), std::string::npos) << out;
    EXPECT_FALSE(exists("pubwrapkey.json"));
    EXPECT_FALSE(exists("pubwrapkey.json.hash"));
    EXPECT_EQ(bwc::encryption::Hash(p), bytes(""));
}

TEST_F(Dir, CompanionAppConfigurationStatusAndAccessLevel)
{
    // The group of the test process stands in for the companion-app group.
    struct group* gr = getgrgid(getegid());
    ASSERT_TRUE(gr);
    // Using the process's own group lets the change of group succeed without root. gr points to
    // storage that a later group lookup may overwrite, so the name is copied into the string
    // member here.
    bwc::ldx::Paths p{path("cfg.json"), path("status.json"), path("access.env"), gr->gr_name};
    bwc::ldx::LDXConfigMgr mgr(p);
    ASSERT_TRUE(mgr.initialize());
    EXPECT_EQ(mgr.Hash(), std::nullopt);

    ASSERT_TRUE(mgr.SetConfig(bytes("abc")));
    EXPECT_EQ(slurp("cfg.json"), "abc");
    EXPECT_EQ(mode("cfg.json"), 0640u);
    EXPECT_EQ(group("cfg.json"), getegid());
    // SHA-256("abc")
    const uint8_t abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                           0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(mgr.Hash(), Bytes(std::vector<uint8_t>(std::begin(abc), std::end(abc))));
    bwc::ldx::LDXConfigMgr again(p);
    // The hash is kept in memory only. A second manager on the same files has to compute it again
    // from the stored configuration, and both must agree.
    ASSERT_TRUE(again.initialize());
    EXPECT_EQ(again.Hash(), mgr.Hash());

    // An unknown group fails and keeps file and hash.
    bwc::ldx::Paths nogroup = p;
    nogroup.group = "no-such-group-here";
    bwc::ldx::LDXConfigMgr other(nogroup);
    // Succeeds despite the unknown name, because the group is looked up when writing and not when
    // loading. It also loads the hash of "abc" that the failed write must leave alone.
    ASSERT_TRUE(other.initialize());
    EXPECT_FALSE(other.SetConfig(bytes("zzz")));
    EXPECT_EQ(slurp("cfg.json"), "abc");
    EXPECT_EQ(other.Hash(), mgr.Hash());

    // Empty and null content delete the file (missing is no error).
    for (const Bytes& none : {bytes(""), Bytes()}) {
        // The first pass deletes an existing file; the second finds it already gone and still has
        // to succeed.
        ASSERT_TRUE(mgr.SetConfig(none));
        EXPECT_FALSE(exists("cfg.json"));
        EXPECT_EQ(mgr.Hash(), std::nullopt);
    }

    // Status file: absent, present, deleted.
    EXPECT_FALSE(mgr.HasStatus());
    auto st = mgr.ReadStatus();
    ASSERT_TRUE(st);
    // Two layers: the Result reports success, and the optional inside it is null because there is
    // no file. A read failure, as with the directory further down, makes the Result itself fail.
    EXPECT_EQ(*st, std::nullopt);
    put("status.json", "{\"s\":1}");
    EXPECT_TRUE(mgr.HasStatus());
    EXPECT_EQ(mgr.ReadStatus().value(), bytes("{\"s\":1}"));
    EXPECT_TRUE(mgr.DeleteStatus());
    EXPECT_TRUE(mgr.DeleteStatus());
    EXPECT_FALSE(mgr.HasStatus());
    // A directory cannot be read as a file even by root, whereas removing permission bits would
    // not stop a test run as root.
    ASSERT_EQ(mkdir(path("status.json").c_str(), 0700), 0);  // unreadable as a file
    EXPECT_FALSE(mgr.ReadStatus());

    // An unreadable configuration fails initialisation.
    ASSERT_EQ(mkdir(path("cfg.json").c_str(), 0700), 0);
    auto init = bwc::ldx::LDXConfigMgr(p).initialize();
    ASSERT_FALSE(init);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // detail after it open.
    EXPECT_EQ(init.error().message().rfind("failed to read config: ", 0), 0u) << init.error().message();

    ASSERT_TRUE(mgr.SetAccessLevelPolicy("3"));
    EXPECT_EQ(slurp("access.env"), "LDX_ACCESS_LEVEL=\"3\"\n");
    EXPECT_EQ(mode("access.env"), 0600u);
}

TEST_F(Dir, AssignedUserFileAndMigration)
{
    const std::string file = path("user.id");
    std::string out = captured([&] {
        bwc::user::Set(User{.Id = "id1", .ExternalId = "ext", .HolsterID = "H1",
                            .HolsterInfo = bwc::bwcprotocol::HolsterInfo{"aa", "bb"}, .ShownId = "sh\nown"},
                       file);
    });
    // Compared whole, so a successful assignment must print this one line and nothing else.
    EXPECT_EQ(out, "<6>user:Assigned to id1/ext\n");
    EXPECT_EQ(slurp("user.id"), "id1\next\nshown");
    EXPECT_EQ(mode("user.id"), 0640u);
    auto u = bwc::user::get(file);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Id, "id1");
    EXPECT_EQ(u->ExternalId, "ext");
    EXPECT_EQ(u->ShownId, "shown");
    // The holster fields were set on the user passed to Set but are not part of the file, so they
    // come back empty.
    EXPECT_EQ(u->HolsterID, "");
    EXPECT_FALSE(u->HolsterInfo);

    struct Case {
        const char* text;
        const char *id, *ext, *shown;
    } reads[] = {{"only", "only", "", ""}, {"a\nb", "a", "b", ""}, {"a\n\nc\nd", "a", "", "c"}, {"\n", "", "", ""}};
    // Absent lines read as empty fields and lines after the third are ignored: "a\n\nc\nd" gives
    // Id "a", an empty ExternalId and ShownId "c". A lone line feed still yields a user with three
    // empty fields, while the zero-length file below yields none.
    for (const auto& c : reads) {
        put("user.id", c.text);
        auto r = bwc::user::get(file);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->Id, c.id);
        EXPECT_EQ(r->ExternalId, c.ext);
        EXPECT_EQ(r->ShownId, c.shown);
    }
    put("user.id", "");
    EXPECT_FALSE(bwc::user::get(file));
    EXPECT_FALSE(bwc::user::get(path("none")));

    out = captured([&] { bwc::user::Set(std::nullopt, file); });
    EXPECT_EQ(out, "<6>user:Unassigned user\n");
    EXPECT_FALSE(exists("user.id"));

    // "Assigned to" only after the file was written.
    out = captured([&] { bwc::user::Set(User{.Id = "x"}, path("no-such-dir/user.id")); });
    EXPECT_NE(out.find("<3>user:Failed to assign user: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Assigned to"), std::string::npos) << out;

    // Migration: only the old file; both files; neither.
    put("user.id.old", "old1\noldext\noldshown");
    out = captured([&] { bwc::user::Migrate(file); });
    EXPECT_NE(out.find("<6>user:Migrating user from old firmware version\n"), std::string::npos) << out;
    EXPECT_EQ(slurp("user.id"), "old1\noldext\noldshown");
    EXPECT_FALSE(exists("user.id.old"));

    // The text differs from the current file, so the check after the migration can tell which of
    // the two was kept.
    put("user.id.old", "older");
    out = captured([&] { bwc::user::Migrate(file); });
    EXPECT_NE(out.find("Has both old user.id and current user.id, skipping migration and removing old user.id"),
              std::string::npos) << out;
    EXPECT_EQ(slurp("user.id"), "old1\noldext\noldshown");
    EXPECT_FALSE(exists("user.id.old"));

    out = captured([&] { bwc::user::Migrate(file); });
    EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------------------------

class Policy : public Dir {
protected:
    void SetUp() override
    {
        // Has to come first, since path() needs the directory name.
        Dir::SetUp();
        paths_ = {path("applied_policy"), path("containerformat")};
        // Held by pointer because the manager contains a mutex and can be neither copied nor
        // moved, and its paths are known only now.
        ldx_ = std::make_unique<bwc::ldx::LDXConfigMgr>(
            bwc::ldx::Paths{path("cfg.json"), path("status.json"), path("access.env"), "root"});
    }
    std::string apply(const Bytes& hash, std::map<std::string, std::string> settings)
    {
        return captured([&] {
            bwc::policy::Apply(hash, std::move(settings), *ldx_,
                               [this](const std::map<std::string, std::string>& s) -> bwc::Status {
                                   // Recorded before the result is returned, so sent_ also shows
                                   // the settings of calls the fake service rejects.
                                   sent_.push_back(s);
                                   return service_result_;
                               },
                               paths_);
        });
    }
    bwc::policy::Paths paths_;
    std::unique_ptr<bwc::ldx::LDXConfigMgr> ldx_;
    std::vector<std::map<std::string, std::string>> sent_;
    // Default-constructed, it means success. A test sets it to a failure and has to reset it
    // before steps that expect the service to accept.
    bwc::Status service_result_;
};

TEST_F(Policy, LocalKeysAreTakenOutAndTheRestSentThenTheHashStored)
{
    std::string out = apply(bytes("H1"), {{"container_format", "mp4"}, {"ldx_access_level", "2"},
                                          {"wifi_enabled", "true"}, {"gps_enabled", "off"}});
    // Fatal, because the next line reads element 0. Of the four keys, two are handled locally and
    // "wifi_enabled" is dropped, which leaves one to send.
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], (std::map<std::string, std::string>{{"gps_enabled", "off"}}));
    EXPECT_EQ(slurp("containerformat"), "mp4");
    EXPECT_EQ(mode("containerformat"), 0640u);
    EXPECT_EQ(slurp("access.env"), "LDX_ACCESS_LEVEL=\"2\"\n");
    EXPECT_EQ(slurp("applied_policy"), "H1");
    EXPECT_EQ(mode("applied_policy"), 0640u);
    EXPECT_EQ(bwc::policy::Hash(paths_), bytes("H1"));
    EXPECT_NE(out.find("<6>policy:Set video container format to mp4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<6>policy:Policy succesfully updated\n"), std::string::npos) << out;

    // The same hash again: nothing at all.
    sent_.clear();
    // The settings differ from the first call but the hash is the same. The hash alone decides, so
    // the container format stays mp4.
    out = apply(bytes("H1"), {{"container_format", "mkv"}});
    EXPECT_EQ(out, "<6>policy:Requested policy hash already applied\n");
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(slurp("containerformat"), "mp4");

    // Only locally handled keys: update_conf still runs, with an empty map.
    out = apply(bytes("H2"), {{"container_format", "MKV"}, {"wifi_enabled", "false"}});
    // sent_ was last cleared before the skipped call, so a count of 1 also confirms that the
    // skipped call sent nothing.
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(sent_[0].empty());
    EXPECT_EQ(slurp("applied_policy"), "H2");
}

TEST_F(Policy, FailuresLeaveTheAppliedHash)
{
    put("applied_policy", "OLD");
    EXPECT_EQ(bwc::policy::Hash(paths_), bytes("OLD"));

    // The settings service rejects keys or fails: warning, hash unchanged.
    service_result_ = bwc::fail("Failed to apply config settings: [a b]");
    std::string out = apply(bytes("NEW"), {{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(out, "<4>policy:Failed to apply policy, Failed to apply config settings: [a b]\n");
    EXPECT_EQ(slurp("applied_policy"), "OLD");
    // Back to success, so that the failure in the next step can come only from the container
    // format.
    service_result_ = {};

    // A container format the upload engine does not know stops everything.
    sent_.clear();
    out = apply(bytes("NEW"), {{"container_format", "avi\n"}, {"x", "1"}});
    EXPECT_NE(out.find("<3>policy:Failed to set container format: "), std::string::npos) << out;
    // The "x" setting was valid but never reached the service: the container format is handled
    // before anything is sent, and its failure ends the run.
    EXPECT_TRUE(sent_.empty());
    EXPECT_FALSE(exists("containerformat"));
    EXPECT_EQ(slurp("applied_policy"), "OLD");

    // A malformed access level is refused, the rest goes on.
    out = apply(bytes("NEW"), {{"ldx_access_level", "1\"\nEVIL=1"}});
    EXPECT_NE(out.find("<3>policy:Failed to set LDX Access policy: "), std::string::npos) << out;
    EXPECT_FALSE(exists("access.env"));
    EXPECT_EQ(slurp("applied_policy"), "NEW");
}

TEST_F(Policy, NoFileAndAnEmptyHashCountAsApplied)
{
    EXPECT_EQ(bwc::policy::Hash(paths_), std::nullopt);
    for (const Bytes& h : {bytes(""), Bytes()}) {
        // With no applied-policy file the stored hash is null, and an empty or null requested hash
        // counts as equal to it. The settings are then ignored although they hold a key, so a
        // policy needs a non-empty hash to be applied for the first time.
        std::string out = apply(h, {{"x", "1"}});
        EXPECT_EQ(out, "<6>policy:Requested policy hash already applied\n");
    }
    EXPECT_TRUE(sent_.empty());
}

} // namespace
