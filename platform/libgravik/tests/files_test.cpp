// File lists, filters, extensions and source-tree removal: the local side of the library.
#include "gravik.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exercises the parts of the library that need no server: extension filters, file listing,
// extension lookup, tree removal and encryption names. Tests that touch the disk build their input
// in a TempDir, which creates its directory on construction and deletes it with its content on
// destruction. The helpers filter and listing turn library results into a table or plain strings,
// so a test can compare a whole list at once, and both record a failure without stopping the test.
// A table from filter belongs to the caller, who must destroy it, while listing releases its own
// list.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/gravik_testXXXXXX";
        // mkdtemp replaces the X characters in place and returns the same buffer, so the template
        // must be a writable array; path_ takes a copy before that array goes out of scope.
        path_ = mkdtemp(tmpl);
    }
    // remove_all deletes a symbolic link itself and leaves its target, so links planted towards a
    // second TempDir do not empty that one.
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel, const std::string& content = "x") const
    {
        fs::path p = fs::path(path_) / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the content is on disk,
        // with its final size, before the path is returned.
        std::ofstream(p) << content;
        return p.string();
    }

private:
    std::string path_;
};

GHashTable* filter(const char* text)
{
    GHashTable* t = nullptr;
    GError* err = nullptr;
    EXPECT_TRUE(gravik_parse_file_filter_str(text, &t, &err)) << (err ? err->message : "");
    if (err) g_error_free(err);
    return t;
}

// Renders each entry as "relative path|extension|size", with "-" for an absent extension:
// b/clip.mkv holding "12345" becomes "b/clip.mkv|mkv|5". The library's order is kept, so
// comparisons also check the sorting.
std::vector<std::string> listing(const std::string& dir, GHashTable* f)
{
    GList* list = nullptr;
    GError* err = nullptr;
    EXPECT_TRUE(gravik_build_file_list(dir.c_str(), f, &list, &err)) << (err ? err->message : "");
    if (err) g_error_free(err);
    std::vector<std::string> out;
    for (GList* l = list; l; l = l->next) {
        auto* info = G_FILE_INFO(l->data);
        std::string name = g_file_info_get_name(info);
        const char* ext = g_file_info_get_attribute_string(info, "extension");
        // Cuts off the directory and the slash after it, so `dir` must come without a trailing
        // slash.
        out.push_back(name.substr(dir.size() + 1) + "|" + (ext ? ext : "-") + "|" +
                      std::to_string(g_file_info_get_size(info)));
    }
    g_list_free_full(list, g_object_unref);
    return out;
}

TEST(GravikFilter, ParsesAndPrints)
{
    struct Case { const char* text; const char* printed; };
    // ".MKV..audit," shows that dots and commas both separate, empty pieces are dropped, case is
    // folded and the output is sorted.
    for (Case c : {Case{"none", "none"}, Case{"NONE", "none"}, Case{"mkv", "mkv"},
                   Case{"mkv,audit", "audit,mkv"}, Case{".MKV..audit,", "audit,mkv"}, Case{"", "none"}}) {
        GHashTable* t = filter(c.text);
        ASSERT_NE(t, nullptr) << c.text;
        char* s = gravik_print_file_filter_str(t);
        EXPECT_STREQ(s, c.printed) << c.text;
        g_free(s);
        g_hash_table_destroy(t);
    }
    GHashTable* t = nullptr;
    GError* err = nullptr;
    // One bad entry rejects the whole text, even though "mkv" before it is valid.
    EXPECT_FALSE(gravik_parse_file_filter_str("mkv,a/b", &t, &err));
    ASSERT_NE(err, nullptr);
    g_error_free(err);
}

