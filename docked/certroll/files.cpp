#include "docked/certroll/certificate.h"

#include "docked/common/logger/logger.h"
#include "docked/common/safeio/safeio.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace bwc::certificate {

namespace {
logger::Logger& log()
{
    static logger::Logger l("certificate:");
    return l;
}
const char* const kBackedUp[] = {"private-key.pem", "root-ca.pem", "client-cert.pem", "cert-generation"};
} // namespace

bool Fs::Exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> Fs::Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open %s: %s", path.c_str(), std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failf("read %s: %s", path.c_str(), std::strerror(errno));
    return ss.str();
}

Status Fs::Remove(const std::string& path)
{
    if (::unlink(path.c_str()) != 0) return failf("remove %s: %s", path.c_str(), std::strerror(errno));
    return {};
}

Status Fs::Write(const std::string& path, const std::string& data, unsigned mode)
{
    return safeio::WriteFile(path, std::string_view(data), static_cast<mode_t>(mode), true);
}

BackupManager::BackupManager(std::shared_ptr<Fs> fs, std::string dir) : fs_(std::move(fs)), dir_(std::move(dir)) {}

Status BackupManager::CreateBackup()
{
    for (const char* f : kBackedUp) {
        auto data = fs_->Read(dir_ + f);
        if (!data) return fail(data.error());
        if (auto st = fs_->Write(dir_ + f + ".backup", *data, 0440); !st) return st;
    }
    return fs_->Write(marker(), "", 0440);
}

Status BackupManager::RestoreBackup()
{
    for (const char* f : kBackedUp) {
        auto data = fs_->Read(dir_ + f + ".backup");
        if (!data) return fail(data.error());
        if (auto st = fs_->Write(dir_ + f, *data, 0440); !st) return st;
    }
    return RemoveBackup();
}

Status BackupManager::RemoveBackup()
{
    if (auto st = fs_->Remove(marker()); !st) return st;
    for (const char* f : kBackedUp)
        if (auto st = fs_->Remove(dir_ + f + ".backup"); !st) return st;
    return {};
}

Status BackupManager::WithBackup(const std::function<Status()>& action)
{
    if (auto st = CreateBackup(); !st) return st;
    if (auto st = action(); !st) {
        if (auto rs = RestoreBackup(); !rs) {
            log().Error("Failed to restore backup: %v", rs.error());
            return rs;
        }
        return st;
    }
    return RemoveBackup();
}

} // namespace bwc::certificate
