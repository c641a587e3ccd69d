/*
 * Checks how the feature file, the categories file and the command line are read, mostly through
 * tables of input and expected outcome. The file tests write one JSON file into a temporary
 * directory made for each test. A missing file is accepted by both loaders, while a damaged one
 * gives an error whose start is compared. The option tests need no files and compare the limits
 * only when the result is to run.
 */
#include "recdb/sarvik/options.h"
#include "recdb/sarvik/settings_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace sarvik;
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sarvik-files-XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string write(const std::string& text)
    {
        const std::string p = root_ + "/f.json";
        // Every call overwrites the same file, so its content has to be read before the next
        // write. The temporary stream closes at the end of this statement, so the text is on disk
        // when the path is returned.
        std::ofstream(p, std::ios::trunc) << text;
        return p;
    }
    std::string root_;
};

TEST_F(FilesTest, Features)
{
    struct Case {
        const char* text;  // null: no file
        const char* error;
        std::set<std::string> want;
    } cases[] = {
        {nullptr, "", {}},
        {R"({"features": ["AUDIT_TRAIL_RECORDING", "X"]})", "", {"AUDIT_TRAIL_RECORDING", "X"}},
        {R"({"features": ["A", 3, "B"]})", "idx=1  invalid feature entry", {"A"}},
        {R"({"features": "A"})", "'features' object is not an array", {}},
        {R"({"other": []})", "could not find 'features' key", {}},
        {"{\n  \"features\": [", "could not load feature file: ", {}},
    };
    for (const auto& c : cases) {
        const std::string path = c.text ? write(c.text) : root_ + "/missing.json";
        FeatureSet set;
        auto r = populate_features(path, set);
        // An empty error text in the table means that success is expected.
        EXPECT_EQ(r.has_value(), *c.error == 0) << path;
        if (!r) {
            // Only the start has to match, which lets the JSON parser's own wording follow "could
            // not load feature file: ".
            EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
        }
        // The set is compared after failures too. With "A", 3, "B" reading stops at index 1, so
        // "A" stays in the set and "B" never gets there.
        EXPECT_EQ(set, c.want);
    }
}

TEST_F(FilesTest, CategoriesFile)
{
    Categories cats;
    // A missing file is no failure of setup. The lack of data shows up at the first lookup
    // instead.
    EXPECT_TRUE(cats.setup(root_ + "/missing.json"));
    EXPECT_EQ(cats.name_by_id("a").error().message(), "No categories loaded from file");

    auto bad = cats.setup(write("{ not json"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("Failed to load the categories file '" + root_ + "/f.json'. JSON error:  (0x", 0), 0u)
        << bad.error().message();

    // Three of the four entries are unusable: one is no object, one has a numeric id and one a
    // numeric name. The third shares the id "a" with the good one, so the lookup has to pass over
    // it to find "Alpha".
    ASSERT_TRUE(cats.setup(write(R"({"categories": ["junk", {"category_id": 1}, {"category_id": "a", "category_name": 2},
                                                    {"category_id": "a", "category_name": "Alpha"}]})")));
    EXPECT_EQ(*cats.name_by_id("a"), "Alpha");
    EXPECT_EQ(cats.name_by_id("b").error().message(), "No category name was found for category_id 'b'");
    EXPECT_EQ(cats.get_all()->print(), "[{'category_id': <'a'>, 'category_name': <'Alpha'>}]");
}

TEST(Options, Table)
{
    // 91 and 100 are the defaults. A negative number leaves the default in place, while "abc"
    // becomes 0 and "12abc" becomes 12, since only leading digits count. None of these stops the
    // program, unlike an unknown option, a missing value or a stray word.
    struct Case {
        std::vector<const char*> args;
        OptionsResult result;
        int64_t age;
        int32_t eph;
    } cases[] = {
        {{}, OptionsResult::kRun, 91, 100},
        {{"-t", "30", "-e", "15"}, OptionsResult::kRun, 30, 15},
        {{"--ts", "-5"}, OptionsResult::kRun, 91, 100},
        {{"--eph=-1"}, OptionsResult::kRun, 91, 100},
        {{"-e", "abc"}, OptionsResult::kRun, 91, 0},
        {{"-t", "12abc"}, OptionsResult::kRun, 12, 100},
        {{"-h"}, OptionsResult::kHelp, 91, 100},
        {{"--help"}, OptionsResult::kHelp, 91, 100},
        {{"-x"}, OptionsResult::kInvalid, 91, 100},
        {{"--ts"}, OptionsResult::kInvalid, 91, 100},
        {{"stray"}, OptionsResult::kInvalid, 91, 100},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("sarvik")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // main's argv ends with a null pointer that argc does not count, hence size() - 1 below.
        argv.push_back(nullptr);
        GnssLimits limits;
        EXPECT_EQ(parse_options(int(argv.size()) - 1, argv.data(), limits), c.result) << (c.args.empty() ? "" : c.args[0]);
        // For help and invalid input the numbers in the table are fillers and are not compared.
        if (c.result == OptionsResult::kRun) {
            EXPECT_EQ(limits.max_age, c.age);
            EXPECT_EQ(limits.max_eph, c.eph);
        }
    }
    EXPECT_EQ(usage_text("sarvik"),
              "\nUsage: sarvik [OPTIONS...]\nOptions:\n"
              "  --ts   -t  GPS trigger timestamp limit (default 91)\n"
              "  --eph  -e  GPS trigger EPH limit (default 100)\n"
              "  --help -h  Show help options\n\n");
}

} // namespace
