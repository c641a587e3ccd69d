/*
 * Runs the engine, the platform simulator and the WebDAV server as real processes and judges an
 * offload from outside: by bus properties, files on the card and in the store, and the server's
 * access log. SetUp() prepares all but the engine, which start_velmar() launches after a test has
 * written its recordings and chosen a port. finalize() and order_uploads() then drive the offload,
 * and the remaining checks compare card and store with the originals. Helpers with fatal
 * assertions return only from themselves, so callers look at HasFatalFailure() before going on.
 */
#include "tests/faults/velmar_fixture.h"

#include "base/dbus.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bwc::faults {

namespace h = harness;
namespace check = upload_check;

namespace {

constexpr const char* kVelmar = "/usr/bin/velmar";
constexpr const char* kSim = "/usr/libexec/bwc-sim/sim-platform";

// Incompressible clip content, different for every seed.
std::string noise(size_t size, unsigned seed)
{
    // The generator is deterministic: the same seed gives the same bytes in every run.
    std::mt19937_64 rng(seed);
    std::string s(size, '\0');
    // Fills whole 8-byte words; a remainder of size modulo 8 would stay zero. 128 KiB makes
    // exactly 16384 words.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

} // namespace

std::string docked_folder(const std::string& dir)
{
    std::error_code ec;
    // Takes the first match in directory order, which is unspecified, so the answer is definite
    // only while there is a single docked folder. An unreadable directory gives "".
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("docked_", 0) == 0) return e.path().filename().string();
    return "";
}

std::map<std::string, uintmax_t> partial_uploads(const std::string& dir)
{
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    // The server creates and renames files during the walk, so an iteration error ends it with
    // what was found so far instead of throwing.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code fec;
        if (it->path().filename().string().rfind(".davfs.tmp", 0) == 0 && it->is_regular_file(fec))
            out[it->path().string()] = it->file_size(fec);
    }
    return out;
}

bool upload_half_way(const std::string& dir, uintmax_t bytes)
{
    for (const auto& [path, size] : partial_uploads(dir))
        if (size >= bytes) return true;
    return false;
}

std::vector<pid_t> processes(const std::string& comm)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "comm");
        std::string c;
        // A process that exits before its file is read is skipped. The kernel cuts this name to 15
        // characters, so a longer `comm` never matches.
        if (std::getline(f, c) && c == comm) out.push_back(std::stoi(pid));
    }
    return out;
}

