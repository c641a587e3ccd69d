/*
 * Checks ParseEvents on hand-built byte buffers and Watcher against the running kernel. The parse
 * tests assemble their input with record and cat, so they need no descriptor and can contain
 * malformed records. The watcher tests go through New, Add, Read, Remove and Close, comparing
 * error texts as well as success.
 */
#include "activation/inotify/inotify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using bwc::inotify::Event;
using bwc::inotify::ParseEvents;
using bwc::inotify::Watcher;

namespace {

// One kernel record: descriptor, mask, cookie, name length, then the name field as given.
std::vector<uint8_t> record(int32_t wd, uint32_t mask, const std::string& field)
{
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v) {
        // Lowest byte first, so 0x8000 goes out as 00 80 00 00. This matches the kernel's
        // native-order fields on a little-endian machine.
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    put(uint32_t(wd));
    put(mask);
    put(0);
    // The length counts the padding too: "exit-code" with its seven NULs gives 16.
    put(uint32_t(field.size()));
    out.insert(out.end(), field.begin(), field.end());
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(InotifyParse, RecordsInOrderWithoutRemovedWatches)
{
    // The explicit length 16 keeps the trailing NULs; a string built from the bare literal would
    // stop at the first one.
    auto bytes = cat({record(1, 0x2, std::string("exit-code\0\0\0\0\0\0\0", 16)),
                      record(1, 0x8000, ""),  // watch removed: skipped
                      record(1, 0x2, ""),     // the directory itself: empty name
                      record(2, 0x8, std::string("b\0\0\0", 4))});
    auto ev = ParseEvents(bytes);
    ASSERT_TRUE(ev) << ev.error().message();
    ASSERT_EQ(ev->size(), 3u);
    EXPECT_EQ((*ev)[0].Descriptor, 1);
    EXPECT_EQ((*ev)[0].FileName, "exit-code");
    EXPECT_EQ((*ev)[1].FileName, "");
    EXPECT_EQ((*ev)[2].Descriptor, 2);
    EXPECT_EQ((*ev)[2].Mask, 0x8u);
    EXPECT_EQ((*ev)[2].FileName, "b");
}

TEST(InotifyParse, BadRecordsFail)
{
    // The four letters fill the whole field, leaving no room for a terminating NUL.
    auto unterminated = ParseEvents(record(1, 0x2, "abcd"));
    ASSERT_FALSE(unterminated);
    EXPECT_EQ(unterminated.error().message(), "Unterminated string in inotify event filename");
    auto rec = record(1, 0x2, std::string("abcd\0\0\0\0", 8));
    // The header still announces 8 name bytes while only 4 follow it.
    rec.resize(rec.size() - 4);  // name length beyond the bytes read
    EXPECT_FALSE(ParseEvents(rec));
}

TEST(InotifyWatcher, ClosedWatcherAndBadDescriptors)
{
    auto w = Watcher::New();
    ASSERT_TRUE(w) << w.error().message();
    auto r = w->Remove(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid descriptor");
    EXPECT_FALSE(w->Add("/nonexistent/dir/for/inotify", 0x2));
    ASSERT_TRUE(w->Close());
    EXPECT_TRUE(w->Close());  // a second close succeeds
    EXPECT_EQ(w->Add("/tmp", 0x2).error().message(), "already closed");
    EXPECT_EQ(w->Remove(1).error().message(), "already closed");
    EXPECT_EQ(w->Read().error().message(), "already closed");
}

TEST(InotifyWatcher, ReadsModificationsOfAWatchedDirectory)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/inotify-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    auto w = Watcher::New();
    ASSERT_TRUE(w);
    auto wd = w->Add(dir, bwc::inotify::kModify);
    ASSERT_TRUE(wd) << wd.error().message();
    { std::ofstream(dir + "/f") << "x"; }
    // The file was written and closed just before, so its event is already queued when Read is
    // called.
    auto ev = w->Read();
    ASSERT_TRUE(ev) << ev.error().message();
    ASSERT_FALSE(ev->empty());
    EXPECT_EQ(ev->front().Descriptor, *wd);
    EXPECT_EQ(ev->front().FileName, "f");
    EXPECT_TRUE(w->Remove(*wd));
    unlink((dir + "/f").c_str());
    rmdir(dir.c_str());
}
