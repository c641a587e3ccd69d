// The data-cache driver layer and the sampling against the mocked driver, in-process: the
// registration record, reading a record into the caller's buffer, the registration's retries,
// and sampling that pauses after a failed read instead of stopping or spinning.
#include "mellrane.h"
#include "sensor_mock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace bwc::mellrane;
using bwc::mellrane::testing::SensorMock;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One mocked device for one test. Tests declare it before their driver, so the driver is destroyed
// while the mock is still there to answer it.
struct Bed {
    std::string dir;
    std::unique_ptr<SensorMock> sensor;
    Bed()
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a literal.
        char tmpl[] = "/tmp/mellrane-XXXXXX";
        dir = mkdtemp(tmpl);
        sensor = std::make_unique<SensorMock>(dir + "/datacache");
        setenv("BWC_DEVMOCK",
               bwc::devmock::map_value({{dc::kDevicePath, sensor->device().socket_path()}}).c_str(),
               1);
    }
    ~Bed()
    {
        // rmdir removes only an empty directory, so the mock with its socket in there goes first.
        sensor.reset();
        rmdir(dir.c_str());
    }
};

// Runs the default main context without blocking until done() holds or the time is up. done() is
// checked after the ready sources were dispatched and once more past the deadline, so a late
// success still counts. With a condition that stays false it is a plain wait during which
// callbacks go on.
bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto end = Clock::now() + timeout;
    for (;;) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
}

TEST(MellraneDriver, RegistersReadsAndUnsubscribes)
{
    Bed bed;
    dc::Driver driver;
    ASSERT_EQ(driver.open(), 0);
    EXPECT_EQ(driver.register_client(dc::kSensorClient), SensorMock::kId);
    auto regs = bed.sensor->registrations();
    ASSERT_EQ(regs.size(), 1u);
    // The whole fixed-size field is compared, so the bytes after the name must be zero too.
    const char expected_name[dc::kNameSize] = {'s', 'e', 'n', 's', 'o', 'r', '_', 'd', 'a', 't', 'a', 0};
    EXPECT_EQ(std::memcmp(regs[0].name, expected_name, dc::kNameSize), 0);
    EXPECT_EQ(std::vector<uint32_t>(regs[0].words, regs[0].words + 4),
              (std::vector<uint32_t>{0, 0, 1, 0}));

    // One negative word shows that the driver layer hands the words over as they are; the product
    // and its sign check belong to light_sample().
    bed.sensor->push(1234, -5678);
    dc::SensorRecord rec{};
    ASSERT_EQ(driver.read(rec), 0);
    EXPECT_EQ(rec.words[0], 1234);
    EXPECT_EQ(rec.words[3], -5678);
    auto reads = bed.sensor->reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].id, SensorMock::kId);
    EXPECT_EQ(reads[0].count, 1u);
    // The mock's negative errno comes back from read() as a positive one.
    EXPECT_EQ(driver.read(rec), EAGAIN) << "no record waiting";

    driver.close();
    EXPECT_EQ(bed.sensor->unsubscribed(), std::vector<int32_t>{SensorMock::kId});
    EXPECT_TRUE(bed.sensor->device().wait_open(0, 2s));
}

TEST(MellraneDriver, RegistrationIsTriedThreeTimes)
{
    {
        Bed bed;
        bed.sensor->fail_registrations(2);
        dc::Driver driver;
        auto start = Clock::now();
        EXPECT_TRUE(init_driver(driver));
        // Two failures mean two waits of 200 ms, so at least 400 ms pass before the third attempt
        // succeeds.
        EXPECT_GE(Clock::now() - start, 2 * kRegisterRetry);
        EXPECT_EQ(bed.sensor->registrations().size(), 3u);
        EXPECT_EQ(driver.id(), SensorMock::kId);
    }
    {
        Bed bed;
        bed.sensor->fail_registrations(3);
        dc::Driver driver;
        EXPECT_FALSE(init_driver(driver));
        EXPECT_EQ(bed.sensor->registrations().size(), 3u);
        EXPECT_TRUE(bed.sensor->device().wait_open(0, 2s)) << "the device is closed";
        // No attempt got an id, so closing has nothing to unsubscribe.
        EXPECT_TRUE(bed.sensor->unsubscribed().empty());
    }
    {
        Bed bed;
        bed.sensor->device().fail_open(ENOENT);
        dc::Driver driver;
        EXPECT_FALSE(init_driver(driver));
        // A failed open returns before the registration loop and is not tried again.
        EXPECT_TRUE(bed.sensor->registrations().empty());
    }
}

TEST(MellraneSampling, AFailedReadPausesSamplingUntilTheNextEvaluation)
{
    Bed bed;
    dc::Driver driver;
    ASSERT_TRUE(init_driver(driver));
    Service service(driver, false);
    bed.sensor->push(1, 1); // the record read and discarded at start
    service.start();
    EXPECT_EQ(bed.sensor->pending(), 0u);

    // Set before the push, so the read that this record triggers is the one that fails.
    bed.sensor->fail_reads(1);
    bed.sensor->push(1000, 1000);
    // The first read is the one start() discards, the second the failing one.
    ASSERT_TRUE(pump([&] { return bed.sensor->reads().size() == 2; }, 1s));
    // The record is still there and the descriptor readable, but nothing is read until the
    // evaluation timer watches again.
    pump([] { return false; }, 1000ms);
    EXPECT_EQ(bed.sensor->reads().size(), 2u);
    EXPECT_EQ(bed.sensor->pending(), 1u);
    ASSERT_TRUE(pump([&] { return bed.sensor->pending() == 0; }, kEvaluationPeriod + 500ms));
    bed.sensor->push(2000, 2000, 3);
    EXPECT_TRUE(pump([&] { return bed.sensor->pending() == 0; }, 1s)) << "sampling goes on";
    // Each 4,000,000 sample adds one to darker, 3 in all, and a single pass with samples cannot
    // decide from a trend of zero.
    EXPECT_EQ(service.level(), kBright);
}

} // namespace
