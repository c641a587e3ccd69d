/*
 * Builds a throwaway camera card below /tmp and deletes it when the Card object ends. The
 * constructor makes the root, write_folder fills a folder below it, and key_model_file writes
 * beside the root, not on the card. Tests can therefore wipe and recreate root() while the parent
 * directory, which the destructor removes, stays in place.
 */
#include "upload/velmar/tests/card.h"
#include "upload/common/tests/testutil.h"
#include "upload/velmar/tests/media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace velmar::test {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

Card::Card()
{
    char tmpl[] = "/tmp/velmar-card-XXXXXX";
    EXPECT_TRUE(mkdtemp(tmpl));
    root_ = std::string(tmpl) + "/SD_DISK";
    fs::create_directories(root_);
}

Card::~Card() { fs::remove_all(fs::path(root_).parent_path()); }

void Card::write_folder(const std::vector<CardClip>& clips, const std::string& folder)
{
    std::set<std::string> recs;
    for (const auto& c : clips) {
        std::string dir = root_ + "/" + folder + "/" + c.rec;
        fs::create_directories(dir + "/video");
        std::string clip = dir + "/video/" + c.name;
        if (c.content.empty()) EXPECT_TRUE(make_mkv(clip, {.seconds = 2})) << clip;
        else std::ofstream(clip, std::ios::binary) << c.content;
        // Swaps the last three characters, so "clip_0001.mkv" gets "clip_0001.xml"; a clip name
        // needs a three-letter extension.
        std::ofstream(clip.substr(0, clip.size() - 3) + "xml")
            << "<Clip><StartTime>2024-05-01T10:00:00Z</StartTime><StopTime>2024-05-01T10:01:00Z</StopTime></Clip>";
        // insert().second is true just for the first clip of a recording: two REC1 clips give one
        // recording.xml and one audit file, tied together by the token "tok-REC1".
        if (recs.insert(c.rec).second) {
            std::ofstream(dir + "/recording.xml")
                << "<Recording RecordingToken=\"tok-" << c.rec << "\"><TriggerName>button</TriggerName></Recording>";
            fs::create_directories(root_ + "/" + folder + "/audit");
            std::ofstream(root_ + "/" + folder + "/audit/" + c.rec + ".audit")
                << "{\"ResourceID\": \"tok-" << c.rec << "\", \"Entries\": []}";
        }
    }
    // Files that are never uploaded.
    fs::create_directories(root_ + "/" + folder + "/gps");
    std::ofstream(root_ + "/" + folder + "/gps/track.gpx") << "<gpx/>";
}

std::string Card::key_model_file()
{
    std::string dir = fs::path(root_).parent_path().string();
    upload::test::RsaFixture rsa(dir);
    key_pem_ = rsa.priv_pem;
    std::string path = dir + "/keymodel.json";
    std::ofstream(path) << rsa.key_model_json();
    return path;
}

} // namespace velmar::test
