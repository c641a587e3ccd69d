/*
 * Wraps the driver's ioctls in a class that owns the descriptor and the registration. Call open(),
 * then register_client(), then read(); close() undoes both and may be repeated.
 */
#include "datacache.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace bwc::mellrane::dc {

std::optional<int32_t> light_sample(const SensorRecord& r)
{
    // Widened first: 65536 * 65536 is 4294967296, which 64 bits hold and the clamp below turns
    // into INT32_MAX.
    int64_t product = int64_t(r.words[0]) * int64_t(r.words[3]);
    if (product < 0) return std::nullopt;
    if (product > INT32_MAX) return INT32_MAX;
    return int32_t(product);
}

Driver::~Driver() { close(); }

int Driver::open(const char* path)
{
    close();
    fd_ = ::open(path, O_RDWR | O_CLOEXEC);
    return fd_ < 0 ? errno : 0;
}

int Driver::register_client(const char* name)
{
    RegisterRecord rec{};
    // strncpy fills the rest with NULs; a 12-character name is stored without one.
    std::strncpy(rec.name, name, kNameSize);
    rec.words[2] = 1;
    int id = ::ioctl(fd_, DC_IOC_DATA_CACHE_REGISTER, &rec);
    if (id < 0) return errno ? -errno : -EIO;
    id_ = id;
    return id;
}

int Driver::read(SensorRecord& out)
{
    ReadRequest req{};
    req.id = id_;
    req.count = 1;
    req.records = uint64_t(reinterpret_cast<uintptr_t>(&out));
    if (::ioctl(fd_, DC_IOC_DATA_CACHE_READ, &req) < 0) return errno ? errno : EIO;
    return 0;
}

void Driver::close()
{
    if (fd_ < 0) return;
    if (id_ >= 0) {
        int32_t id = id_;
        ::ioctl(fd_, DC_IOC_DATA_CACHE_UNSUBSCRIBE, &id);
    }
    ::close(fd_);
    fd_ = -1;
    id_ = -1;
}

} // namespace bwc::mellrane::dc
