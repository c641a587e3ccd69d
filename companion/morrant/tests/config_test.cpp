/*
 * Checks the number and address parsers, then the reading, lookup and writing of the interface
 * configuration. The parser tests are plain tables of text and expected value. The file tests
 * write text into a temporary directory, load it and turn the result into a list of Entry values,
 * so that a whole configuration is compared at once and an unexpected extra or changed entry shows
 * up too. Expected entries start from the defaults and change only what the row is about.
 */
#include "companion/morrant/morrant_config.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct UvalCase {
    const char* text;
    uint32_t digits;
    uint32_t expected;
};

// The second argument limits the number of digits and the third is what comes back on failure. The
// same text can pass or fail by the limit alone: 8640000 has seven digits, so it fails with 6 and
// passes with 7.
TEST(ParseUval, WholeCanonicalDecimalsWithinTheDigitLimit)
{
    // Differs from every expected value in the table, so a failure cannot be mistaken for a parsed
    // number, not even for 0.
    constexpr uint32_t kFail = 7777;
    const UvalCase cases[] = {
        {"0", 6, 0},
        {"05", 6, kFail},
        {"864000", 6, 864000},
        {"8640000", 6, kFail},  // seven digits
        {"8640000", 7, 8640000},
        {"", 6, kFail},
        {"12a", 6, kFail},
        {"a12", 6, kFail},
        {"-1", 6, kFail},
        {"+1", 6, kFail},
        {" 1", 6, kFail},
        {"1 ", 6, kFail},
        {"4294967295", 10, 4294967295u},
        {"4294967296", 10, kFail},  // beyond 32 bits is not wrapped
        {"99999999999", 11, kFail},
        {"1", 0, kFail},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsing_parseuval(c.text, c.digits, kFail), c.expected)
            << "'" << c.text << "' with " << c.digits << " digits";
    EXPECT_EQ(parsing_parseuval(nullptr, 6, kFail), kFail);
}

TEST(ParseIpv4, FourCanonicalPartsAndNothingElse)
{
    const std::pair<const char*, uint32_t> cases[] = {
        {"0.0.0.0", 0},  // reads as invalid by design
        {"1.2.3.4", 0x01020304},
        {"192.168.0.100", 0xC0A80064},
        {"255.255.255.255", 0xFFFFFFFF},
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"256.1.1.1", 0},
        {"1.1.1.256", 0},
        {"01.2.3.4", 0},
        {"1.2.3.04", 0},
        {"1.2.3.4 ", 0},
        {" 1.2.3.4", 0},
        {"1..3.4", 0},
        {"1.2.3.", 0},
        {"1000.2.3.4", 0},
        {"1.2.3.4\n", 0},
        {"", 0},
        {"10.0.0.0", 0x0A000000},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parsing_parseipv4(text), expected) << "'" << text << "'";
    EXPECT_EQ(parsing_parseipv4(nullptr), 0u);
}

// Gives each test its own directory and a file path in it. The file itself does not exist until
// load or a save creates it.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("morrant-config-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        path_ = std::string(dir_) + "/morrant.conf";
    }
    void TearDown() override
    {
        // The file has to go first, because g_rmdir removes only an empty directory. Where a test
        // wrote no file, the unlink fails and its result is ignored.
        g_unlink(path_.c_str());
        g_rmdir(dir_);
        g_free(dir_);
    }
    MorrantConfig load(const std::string& text)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the loader opens the path. Binary mode keeps the CRLF case byte for byte.
        std::ofstream(path_, std::ios::binary) << text;
        MorrantConfig config;
        std::memset(&config, 0xA5, sizeof config);  // load must empty it first
        morrant::config_load_from(&config, path_.c_str());
        return config;
    }
    std::string read()
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    gchar* dir_ = nullptr;
    std::string path_;
};

