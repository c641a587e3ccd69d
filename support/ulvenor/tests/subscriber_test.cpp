/*
 * Checks the path rules, the parser and the write-and-read cycle without a bus. The first two run
 * tables of cases through one function each; the last works on real files in a directory of its
 * own under the system's temporary directory.
 */
#include "subscriber.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace bwc::ulvenor;

TEST(ObjectPath, Validation)
{
    struct Case {
        std::string path;
        bool valid;
    };
    // The long cases sit on the limit: "/" plus 4095 letters is 4096 characters and passes, one
    // letter more fails.
    const Case cases[] = {
        {"/", true},
        {"/a", true},
        {"/com/norv/bwc/Fostrum", true},
        {"/A_9/z", true},
        {"", false},
        {"a", false},
        {"//", false},
        {"/a/", false},
        {"/a//b", false},
        {"/a-b", false},
        {"/a.b", false},
        {"/" + std::string(4095, 'a'), true},
        {"/" + std::string(4096, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_object_path(c.path), c.valid) << "\"" << c.path.substr(0, 40) << "\" ("
                                                       << c.path.size() << " characters)";
}

TEST(SubscriberFile, Parsing)
{
    struct Case {
        const char* text;
        bool ok;
        const char* name;
        const char* path;
    };
    // A lone comma parses into two empty parts, since the parser does not judge them; in
    // ":1.42,/a," the trailing comma is the second one and fails.
    const Case cases[] = {
        {":1.42,/com/norv/bwc/Fostrum", true, ":1.42", "/com/norv/bwc/Fostrum"},
        {",", true, "", ""},
        {":1.42", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {":1.42,/a,/b", false, nullptr, nullptr},
        {":1.42,/a,", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto s = parse_subscriber(c.text);
        ASSERT_EQ(s.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(s.error().message(), "Failed to parse subscriber file");
            continue;
        }
        EXPECT_EQ(s->bus_name, c.name);
        EXPECT_EQ(s->object_path, c.path);
    }
}

TEST(SubscriberFile, WrittenWholeAndReadBack)
{
    // The process id keeps parallel runs apart.
    auto dir = std::filesystem::temp_directory_path() / ("ulvenor-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string file = dir / "current_subscriber";
    // Under this umask a file created with 0644 ends up as 0600, so the mode check below depends
    // on the fchmod() in write_subscriber().
    mode_t old = umask(077);

    ASSERT_TRUE(write_subscriber(file, {":1.7", "/a"}));
    // The second write has an existing file to replace.
    ASSERT_TRUE(write_subscriber(file, {":1.42", "/com/norv/bwc/Fostrum"}));
    umask(old);

    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, ":1.42,/com/norv/bwc/Fostrum"); // replaced, no newline
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the core-dump handler must be able to read it";
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

    auto back = read_subscriber(file);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->bus_name, ":1.42");

    std::filesystem::remove(file);
    auto missing = read_subscriber(file);
    ASSERT_FALSE(missing);
    // Domain and code must survive the conversion from GError, so that a missing file can be told
    // from other failures.
    EXPECT_TRUE(missing.error().is(g_quark_to_string(G_FILE_ERROR), G_FILE_ERROR_NOENT))
        << missing.error().domain() << " " << missing.error().code();
    std::filesystem::remove_all(dir);
}
