// The card's free space exhausted when "current" is finalised into a docked folder: the
// finalisation fails clearly, every recording stays in "current" untouched with its earlier
// manifest, nothing is uploaded before finalisation, and a later finalisation with space succeeds
// and leads to a complete offload. A card already full when the camera docks loses nothing either:
// the next docking with space offloads "current" whole.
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

// The card: a small file system of its own, unmounted at the end of the test.
struct SmallCard {
    std::string path;
    explicit SmallCard(const std::string& p) : path(p)
    {
        EXPECT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=24m"), 0) << std::strerror(errno);
    }
    ~SmallCard() { umount2(path.c_str(), MNT_DETACH); }
};

// The entries of "current" besides what the recorders wrote.
std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST_F(VelmarFaults, CardFullDuringFinalisation)
{
    SmallCard small(card.root());
    if (HasFailure()) return;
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
    EXPECT_EQ(entries(card.path("current")),
              (std::set<std::string>{"REC1", "REC2", "audit", "gps", "manifest.json", "manifest.json.sha1"}));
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

TEST_F(VelmarFaults, CardFullAtDockingLosesNothing)
{
    SmallCard small(card.root());
    if (HasFailure()) return;
    auto originals = write_recordings(3, 3);
    const std::string filler = card.path("filler");
    fill(filler);

    // A docking on the full card: whatever the engine answers, nothing is moved or removed.
    start_velmar(server.port());
    (void)engine->FinalizeRecordings();
    (void)engine->UploadManifests();
    stop_velmar();
    EXPECT_EQ(docked_folder(card.root()), "");
    EXPECT_EQ(upload_check::snapshot(card.path("current")), originals);
    EXPECT_EQ(entries(card.path("current")), (std::set<std::string>{"REC1", "REC2", "audit", "gps"}));

    // The next docking, with space: "current" offloaded whole.
    fs::remove(filler);
    start_velmar(server.port());
    std::string name = finalize();
    ASSERT_FALSE(name.empty());
    order_uploads();
    if (HasFatalFailure()) return;
    everything_arrived(originals, name, 0);
    stop_velmar();
}

} // namespace
} // namespace bwc::faults