// The settings of one entry, for comparing whole entries in a table.
struct Entry {
    std::string name;
    uint32_t enabled, mode, start, end, lease;
    // Compares every member, which lets EXPECT_EQ compare whole vectors of entries.
    bool operator==(const Entry&) const = default;
};
// Used by the test framework when a comparison fails, so that the message shows addresses in
// dotted form instead of large integers.
std::ostream& operator<<(std::ostream& o, const Entry& e)
{
    return o << "[" << e.name << "] enabled=" << e.enabled << " mode=" << e.mode << " range="
             << morrant::ipv4_text(e.start) << "," << morrant::ipv4_text(e.end)
             << " lease=" << e.lease;
}
// Copies only the first count entries, in table order. The slots behind them may still hold the
// fill bytes from load and must not be looked at.
std::vector<Entry> entries(const MorrantConfig& c)
{
    std::vector<Entry> out;
    for (int i = 0; i < c.count; ++i) {
        const auto& e = c.entries[i];
        // strnlen stops at the end of the array, so a name without a terminating zero is not read
        // past its field.
        out.push_back({std::string(e.name, strnlen(e.name, sizeof e.name)), e.enabled, e.mode,
                       e.range_start, e.range_end, e.lease_time});
    }
    return out;
}
// The values follow the member order of Entry; a reordered member there would silently mix up
// these integers.
Entry defaults(const std::string& name)
{
    return {name, 0, kMorrantModeAuto, kMorrantRangeStartDefault, kMorrantRangeEndDefault,
            kMorrantLeaseDefault};
}
// Takes the entry by value, so the change hits a copy. The plain function pointer accepts only
// lambdas that capture nothing.
Entry with(Entry e, void (*change)(Entry&))
{
    change(e);
    return e;
}

struct FileCase {
    const char* what;
    std::string text;
    std::vector<Entry> expected;
};

// A rejected line leaves the value that was there before, which is the default unless an earlier
// line of the same group set it. Group headers are looser than values: in the CRLF row "[wlan0]"
// followed by a carriage return still opens the group, while "yes" with a carriage return is not
// "yes".
TEST_F(ConfigFile, ReadsExactlyWhatMatchesAndKeepsDefaultsOtherwise)
{
    const FileCase cases[] = {
        {"all keys", "[wlan0]\nenabled=yes\nmode=on\nrange=10.0.0.5,10.0.0.9\nlease=3600\n",
         {{"wlan0", 1, kMorrantModeOn, 0x0A000005, 0x0A000009, 3600}}},
        {"lease 59 is below the minimum", "[wlan0]\nlease=59\n", {defaults("wlan0")}},
        {"lease 864000 is the maximum", "[wlan0]\nlease=864000\n",
         {with(defaults("wlan0"), [](Entry& e) { e.lease = 864000; })}},
        {"lease with a leading zero", "[wlan0]\nlease=0864\n", {defaults("wlan0")}},
        {"lease of seven digits", "[wlan0]\nlease=0864000\nlease=1000000\n", {defaults("wlan0")}},
        {"range end below start", "[wlan0]\nrange=192.168.0.200,192.168.0.100\n",
         {defaults("wlan0")}},
        {"range of one address", "[wlan0]\nrange=192.168.0.7,192.168.0.7\n",
         {with(defaults("wlan0"), [](Entry& e) { e.start = e.end = 0xC0A80007; })}},
        {"range ending at the broadcast address", "[wlan0]\nrange=10.0.0.1,255.255.255.255\n",
         {defaults("wlan0")}},
        {"range starting at 0.0.0.0", "[wlan0]\nrange=0.0.0.0,10.0.0.1\n", {defaults("wlan0")}},
        {"range without a comma", "[wlan0]\nrange=10.0.0.1\n", {defaults("wlan0")}},
        {"range split at the first comma", "[wlan0]\nrange=10.0.0.1,10.0.0.2,10.0.0.3\n",
         {defaults("wlan0")}},
        {"blank before the value", "[wlan0]\nenabled= yes\nmode =on\n", {defaults("wlan0")}},
        {"value split at the first equals sign", "[wlan0]\nenabled==yes\nmode=on=\n",
         {defaults("wlan0")}},
        {"a later valid value wins, an invalid one keeps the earlier",
         "[wlan0]\nenabled=yes\nenabled=maybe\nmode=on\nmode=auto\n",
         {with(defaults("wlan0"), [](Entry& e) { e.enabled = 1; })}},
        {"CRLF line ends match no value", "[wlan0]\r\nenabled=yes\r\nmode=on\r\nlease=600\r\n",
         {defaults("wlan0")}},
        {"text after the bracket", "[wlan0]junk\nenabled=yes\n",
         {with(defaults("wlan0"), [](Entry& e) { e.enabled = 1; })}},
        {"keys before the first group", "enabled=yes\n[wlan0]\n", {defaults("wlan0")}},
        {"keys after an unfit group stay out of the previous one",
         "[wlan0]\n[toolong0]\nenabled=yes\n[]\nmode=on\n[open\nlease=600\n",
         {defaults("wlan0")}},
        {"the same group twice is one entry",
         "[wlan0]\nenabled=yes\n[usb0]\n[wlan0]\nmode=on\n",
         {with(defaults("wlan0"), [](Entry& e) { e.enabled = 1, e.mode = kMorrantModeOn; }),
          defaults("usb0")}},
        {"a name of seven characters fits", "[abcdefg]\n", {defaults("abcdefg")}},
        {"no final line feed", "[wlan0]\nenabled=yes",
         {with(defaults("wlan0"), [](Entry& e) { e.enabled = 1; })}},
        {"unknown keys and empty lines", "[wlan0]\n\ncolour=red\n#enabled=yes\n",
         {defaults("wlan0")}},
        {"empty file", "", {}},
    };
    // Each row is loaded into a fresh structure, so no row depends on the one before it.
    for (const auto& c : cases)
        EXPECT_EQ(entries(load(c.text)), c.expected) << c.what;
}

