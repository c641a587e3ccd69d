/*
 * Checks the vessik C interface by parsing small documents in memory and comparing what the
 * lookups return. One test covers names, text, lists and navigation on a valid document. The other
 * covers input that must give no tree and an external entity whose file content must not appear in
 * the text. Tree frees the parsed tree when a test ends, so node pointers and strings taken from
 * it are used only inside that scope.
 */
#include "vessik.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct TreeFree {
    void operator()(vessik_tree* t) const { vessik_free_tree(t); }
};
using Tree = std::unique_ptr<vessik_tree, TreeFree>;

Tree parse(const std::string& s) { return Tree(vessik_load_memory(s.data(), s.size())); }

const char* kDoc = R"(<?xml version="1.0"?>
<r:Recording xmlns:r="urn:x" r:RecordingToken="rec-1" Other="o">
  <Clip><StartTime>2024-01-02T03:04:05Z</StartTime></Clip>
  <Clip><StartTime>second</StartTime><Note><![CDATA[a<b]]></Note></Clip>
  <r:TriggerName>scrubber</r:TriggerName>
</r:Recording>)";

TEST(Vessik, FindsElementsAndAttributesWithoutPrefixes)
{
    Tree t = parse(kDoc);
    ASSERT_TRUE(t);
    const vessik_node* rec = vessik_find_tag(t.get(), "Recording");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec, vessik_root(t.get()));
    EXPECT_STREQ(vessik_get_attribute_value(rec, "RecordingToken"), "rec-1");
    EXPECT_EQ(vessik_get_attribute_value(rec, "Missing"), nullptr);
    // Three attributes are written on the root, but xmlns:r is a namespace declaration and not an
    // attribute, which leaves RecordingToken and Other.
    EXPECT_EQ(vessik_attribute_count(rec), 2u);

    // The first element in document order wins; text is returned as it stands.
    EXPECT_STREQ(vessik_node_text(vessik_find_tag(t.get(), "StartTime")), "2024-01-02T03:04:05Z");
    EXPECT_STREQ(vessik_node_text(vessik_find_tag(t.get(), "TriggerName")), "scrubber");
    EXPECT_STREQ(vessik_node_text(vessik_find_tag(t.get(), "Note")), "a<b");
    EXPECT_EQ(vessik_find_tag(t.get(), "Nothing"), nullptr);

    size_t n = 0;
    const vessik_node** clips = vessik_list_tags(t.get(), "Clip", &n);
    ASSERT_EQ(n, 2u);
    // The array has one slot more than the count, and that last slot holds the terminator.
    EXPECT_EQ(clips[2], nullptr);
    const vessik_node* second = vessik_find_tag_below(clips[1], "StartTime");
    EXPECT_STREQ(vessik_node_text(second), "second");
    EXPECT_EQ(vessik_node_parent(second), clips[1]);
    EXPECT_EQ(vessik_node_next_sibling(clips[0]), clips[1]);
    EXPECT_EQ(vessik_node_first_child(rec), clips[0]);
    EXPECT_STREQ(vessik_node_name(vessik_node_child(rec, "TriggerName")), "TriggerName");
    vessik_free_list(clips);
}

TEST(Vessik, RefusesBrokenInputAndDoesNotExpandExternalEntities)
{
    // These are an empty buffer, an element left open, a mismatched end tag and text without a
    // root element.
    for (const char* bad : {"", "<a>", "<a></b>", "not xml"})
        EXPECT_FALSE(parse(bad)) << bad;
    EXPECT_EQ(vessik_load_file("/nonexistent/file.xml"), nullptr);

    char path[] = "/tmp/vessik_secretXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "SECRET", 6), 6);
    close(fd);
    std::string doc = std::string("<!DOCTYPE a [<!ENTITY x SYSTEM \"file://") + path +
                      "\">]><a><b>&x;</b></a>";
    Tree t = parse(doc);
    // Removed as soon as parsing is over and before the next assertion, so a failed parse does not
    // leave the file behind.
    unlink(path);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::string(vessik_node_text(vessik_find_tag(t.get(), "b"))).find("SECRET"),
              std::string::npos);
}

} // namespace
