// The installed lendro on the sandbox's bus: quotas answered by the quota shim, by the kernel for a
// plain ext4 loop mount (no quotas: ESRCH), and users that do not exist.
#include "base/dbus.h"
#include "quota_table.h"
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <tuple>

using namespace std::chrono_literals;
namespace h = bwc::harness;

namespace {

// Starting the service is left to each test, so the quota table can be filled beforehand. lendro_
// is declared last and so destroyed first, before the bus connection and the table.
class Lendro : public ::testing::Test {
protected:
    void SetUp() override
    {
        table_ = std::make_unique<h::QuotaTable>(dir_.path());
        auto bus = bwc::dbus::system_bus();
        ASSERT_TRUE(bus) << bus.error().message();
        bus_ = std::move(*bus);
    }

    // Passes the table's environment to the service. lendro requests its bus name only after its
    // object is in place, so once the name shows, a call can be answered.
    void start()
    {
        auto p = h::Process::start({.argv = {"/usr/bin/lendro"}, .env = table_->env()});
        ASSERT_TRUE(p) << p.error().message();
        lendro_ = std::move(*p);
        ASSERT_TRUE(h::wait_for_bus_name("com.norv.Lendro1", 10s));
    }

    // "(ttt)" is the reply type the call expects. Errors sent by the service come back in the
    // Result, where the tests read their bus names.
    bwc::Result<bwc::Variant> ask(const char* device, const char* user)
    {
        return bwc::dbus::call(bus_.get(), "com.norv.Lendro1", "/com/norv/Lendro1",
                               "com.norv.Lendro1", "GetUserQuota",
                               g_variant_new("(ss)", device, user), "(ttt)", 5000);
    }

    h::TempDir dir_;
    std::unique_ptr<h::QuotaTable> table_;
    bwc::GObjectPtr<GDBusConnection> bus_;
    std::unique_ptr<h::Process> lendro_;
};

// g_variant_get writes through pointers, so the variables must be 64 bits wide and in the order of
// the reply: hard, soft, usage.
std::tuple<uint64_t, uint64_t, uint64_t> values(const bwc::Variant& v)
{
    guint64 hard = 0, soft = 0, usage = 0;
    g_variant_get(v.get(), "(ttt)", &hard, &soft, &usage);
    return {hard, soft, usage};
}

TEST_F(Lendro, AnswersTheKernelsQuotaInBytes)
{
    table_->set("/dev/sdq1", "*", 0, 0, 777); // a user without a quota entry: zero limits
    // The limits are in blocks of 1024 bytes with the soft one first: 100 becomes 102400 and 200
    // becomes 204800. The usage of 4097 is already in bytes and comes back unchanged.
    table_->set("/dev/sdq1", "0", 100, 200, 4097);
    // A fatal failure inside start() leaves only start() itself; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(start());

    auto root = ask("/dev/sdq1", "root");
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(values(*root), std::make_tuple(uint64_t{204800}, uint64_t{102400}, uint64_t{4097}));

    auto www = ask("/dev/sdq1", "www");
    ASSERT_TRUE(www) << www.error().message();
    EXPECT_EQ(values(*www), std::make_tuple(uint64_t{0}, uint64_t{0}, uint64_t{777}));

    // Two questions must cause exactly two reads. Only the first is compared in full, since root's
    // id is 0 everywhere while that of www depends on the system.
    auto reads = table_->reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], "/dev/sdq1 0");
}

TEST_F(Lendro, KernelErrorsBecomeTheirBusErrors)
{
    struct Case {
        int err;
        const char* error_name;
    };
    // The first two numbers have standard bus names. ENOTBLK has none, so sd-bus builds a name
    // from the errno symbol.
    const Case cases[] = {
        {ESRCH, "org.freedesktop.DBus.Error.UnixProcessIdUnknown"},
        {EINVAL, "org.freedesktop.DBus.Error.InvalidArgs"},
        {ENOTBLK, "System.Error.ENOTBLK"},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& c : cases) {
        // Set while the service is running, so the same process must report a new error for each
        // case.
        table_->fail("/dev/sdq1", "0", c.err);
        auto r = ask("/dev/sdq1", "root");
        ASSERT_FALSE(r) << c.error_name;
        EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), c.error_name) << r.error().message();
        EXPECT_TRUE(lendro_->wait_for_line("Failed to get quota on '/dev/sdq1' for user 'root': " +
                                               std::string(std::strerror(c.err)), 5s));
    }
}

TEST_F(Lendro, AnUnknownUserIsAnInvalidArgument)
{
    // This entry matches every device and user, so a quota read would succeed and the error can
    // only come from the user look-up.
    table_->set("*", "*", 1, 1, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    auto r = ask("/dev/sdq1", "no-such-user");
    ASSERT_FALSE(r);
    EXPECT_EQ(bwc::dbus::remote_error_name(r.error()), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(lendro_->wait_for_line("User 'no-such-user' does not exist", 5s));
    EXPECT_TRUE(table_->reads().empty()) << "no quota read for a user that does not exist";

    // A call with the wrong arguments is refused, and the service keeps serving.
    auto bad = bwc::dbus::call(bus_.get(), "com.norv.Lendro1", "/com/norv/Lendro1",
                               "com.norv.Lendro1", "GetUserQuota", g_variant_new("(s)", "x"),
                               nullptr, 5000);
    // The single string does not match the declared "ss", so the call is refused without a user or
    // a quota being looked up.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bwc::dbus::remote_error_name(bad.error()), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(ask("/dev/sdq1", "root"));
}

TEST_F(Lendro, AFileSystemWithoutQuotasAnswersTheKernelsEsrch)
{
    h::LoopExt4 fs;
    if (std::string why = fs.mount(dir_.path()); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(start()); // the table is empty: every read goes to the kernel
    // root exists, so the request gets past the user look-up. The kernel's own ESRCH must give the
    // same bus error name as the one set through the table above.
    auto r = ask(fs.device().c_str(), "root");
    ASSERT_FALSE(r);
    EXPECT_EQ(bwc::dbus::remote_error_name(r.error()),
              "org.freedesktop.DBus.Error.UnixProcessIdUnknown")
        << r.error().message();
}

} // namespace
