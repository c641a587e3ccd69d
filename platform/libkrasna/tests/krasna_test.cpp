/*
 * Exercises stream listing and value maps against a real streams file in a temporary directory.
 * The fixture points the library at that directory, and the test rewrites the file while keeping
 * its stream objects, which shows that values are looked up anew for each map.
 */
#include "krasna.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class Krasna : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes that run at the same time apart.
        dir_ = std::filesystem::temp_directory_path() / ("krasna-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        krasna_set_state_dir(dir_.c_str());
    }
    void TearDown() override
    {
        // Null restores the default directory, so later tests do not depend on the one removed
        // next.
        krasna_set_state_dir(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before the next library call reads it.
    void write(const std::string& text) { std::ofstream(dir_ / "streams") << text; }
    std::filesystem::path dir_;
};

} // namespace

TEST_F(Krasna, StreamsAndTheirMapsAreReadAtEachCall)
{
    GError* err = nullptr;
    EXPECT_EQ(krasna_stream_get_all(&err), nullptr);
    ASSERT_TRUE(err) << "a missing streams file must be an error";
    g_clear_error(&err);

    write("[main]\nsettings.format=0\nsettings.width=1920\ninfo.running=true\n"
          "info.statistics.bitrate=4294967295\n[sub]\nsettings.width=640\n");
    GList* all = krasna_stream_get_all(&err);
    ASSERT_EQ(g_list_length(all), 2u);
    auto* main = KRASNA_STREAM(all->data);
    auto* sub = KRASNA_STREAM(all->next->data);
    EXPECT_STREQ(krasna_stream_get_id(main), "main");

    KrasnaMap* settings = krasna_stream_get_settings(main);
    ASSERT_TRUE(settings);
    EXPECT_EQ(krasna_map_get_uint32(settings, "width", 7), 1920u);
    // The key is absent, so the fallback 7 comes back.
    EXPECT_EQ(krasna_map_get_uint32(settings, "height", 7), 7u);
    krasna_map_unref(settings);
    KrasnaMap* info = krasna_stream_get_info(main);
    ASSERT_TRUE(info);
    EXPECT_TRUE(krasna_map_get_boolean(info, "running", FALSE));
    EXPECT_EQ(krasna_map_get_uint32(info, "statistics.bitrate", 0), 4294967295u);
    krasna_map_unref(info);
    EXPECT_EQ(krasna_stream_get_info(sub), nullptr) << "a stream without info keys has no map";

    // Changed between two calls: the stream's values follow; a stream removed has no maps.
    write("[main]\ninfo.running=false\ninfo.statistics.bitrate=4294967296\n");
    info = krasna_stream_get_info(main);
    ASSERT_TRUE(info);
    // The fallback is the opposite of the expected value, so a pass proves that "false" was really
    // read.
    EXPECT_FALSE(krasna_map_get_boolean(info, "running", TRUE));
    EXPECT_EQ(krasna_map_get_uint32(info, "statistics.bitrate", 3), 3u) << "beyond 32 bits";
    krasna_map_unref(info);
    // The object outlives its group: only the lookup by id fails.
    EXPECT_EQ(krasna_stream_get_settings(sub), nullptr);
    EXPECT_EQ(krasna_stream_get_info(sub), nullptr);
    g_list_free_full(all, g_object_unref);
}
