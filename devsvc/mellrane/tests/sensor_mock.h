// The data-cache driver with the light sensor behind it, played by a mocked character device:
// registrations (failing the first ones on request), records queued by the test and copied to the
// reader's buffer, readability while records wait, unsubscriptions.
#pragma once

#include "datacache.h"

#include "char_device.h"
#include "input_device.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bwc::mellrane::testing {

// Answers the driver's three ioctls from a few shared fields. The test sets up and inspects those
// fields through dev_->locked(), and the handlers use them while the program or driver under test
// runs. The handlers capture this, so the mock must stay at one address; the tests hold it in a
// unique_ptr.
class SensorMock {
public:
    // Handed out by a successful registration and required again in each read request.
    static constexpr int kId = 7;

    explicit SensorMock(const std::string& socket_path)
        : dev_(std::move(*devmock::CharDevice::create(socket_path)))
    {
        dev_->on_ioctl(dc::DC_IOC_DATA_CACHE_REGISTER,
                       [this](const devmock::CharDevice::Peer&, std::vector<uint8_t>& arg, uint64_t) {
                           dc::RegisterRecord r{};
                           // Copies no more than the smaller of the two sizes: a short argument
                           // leaves the rest zero and a long one cannot overrun the record.
                           std::memcpy(&r, arg.data(), std::min(arg.size(), sizeof r));
                           // Recorded before the failure check, so refused attempts count too and
                           // a test can see all three tries.
                           registrations_.push_back(r);
                           if (register_failures_ > 0) {
                               --register_failures_;
                               return -EBUSY;
                           }
                           return kId;
                       });
        dev_->on_ioctl(dc::DC_IOC_DATA_CACHE_READ,
                       [this](const devmock::CharDevice::Peer& peer, std::vector<uint8_t>& arg,
                              uint64_t) {
                           dc::ReadRequest req{};
                           std::memcpy(&req, arg.data(), std::min(arg.size(), sizeof req));
                           // Failed reads are recorded as well, which lets a test notice that
                           // reading has paused.
                           reads_.push_back(req);
                           // Fails before a record is touched, so the waiting record and the
                           // readable state stay as they were.
                           if (read_failures_ > 0) {
                               --read_failures_;
                               return -EIO;
                           }
                           if (req.id != kId || req.count != 1) return -EINVAL;
                           if (records_.empty()) return -EAGAIN;
                           // The request carries the address of the reader's own buffer, and the
                           // record is written there, not into the ioctl argument. It is removed
                           // only after the copy succeeded.
                           if (!peer.write(req.records, &records_.front(), sizeof(dc::SensorRecord)))
                               return -EFAULT;
                           records_.pop_front();
                           // Readability ends with the last record; otherwise a watching reader
                           // would be woken again just to get EAGAIN.
                           dev_->set_readable(!records_.empty());
                           return 0;
                       });
        dev_->on_ioctl(dc::DC_IOC_DATA_CACHE_UNSUBSCRIBE,
                       [this](const devmock::CharDevice::Peer&, std::vector<uint8_t>& arg, uint64_t) {
                           // Stays -1 if the argument is empty, which differs from the id that was
                           // handed out.
                           int32_t id = -1;
                           std::memcpy(&id, arg.data(), std::min(arg.size(), sizeof id));
                           unsubscribed_.push_back(id);
                           return 0;
                       });
    }

    devmock::CharDevice& device() const { return *dev_; }

    // Queues a record whose words 0 and 3 are given (the sample is their product).
    void push(int32_t w0, int32_t w3, int n = 1)
    {
        // The records and the readable state change under one lock, so a batch appears as a whole.
        dev_->locked([&] {
            for (int i = 0; i < n; ++i) {
                dc::SensorRecord r{};
                r.words[0] = w0;
                r.words[3] = w3;
                records_.push_back(r);
            }
            dev_->set_readable(true);
        });
    }
    void fail_registrations(int n)
    {
        // Sets the number of coming attempts to refuse and replaces what was left of an earlier
        // request.
        dev_->locked([&] { register_failures_ = n; });
    }
    void fail_reads(int n)
    {
        // Applies to the next reads, so it has to be set before the push that triggers them.
        dev_->locked([&] { read_failures_ = n; });
    }
    std::vector<dc::RegisterRecord> registrations() const
    {
        // The list is copied under the lock, so the caller can inspect it while the device goes on
        // working.
        std::vector<dc::RegisterRecord> out;
        dev_->locked([&] { out = registrations_; });
        return out;
    }
    std::vector<dc::ReadRequest> reads() const
    {
        std::vector<dc::ReadRequest> out;
        dev_->locked([&] { out = reads_; });
        return out;
    }
    std::vector<int32_t> unsubscribed() const
    {
        std::vector<int32_t> out;
        dev_->locked([&] { out = unsubscribed_; });
        return out;
    }
    size_t pending() const
    {
        size_t n = 0;
        // Counts records not yet copied to a reader; one whose read failed is still among them.
        dev_->locked([&] { n = records_.size(); });
        return n;
    }

private:
    std::unique_ptr<devmock::CharDevice> dev_;
    // Counts down by one with each refused registration; at zero they succeed again.
    int register_failures_ = 0;
    int read_failures_ = 0;
    std::deque<dc::SensorRecord> records_;
    std::vector<dc::RegisterRecord> registrations_;
    std::vector<dc::ReadRequest> reads_;
    std::vector<int32_t> unsubscribed_;
};

} // namespace bwc::mellrane::testing
