// Offload throughput of the whole docked road: from the controller's RequestRecordings to the
// completion marker on its WebDAV store, for a recording folder made the way the camera makes one,
// beside curl --parallel uploading the same files to the same server in the same run. Everything
// the road uploaded is then checked as the system test checks it. Run it through road-offload.
#include "tests/road/road.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace bwc::road {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const char* fallback)
{
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(Road, OffloadThroughput)
{
    const std::string size = env_or("ROAD_BENCH_SIZE", "1G");
    const unsigned recordings = unsigned(std::stoul(env_or("ROAD_BENCH_RECORDINGS", "4")));
    const std::string clips = env_or("ROAD_BENCH_CLIPS", "4");
    auto made = Clock::now();
    record({.recordings = recordings, .size = size, .extra_args = {"--clips", clips}, .timeout = 900s});
    ASSERT_FALSE(HasFatalFailure());
    uint64_t total = 0;
    for (const auto& [rel, o] : originals) total += o.bytes;
    printf("recording folder: %zu files, %.1f MiB, made in %.1f s\n", originals.size(), double(total) / (1 << 20),
           seconds(Clock::now() - made));

    std::string id = dock_and_connect(server.port());
    ASSERT_FALSE(id.empty());
    send(id, proto::RequestManifests{.ScuID = kScu});
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus& r) { return r.HasManifests == 2; }, 60000)) << logs();

    // curl --parallel (4 at once, as the transfer library) with the camera's certificates: the
    // same files from the card to the same server, one flat collection.
    const std::string certs = "/etc/bwc/certs";
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/webdav/curl-copy/";
    std::vector<std::string> tls = {"--cacert", certs + "/root-ca.pem", "--cert", certs + "/client-cert.pem",
                                    "--key", certs + "/private-key.pem", "-sS", "--fail", "-o", "/dev/null", "-H",
                                    "Expect:"};
    std::vector<std::string> mkcol = {"curl", "-X", "MKCOL", url};
    mkcol.insert(mkcol.end(), tls.begin(), tls.end());
    auto mk = harness::run({.argv = mkcol, .echo = false}, 30s);
    ASSERT_TRUE(mk && mk->status.success()) << (mk ? mk->err() : mk.error().message());
    std::vector<std::string> argv = {"curl", "--parallel", "--parallel-max", "4", "--no-progress-meter"};
    argv.insert(argv.end(), tls.begin(), tls.end());
    std::map<std::string, std::string> copies;  // original rel -> name in the copy
    int n = 0;
    for (const auto& [rel, o] : originals) {
        std::string name = std::to_string(n++) + "_" + fs::path(rel).filename().string();
        copies[rel] = name;
        argv.insert(argv.end(), {"-T", card_folder() + "/" + rel, url + name});
    }
    auto c0 = Clock::now();
    auto cu = harness::run({.argv = argv, .echo = false}, 600s);
    double curl_s = seconds(Clock::now() - c0);
    ASSERT_TRUE(cu && cu->status.success()) << (cu ? cu->err() : cu.error().message());
    for (const auto& [rel, name] : copies) {
        EXPECT_EQ(sha256_file(store("curl-copy/" + name)), originals[rel].sha256) << rel;
        fs::remove(store("curl-copy/" + name));
    }

    // The road: RequestRecordings to the completion marker on the server.
    const std::string marker = store(marker_rel());
    auto t0 = Clock::now();
    send(id, proto::RequestRecordings{.ScuID = kScu});
    ASSERT_TRUE(harness::wait_until([&] { return fs::exists(marker); }, 900s, 2ms)) << logs();
    double road_s = seconds(Clock::now() - t0);
    ASSERT_TRUE(wait_offload_done(id, 60000)) << logs();
    everything_arrived();

    const double mb = double(total) / 1e6;
    printf("%-44s %10s %10s\n", "variant", "s", "MB/s");
    printf("%-44s %10.2f %10.1f\n", "road (RequestRecordings to .complete)", road_s, mb / road_s);
    printf("%-44s %10.2f %10.1f\n", "curl --parallel (same files, same server)", curl_s, mb / curl_s);
    printf("ratio road / curl --parallel: %.2f\n", curl_s / road_s);
    fflush(stdout);
}

} // namespace
} // namespace bwc::road
