// libFuzzer target for the files under /etc (and the holster daemon's status file) that the docked
// session reads back at its start: the first byte picks the file, the rest is its content (for
// the two soft-lock files, and the companion-app configuration with its status file, split at the
// first NUL byte).
//   0 the assigned user         1 the holster id and holster status   2 the soft-lock status files
//   3 recording categories      4 active features                     5 companion-app config, status
//   6 applied policy and content-key wrap key hashes
// What reads must survive being written again: the user's fields and the stored hashes read back
// the same from the file this program would write.
#include "docked/config/config.h"
#include "docked/holster/holster.h"
#include "docked/softlock/softlock.h"

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string dir;

void put(const std::string& path, const std::string& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
    close(fd);
}

class NoPairing final : public bwc::dbusclient::PairingState {
public:
    bwc::Result<bwc::dbusclient::State> GetState() override
    {
        return bwc::dbusclient::State{{"H-1", {"00:11:22:33:44:55", "pairing"}}};
    }
    bwc::Status SetState(const bwc::dbusclient::State&) override { return {}; }
};

class NoLights final : public bwc::lightctl::Lights, public bwc::feedbackctl::Feedback {
public:
    bwc::Status SetLight(const std::string&) override { return {}; }
    bwc::Status ResetLight(const std::string&) override { return {}; }
    bwc::Status ReplaceLight(const std::vector<std::string>&, const std::vector<std::string>&) override { return {}; }
    void PerformFeedback(const std::string&) override {}
};

void remove_dir() { std::filesystem::remove_all(dir); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/dev/shm/etc-files-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    atexit(remove_dir);
    // The logger writes to stderr; libFuzzer's -close_fd_mask keeps runs quiet where wanted.
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int which = data[0] % 7;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = text.find('\0');
    const std::string first = text.substr(0, nul);
    const std::string second = nul == std::string::npos ? "" : text.substr(nul + 1);
    const std::string a = dir + "/a", b = dir + "/b", again = dir + "/again";
    unlink(a.c_str());
    unlink(b.c_str());
    switch (which) {
    case 0: {
        put(a, text);
        auto u = bwc::user::get(a);
        if (!u) break;
        put(again, bwc::user::encode(*u));
        auto back = bwc::user::get(again);
        if (!back || back->Id != u->Id || back->ExternalId != u->ExternalId || back->ShownId != u->ShownId) abort();
        break;
    }
    case 1: {
        put(a, first);
        if (nul != std::string::npos) put(b, second);
        bwc::holster::Service s(std::make_unique<bwc::holster::emptyStore>(
                                    std::make_unique<bwc::holster::fsStore>(a, 0644, -1, -1, false)),
                                std::make_unique<bwc::holster::emptyStore>(
                                    std::make_unique<bwc::holster::fsStore>(b, 0644, -1, -1, false)),
                                std::make_shared<NoPairing>());
        (void)s.WithHolster(bwc::bwcprotocol::User{"u", "x", "", std::nullopt, "s"});
        (void)s.HasStatus();
        (void)s.GetStatus();
        (void)bwc::holster::parse_status(text);
        break;
    }
    case 2: {
        put(a, first);
        if (nul != std::string::npos) put(b, second);
        boost::asio::io_context io;
        NoLights quiet;
        bwc::softlock::Deps d;
        d.ex = io.get_executor();
        d.pool = io.get_executor();
        d.lights = &quiet;
        d.feedback = &quiet;
        d.request_operation = [] { return bwc::Status{}; };
        d.on_reboot_failure = [] {};
        d.paths = {a, b};
        auto lock = bwc::softlock::SoftLock::NewSoftLock(d, {});
        (void)lock->ReadyForUse();
        (void)lock->Locked();
        (void)lock->ScuLock();
        (void)lock->OffloadScu();
        break;
    }
    case 3: {
        put(a, text);
        bwc::category::CategoryReader r;
        r.FilePath = a;
        const bwc::bwcprotocol::Bytes h = r.GetCategoriesHash();
        put(again, bwc::category::encode(std::nullopt, h));
        r.FilePath = again;
        if (r.GetCategoriesHash() != h) abort();
        break;
    }
    case 4: {
        put(a, text);
        bwc::feature::FeatureReader r;
        r.FilePath = a;
        const bwc::bwcprotocol::Bytes h = r.Hash();
        put(again, bwc::feature::encode(std::nullopt, h));
        r.FilePath = again;
        if (r.Hash() != h) abort();
        break;
    }
    case 5: {
        put(a, first);
        if (nul != std::string::npos) put(b, second);
        bwc::ldx::LDXConfigMgr m({a, b, dir + "/access.env", "root"});
        (void)m.initialize();
        (void)m.Hash();
        (void)m.ReadStatus();
        (void)m.HasStatus();
        break;
    }
    case 6: {
        put(a, first);
        if (nul != std::string::npos) put(b, second);
        (void)bwc::policy::Hash({a, dir + "/containerformat"});
        (void)bwc::encryption::Hash({dir + "/pubwrapkey.json", b});
        break;
    }
    }
    return 0;
}
