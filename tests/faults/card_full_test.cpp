// The card's free space exhausted when "current" is finalised into a docked folder: the
// finalisation fails clearly, every recording stays in "current" untouched with its earlier
// manifest, nothing is uploaded before finalisation, and a later finalisation with space succeeds
// and leads to a complete offload.
#include "tests/faults/velmar_fixture.h"

#include <jansson.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace h = bwc::harness;

namespace bwc::faults {
namespace {

// Takes every free block of the file system holding `path`.
void fill(const std::string& path)
{
    std::ofstream f(path, std::ios::binary);
    std::string block(64 << 10, 'f');
    while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {}
    f.clear();
    while (f.put('f') && f.flush()) {}
}

TEST_F(VelmarFaults, CardFullDuringFinalisation)
{
    // The card: a small file system of its own.
    ASSERT_EQ(mount("tmpfs", card.root().c_str(), "tmpfs", 0, "size=24m"), 0) << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{card.root()};
    auto originals = write_recordings(3, 3);
    start_velmar(server.port());
    EXPECT_EQ(has_recordings(), 1);
    const std::string manifest = velmar::test::slurp(card.path("current/manifest.json"));
    ASSERT_FALSE(manifest.empty());

    const std::string filler = card.path("filler");
    fill(filler);
    auto fin = engine->FinalizeRecordings();
    ASSERT_FALSE(fin) << "a finalisation without space reported success";
    EXPECT_NE(fin.error().message().find("No space left on device"), std::string::npos) << fin.error().message();

    // Nothing moved, nothing torn: "current" with every recording and its earlier manifest.
    EXPECT_EQ(docked_folder(card.root()), "");
    EXPECT_EQ(upload_check::snapshot(card.path("current")), originals);
    EXPECT_EQ(velmar::test::slurp(card.path("current/manifest.json")), manifest);
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(card.path("current"))) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"REC1", "REC2", "audit", "gps", "manifest.json", "manifest.json.sha1"}));
    EXPECT_EQ(has_recordings(), 1);
    EXPECT_FALSE(engine->UploadManifests()) << "manifests uploaded before the recordings were finalised";

    // With space again the next finalisation succeeds, and the offload is complete.
    fs::remove(filler);
    std::string name = finalize();
    ASSERT_FALSE(name.empty());
    json_error_t je;
    json_t* m = json_load_file(card.path(name + "/manifest.json").c_str(), 0, &je);
    EXPECT_TRUE(m) << je.text;
    json_decref(m);
    order_uploads();
    if (HasFatalFailure()) return;
    everything_arrived(originals, name, 0);
    stop_velmar();
}

} // namespace
} // namespace bwc::faults