// Writes the groups eth0 to eth8. The first eight fill the table, and the ninth must neither
// replace an entry nor hand its keys to eth7.
TEST_F(ConfigFile, ANinthInterfaceIsIgnored)
{
    std::string text;
    std::vector<Entry> expected;
    for (int i = 0; i < 9; ++i) {
        const std::string name = "eth" + std::to_string(i);
        text += "[" + name + "]\nenabled=yes\n";
        if (i < 8)
            expected.push_back(with(defaults(name), [](Entry& e) { e.enabled = 1; }));
    }
    MorrantConfig config = load(text);
    EXPECT_EQ(entries(config), expected);
    // config_get normally creates a missing entry, but with eight in use it has to return null.
    EXPECT_EQ(config_get(&config, "eth8"), nullptr);
    EXPECT_EQ(config_get(&config, "eth3"), &config.entries[3]);
}

TEST_F(ConfigFile, AMissingFileLeavesTheConfigurationEmpty)
{
    MorrantConfig config;
    // The fill makes count nonzero beforehand, so the check below passes only if the loader resets
    // it even when it cannot open the file.
    std::memset(&config, 0xA5, sizeof config);
    morrant::config_load_from(&config, (std::string(dir_) + "/absent.conf").c_str());
    EXPECT_EQ(config.count, 0);
}

// Seven characters are the longest name that fits, as the file tests show, so the eight of
// "wlan0abc" are refused. A refused name must leave count as it was.
TEST(ConfigGet, CreatesDefaultsOnlyForNamesThatFit)
{
    MorrantConfig config{};
    EXPECT_EQ(config_get(&config, ""), nullptr);
    EXPECT_EQ(config_get(&config, "wlan0abc"), nullptr);  // eight characters
    EXPECT_EQ(config.count, 0);
    MorrantIfConfig* entry = config_get(&config, "wlan0");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entries(config), std::vector<Entry>{defaults("wlan0")});
    // The second lookup finds the existing entry instead of adding a duplicate.
    EXPECT_EQ(config_get(&config, "wlan0"), entry);
    EXPECT_EQ(config.count, 1);
}

// Groups are written in the order in which the entries were created, and each key is written even
// when it holds its default, as usb0 shows. The range end 0x0AFFFFFE becomes 10.255.255.254.
TEST_F(ConfigFile, WrittenFormIsByteExactAndReadsBack)
{
    MorrantConfig config{};
    MorrantIfConfig* wlan = config_get(&config, "wlan0");
    wlan->enabled = 1;
    wlan->mode = kMorrantModeOn;
    wlan->range_start = 0x0A000001;
    wlan->range_end = 0x0AFFFFFE;
    wlan->lease_time = 60;
    config_get(&config, "usb0");
    ASSERT_TRUE(morrant::config_save_to(&config, path_.c_str(), nullptr));
    EXPECT_EQ(read(),
              "[wlan0]\nenabled=yes\nmode=on\nrange=10.0.0.1,10.255.255.254\nlease=60\n"
              "[usb0]\nenabled=no\nmode=auto\nrange=192.168.0.100,192.168.0.254\nlease=86400\n");
    struct stat st{};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Left without initial values on purpose, since the loader has to set up the structure itself.
    MorrantConfig again;
    morrant::config_load_from(&again, path_.c_str());
    EXPECT_EQ(entries(again), entries(config));
}

TEST_F(ConfigFile, AFailedSaveSaysWhy)
{
    MorrantConfig config{};
    config_get(&config, "usb0");
    GError* error = nullptr;
    // The parent directory does not exist, so the file cannot be created there.
    const std::string missing = std::string(dir_) + "/missing/morrant.conf";
    EXPECT_FALSE(morrant::config_save_to(&config, missing.c_str(), &error));
    // An assertion rather than an expectation, because the next line reads through the pointer.
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message), "");
    g_error_free(error);
}

}  // namespace
