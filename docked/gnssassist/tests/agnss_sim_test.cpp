// GNSS assistance downloads from sim-controller's HTTPS file service, with the camera's client
// certificate from the simulator's PKI: a 200 with an entity tag, a 304 when the tag is sent back,
// and a 404 for a hardware id the controller has no file for.
#include "docked/gnssassist/agnss.h"
#include "sim/controller/control_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace bwc;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(AgnssAgainstSimulator, DownloadsByEntityTag)
{
    char tmpl[] = "/tmp/agnss-sim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::create_directories(dir / "www" / "gnss-assist");
    const std::string assist(40000, '\x5a');
    // Reachable only if an encoded "/" in the hardware id were taken as a separator.
    fs::create_directories(dir / "www" / "gnss-assist" / "HW 7");
    std::ofstream(dir / "www" / "gnss-assist" / "HW 7" / "x") << "NESTED";
    std::ofstream(dir / "www" / "gnss-assist" / "HW-7", std::ios::binary) << assist;

    std::string program = access(simctl::SimController::kInstalledPath, X_OK) == 0
                              ? simctl::SimController::kInstalledPath
                              : BWC_SIM_CONTROLLER_PATH;
    auto started = simctl::SimController::start(tmpl, "scu-gen-1", program, {"--www", (dir / "www").string()});
    ASSERT_TRUE(started) << started.error().message();
    auto& sim = *started;
    const std::string p = sim->pki_dir();
    websocket::CertPaths paths{p + "/camera/root-ca.pem", p + "/camera/client-cert.pem",
                               p + "/camera/private-key.pem", p + "/camera/cert-generation"};
    auto tls = websocket::GetTLSConfig(paths);
    ASSERT_TRUE(tls) << tls.error().message();

    gnssassist::Options opt;
    opt.target = (dir / "offline.agnss").string();
    const std::string url = gnssassist::SourceUrl(sim->secure_endpoint(), "HW-7");

    auto first = gnssassist::downloadAGNSSFile(*tls, url, "", nullptr, opt);
    ASSERT_TRUE(first.result) << first.result.error().message();
    EXPECT_FALSE(first.etag.empty());
    EXPECT_EQ(slurp(opt.target), assist);
    auto served = sim->wait_event("served secure ");
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(*served, "served secure 200 /gnss-assist/HW-7 " + std::to_string(assist.size()));

    // The same tag again: 304, the file and the tag stay.
    fs::remove(opt.target);
    std::ofstream(opt.target) << "KEPT";
    auto second = gnssassist::downloadAGNSSFile(*tls, url, first.etag, nullptr, opt);
    ASSERT_TRUE(second.result) << second.result.error().message();
    EXPECT_EQ(second.etag, first.etag);
    EXPECT_EQ(slurp(opt.target), "KEPT");
    served = sim->wait_event("served secure ");
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, "served secure 304 /gnss-assist/HW-7");

    // A changed file gets a new tag even when the old one is sent.
    std::ofstream(dir / "www" / "gnss-assist" / "HW-7", std::ios::binary) << "NEWER";
    auto third = gnssassist::downloadAGNSSFile(*tls, url, first.etag, nullptr, opt);
    ASSERT_TRUE(third.result) << third.result.error().message();
    EXPECT_NE(third.etag, first.etag);
    EXPECT_EQ(slurp(opt.target), "NEWER");
    ASSERT_TRUE(sim->wait_event("served secure 200 "));

    // Unknown hardware ids, including one that would leave the directory if not encoded: 404,
    // reported as a failure, file and tag untouched.
    for (const char* hwid : {"HW-unknown", "HW 7/x", "../gnss-assist/HW-7"}) {
        SCOPED_TRACE(hwid);
        auto miss = gnssassist::downloadAGNSSFile(*tls, gnssassist::SourceUrl(sim->secure_endpoint(), hwid),
                                                  third.etag, nullptr, opt);
        ASSERT_FALSE(miss.result);
        EXPECT_NE(miss.result.error().message().find("404"), std::string::npos) << miss.result.error().message();
        EXPECT_EQ(miss.etag, third.etag);
        EXPECT_EQ(slurp(opt.target), "NEWER");
        served = sim->wait_event("served secure ");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->rfind("served secure 404 ", 0), 0u) << *served;
    }

    sim.reset();
    fs::remove_all(dir);
}