std::vector<std::pair<std::string, int>> puts(const std::string& log)
{
    std::vector<std::pair<std::string, int>> out;
    // A log entry containing "PUT /webdav/a.mkv HTTP/1.1" 201 yields the pair /webdav/a.mkv and
    // 201. The iterator refers to the expression and the log, so both must outlive the loop.
    std::regex put(R"re("PUT ([^ ]+) HTTP[^"]*" (\d+))re");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), put); it != std::sregex_iterator(); ++it)
        out.emplace_back((*it)[1], std::stoi((*it)[2]));
    return out;
}

void VelmarFaults::SetUp()
{
    ASSERT_TRUE(server.start());
    auto s = h::Process::start({.argv = {kSim}, .echo = false});
    ASSERT_TRUE(s) << s.error().message();
    sim = std::move(*s);
    ASSERT_TRUE(sim->wait_for_line("sim-platform: ready", 10s));
    keymodel = card.key_model_file();
    auto b = dbus::system_bus();
    ASSERT_TRUE(b) << b.error().message();
    bus = std::move(*b);
    // The client gets a bare pointer; `bus` is declared before `engine` and therefore destroyed
    // after it.
    engine = std::make_unique<transfer::VelmarClient>(bus.get());
}

void VelmarFaults::TearDown()
{
    // Also runs when SetUp() failed or the test has already ended the engine, hence the null
    // check. The engine goes first, while its server is still up.
    if (daemon) daemon->terminate(30s);
    server.stop();
}

// A sibling of the card's root, so that decrypted files never mix with the recordings.
std::string VelmarFaults::work() const { return fs::path(card.root()).parent_path().string() + "/check"; }

check::Originals VelmarFaults::write_recordings(int small, int large)
{
    std::vector<velmar::test::CardClip> clips;
    // The seed runs on through both loops, so no two clips share content and a mix-up between them
    // shows in the comparison.
    unsigned seed = 1;
    // At 128 KiB a small clip stays below the 256 KiB default of upload_half_way(), so among the
    // clips only a 4 MiB one can count as half-way.
    for (int i = 0; i < small; i++)
        clips.push_back({"REC1", "clip_s" + std::to_string(i) + ".mkv", noise(128 << 10, seed++)});
    for (int i = 0; i < large; i++)
        clips.push_back({"REC2", "clip_l" + std::to_string(i) + ".mkv", noise(4 << 20, seed++)});
    card.write_folder(clips);
    return check::snapshot(card.path("current"));
}

void VelmarFaults::start_velmar(int port)
{
    auto d = h::Process::start({.argv = {kVelmar, "-i", "127.0.0.1", "-P", std::to_string(port), "-s", card.root(), "-c",
                                         server.client_cert_dir(), "-k", keymodel, "-d", "lo", "-r"},
                                .env = {{"G_MESSAGES_DEBUG", ""}}});
    ASSERT_TRUE(d) << d.error().message();
    daemon = std::move(*d);
    // The name must be owned before the properties are polled.
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.bwc.Velmar", 10s));
    // The docked session waits for the first publication.
    ASSERT_TRUE(h::wait_until([&] { return property("RecordingsStatus") > 0; }, 10s));
}

void VelmarFaults::stop_velmar()
{
    auto st = daemon->terminate(60s);
    EXPECT_TRUE(st.success()) << st.describe();
    // Leaves the pointer null, so TearDown() does not terminate the engine a second time.
    daemon.reset();
}

int VelmarFaults::property(const char* name)
{
    auto v = engine->Property(name);
    // An unreadable property becomes -1, which the polling callers take as "not yet" and try
    // again.
    return v ? *v : -1;
}

int VelmarFaults::has_recordings()
{
    auto v = dbus::get_property(bus.get(), "com.norv.bwc.Velmar", "/com/norv/bwc/Velmar", "com.norv.bwc.Velmar",
                                "HasRecordings", 5000);
    // g_variant_get_boolean() requires a boolean variant, so the type is checked first.
    if (!v || !v->is_of_type("b")) return -1;
    return g_variant_get_boolean(v->get()) ? 1 : 0;
}

std::string VelmarFaults::finalize()
{
    auto fin = engine->FinalizeRecordings();
    // Needs both a successful call and a true answer. ASSERT macros work only in void functions,
    // so after a failure the name is still returned, possibly empty.
    EXPECT_TRUE(fin && *fin) << (fin ? std::string("nothing finalised") : fin.error().message());
    std::string name = docked_folder(card.root());
    EXPECT_FALSE(name.empty());
    return name;
}

std::string VelmarFaults::offload_frozen_mid_folder(Relay& relay, const check::Originals& originals)
{
    EXPECT_NE(relay.port(), 0);
    start_velmar(relay.port());
    if (::testing::Test::HasFatalFailure()) return "";
    std::string name = finalize();
    order_uploads();
    if (::testing::Test::HasFatalFailure()) return "";
    auto passed = [&] {
        // An original missing from the card counts as passed; whether it is whole on the server is
        // left to nothing_lost_so_far().
        for (const auto& [rel, content] : originals)
            if (!fs::exists(card.path(name + "/" + rel))) return true;
        return false;
    };
    // The upload seen half-way may end before the relay holds: then let it go on and look again.
    bool frozen = false;
    // A wait that times out ends the loop at once, with the relay open. On success the relay is
    // still held on return, and releasing it is up to the caller.
    for (int tries = 0; tries < 20 && !frozen; ++tries) {
        if (!h::wait_until([&] { return passed() && upload_half_way(store(name)); }, 60s)) break;
        relay.hold();
        frozen = upload_half_way(store(name));
        if (!frozen) relay.release();
    }
    EXPECT_TRUE(frozen) << "no file passed while another was half-way";
    return name;
}

void VelmarFaults::order_uploads()
{
    auto n = engine->UploadManifests();
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GE(*n, 1);
    ASSERT_TRUE(h::wait_until([&] { return property("ManifestUploadStatus") == 2; }, 30s))
        << "ManifestUploadStatus " << property("ManifestUploadStatus");
    // Keeps the last answer of the retried call; its error is read only when the wait fails.
    Status up;
    // The engine's cached manifest status follows at its next status pass.
    ASSERT_TRUE(h::wait_until([&] { return (up = engine->UploadRecordings()).has_value(); }, 10s))
        << up.error().message();
}

int VelmarFaults::wait_final_upload_status(h::Millis timeout)
{
    int st = -1;
    // The value that ended the wait is the one returned, so the property is not read again.
    if (h::wait_until([&] { return (st = property("RecordingsUploadStatus")) == 2 || st == 3; }, timeout, 50ms))
        return st;
    return -1;
}

void VelmarFaults::nothing_lost_so_far(const check::Originals& originals, const std::string& name)
{
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(fs::is_regular_file(card.path(name + "/manifest.json"))) << "the folder must stay on the card";
    EXPECT_FALSE(fs::exists(store(marker(name)))) << "completion marker of an incomplete folder";
    int on_card = 0;
    for (const auto& [rel, content] : originals) {
        std::string src = card.path(name + "/" + rel);
        if (fs::exists(src)) {
            on_card++;
            EXPECT_EQ(velmar::test::slurp(src), content) << rel << " changed on the card";
            continue;
        }
        // A map of one entry limits the comparison to this file. The first problem is printed only
        // when the list is not empty.
        auto p = check::compare(store(name), {{rel, content}}, card.key_pem(), work());
        EXPECT_TRUE(p.empty()) << rel << " is gone from the card but not whole on the server: " << p.front();
    }
    // With nothing left on the card the checks above would pass without having tested an
    // interrupted offload.
    EXPECT_GT(on_card, 0) << "the fault came too late: everything had been uploaded";
}

void VelmarFaults::next_docking_uploads_everything(const check::Originals& originals, const std::string& name,
                                                   bool restart_server)
{
    if (restart_server) {
        server.stop();
        ASSERT_TRUE(server.start());
    }
    // Counted before the engine starts, so that failed PUTs of the interrupted docking are not
    // held against this one.
    size_t before = puts(server.access_log()).size();
    start_velmar(server.port());
    auto fin = engine->FinalizeRecordings();
    ASSERT_TRUE(fin) << fin.error().message();
    // The folder was finalised in the earlier docking, so the call must succeed and yet answer
    // false.
    EXPECT_FALSE(*fin) << "nothing is left to finalise";
    order_uploads();
    if (::testing::Test::HasFatalFailure()) return;
    everything_arrived(originals, name, before);
    stop_velmar();
}

void VelmarFaults::everything_arrived(const check::Originals& originals, const std::string& name, size_t puts_before)
{
    ASSERT_EQ(wait_final_upload_status(120s), 2) << daemon->tail(30);
    // The folder may disappear shortly after the status turns 2, so its removal is polled.
    EXPECT_TRUE(h::wait_until([&] { return docked_folder(card.root()).empty(); }, 10s))
        << "the folder stays on the card after a complete upload";
    auto problems = check::compare(store(name), originals, card.key_pem(), work());
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // Apache logs a request once it has answered it: wait for the marker's line.
    const std::string last = "/webdav/" + marker(name);
    // Declared outside the lambda: the last reading serves the failure message and the checks
    // below.
    std::vector<std::pair<std::string, int>> all;
    EXPECT_TRUE(h::wait_until([&] {
        all = puts(server.access_log());
        return !all.empty() && all.back().first == last;
    }, 5s)) << "the completion marker is not the last upload: " << (all.empty() ? "" : all.back().first);
    // In this docking every upload succeeded, and the marker came once, last.
    ASSERT_GT(all.size(), puts_before);
    int markers = 0;
    // With 5 PUTs before and 9 now, entries 5 to 8 are checked.
    for (size_t i = puts_before; i < all.size(); i++) {
        EXPECT_LT(all[i].second, 300) << all[i].first;
        markers += all[i].first == last;
    }
    EXPECT_EQ(markers, 1);
}

} // namespace bwc::faults