TEST(GravikFileList, ListsRegularFilesSortedWithoutFollowingLinks)
{
    TempDir d;
    d.file("b/clip.mkv", "12345");
    d.file("a.audit", "ab");
    d.file("noext");
    d.file("b/c/deep.GPX");
    TempDir outside;
    outside.file("secret.mkv");
    ASSERT_EQ(symlink((outside.path() + "/secret.mkv").c_str(), (d.path() + "/link.mkv").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (d.path() + "/linkdir").c_str()), 0);

    // "b/c/deep.GPX" comes before "b/clip.mkv" because "/" sorts below "l". The extension keeps
    // the case it has on disk.
    std::vector<std::string> all = {"a.audit|audit|2", "b/c/deep.GPX|GPX|1", "b/clip.mkv|mkv|5", "noext|-|1"};
    EXPECT_EQ(listing(d.path(), nullptr), all);
    // An empty table filters nothing: the list never comes back empty because of it.
    GHashTable* none = filter("none");
    EXPECT_EQ(listing(d.path(), none), all);
    g_hash_table_destroy(none);
    // The lower-case "gpx" has to match "GPX", so filtering ignores case.
    GHashTable* some = filter("mkv,gpx");
    EXPECT_EQ(listing(d.path(), some), (std::vector<std::string>{"b/c/deep.GPX|GPX|1", "b/clip.mkv|mkv|5"}));
    g_hash_table_destroy(some);

    GList* list = nullptr;
    GError* err = nullptr;
    EXPECT_FALSE(gravik_build_file_list((d.path() + "/missing").c_str(), nullptr, &list, &err));
    ASSERT_NE(err, nullptr);
    g_error_free(err);
}

TEST(GravikFileList, Extension)
{
    struct Case { const char* path; const char* ext; };
    // A dot counts only inside the last component, with text on both sides: "/a.d/file",
    // "/a/.hidden" and "/a/b." have no extension.
    for (Case c : {Case{"/a/b.mkv", "mkv"}, Case{"b.tar.gz", "gz"}, Case{"/a.d/file", nullptr},
                   Case{"/a/.hidden", nullptr}, Case{"/a/b.", nullptr}, Case{"plain", nullptr}}) {
        const char* e = gravik_get_file_extension(c.path);
        if (c.ext) EXPECT_STREQ(e, c.ext) << c.path;
        else EXPECT_EQ(e, nullptr) << c.path;
    }
}

TEST(GravikRemoveTree, RemovesTreeButNotLinkTargets)
{
    TempDir d, outside;
    std::string keep = outside.file("keep/me.txt");
    d.file("tree/x/y.mkv");
    d.file("tree/z.audit");
    ASSERT_EQ(symlink((outside.path() + "/keep").c_str(), (d.path() + "/tree/x/link").c_str()), 0);
    EXPECT_TRUE(gravik_remove_source_tree((d.path() + "/tree").c_str()));
    EXPECT_FALSE(fs::exists(d.path() + "/tree"));
    EXPECT_TRUE(fs::exists(keep));

    // A symbolic link to a directory is not a source tree.
    ASSERT_EQ(symlink((outside.path() + "/keep").c_str(), (d.path() + "/dirlink").c_str()), 0);
    EXPECT_FALSE(gravik_remove_source_tree((d.path() + "/dirlink").c_str()));
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_FALSE(gravik_remove_source_tree((d.path() + "/missing").c_str()));
}

TEST(GravikEncryption, NamesAndKeySizes)
{
    struct Case { const char* name; int type; guint32 key, iv; };
    for (Case c : {Case{"none", 0, 0, 0}, Case{"AES-CBC-128", 1, 16, 16}, Case{"aes-cbc-256", 2, 32, 16}}) {
        EXPECT_EQ(gravik_encryption_str_type(c.name), c.type) << c.name;
        // 99 is no valid length here, so the zeros expected for "none" prove that the function
        // wrote both outputs.
        guint32 k = 99, v = 99;
        EXPECT_TRUE(gravik_encryption_get_key_sizes(c.type, &k, &v));
        EXPECT_EQ(k, c.key);
        EXPECT_EQ(v, c.iv);
    }
    EXPECT_EQ(gravik_encryption_str_type("AES-GCM-256"), GRAVIK_ENCR_UNKNOWN);
    EXPECT_EQ(gravik_encryption_str_type(nullptr), GRAVIK_ENCR_UNKNOWN);
    EXPECT_FALSE(gravik_encryption_get_key_sizes(GRAVIK_ENCR_UNKNOWN, nullptr, nullptr));
    EXPECT_STREQ(gravik_encryption_type_str(2), "AES-CBC-256");
}

} // namespace
