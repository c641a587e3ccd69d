// Throughput of recording-group and bookmark writes, and the cost of GetRecordings' query with
// 10 000 recordings (built and serialised as for the bus), on a live database in memory.
#include "recdb/sarvik/queries.h"
#include "recdb/sarvik/recgroups.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

using namespace sarvik;

// Each call succeeds at once and does nothing, so overlay work adds nothing to the measured times.
struct NullOverlay : Overlay {
    bwc::Status set_location(float, float) override { return {}; }
    bwc::Status no_location() override { return {}; }
    bwc::Status clear_location() override { return {}; }
};
// With no position to read, the groups code gets an error for every fix it asks for, and the
// result does not depend on the machine.
struct NoFix : FixSource {
    bwc::Result<bwc::Variant> get_all() override { return bwc::fail("no GNSS here"); }
};

// One manual clock serves as both the clock and the timer source of the database, and no benchmark
// here moves it on. The clock is declared before the database because the database cancels its
// timers on it when destroyed.
struct Bed {
    std::string root;
    bwc::ManualClock clock;
    std::unique_ptr<Database> db;
    Bed()
    {
        // The live copy sits on a memory file system on the camera; /dev/shm plays it here.
        char tmpl[] = "/dev/shm/sarvik-bench-XXXXXX";
        root = mkdtemp(tmpl);
        // The card path lies in a folder that does not exist in the fresh root, so open() finds no
        // card copy and creates an empty live database.
        db = std::make_unique<Database>(DbPaths{root + "/bwc.db", root + "/card/bwc.db"}, clock, clock);
        if (!db->open()) std::abort();
    }
    ~Bed()
    {
        // The database goes first, so its file is closed before the folder is deleted. Its
        // destructor makes no final backup.
        db.reset();
        std::filesystem::remove_all(root);
    }
};

// The number is padded to twelve digits, so 42 gives 00000000-0000-4000-8000-000000000042 and the
// length stays that of a UUID.
std::string uuid_of(int64_t i) { return bwc::strprintf("00000000-0000-4000-8000-%012lld", static_cast<long long>(i)); }

// One group = main start, scrubber start, main stop: three counted writes.
void BM_RecordingGroups(benchmark::State& state)
{
    Bed bed;
    NullOverlay overlay;
    NoFix gnss;
    RecordingGroups groups(*bed.db, overlay, gnss, GnssLimits{});
    int64_t i = 0;
    for (auto _ : state) {
        // Both names come from the same number, raised once per pass, so no pass meets a group of
        // an earlier one.
        const std::string u = uuid_of(++i), id = "rec-" + std::to_string(i);
        (void)groups.rec_event_start("bwc", u.c_str(), id.c_str(), "2026-12-27T10:00:00Z");
        (void)groups.rec_event_start("scrubber", u.c_str(), ("s" + id).c_str(), nullptr);
        (void)groups.rec_event_stop(id, "2026-12-27T10:05:00Z");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["groups/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordingGroups)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Bookmarks(benchmark::State& state)
{
    Bed bed;
    NullOverlay overlay;
    NoFix gnss;
    RecordingGroups groups(*bed.db, overlay, gnss, GnssLimits{});
    (void)groups.rec_event_start("bwc", uuid_of(1).c_str(), "rec-1", "2026-12-27T10:00:00Z");
    Categories cats;
    BookmarkParams p;
    p.start_time = "2026-12-27T10:00:01Z";
    p.description = std::string(200, 'd');
    p.tags = "tag";
    // Every pass adds another bookmark to the same recording, so the table grows while it is
    // measured.
    for (auto _ : state) benchmark::DoNotOptimize(write_bookmark(*bed.db, cats, BookmarkWrite::kCreate, 1, p));
    state.counters["bookmarks/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Bookmarks)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetRecordings10k(benchmark::State& state)
{
    Bed bed;
    NullOverlay overlay;
    NoFix gnss;
    RecordingGroups groups(*bed.db, overlay, gnss, GnssLimits{});
    Categories cats;
    BookmarkParams p;
    p.start_time = "2026-12-27T10:00:01Z";
    p.description = "note";
    (void)recdb::execute(bed.db->handle(), "BEGIN");
    // The filling runs in one transaction and outside the timed loop, which spares a commit per
    // statement.
    for (int i = 1; i <= 10000; ++i) {
        (void)groups.rec_event_start("bwc", uuid_of(i).c_str(), ("rec-" + std::to_string(i)).c_str(),
                                     "2026-12-27T10:00:00Z");
        // Every fourth recording gets a bookmark, 2500 in all, so the join meets recordings with
        // and without one.
        if (i % 4 == 0) (void)write_bookmark(*bed.db, cats, BookmarkWrite::kCreate, i, p);
    }
    (void)recdb::execute(bed.db->handle(), "COMMIT");
    const bool joined = state.range(0) != 0;
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = joined ? get_all_recordings_and_bookmarks(bed.db->handle()) : get_all_recordings(bed.db->handle());
        // Serialised as it goes on the bus.
        benchmark::DoNotOptimize(g_variant_get_data(r->get()));
        // Nothing is written between passes, so the size from the last one stands for them all.
        bytes = g_variant_get_size(r->get());
    }
    state.counters["reply_bytes"] = double(bytes);
}
// 1: GetRecordings (recordings joined with bookmarks); 0: RetrieveRecordings.
BENCHMARK(BM_GetRecordings10k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
