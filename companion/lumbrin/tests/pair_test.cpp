/*
 * Runs the pairing back end against four prepared requests and checks the result code, the details
 * text and the device of each attempt. The fixture issues the client certificates once for the
 * suite; init() then starts the back end with the timeout, attempt limit and undocking time of a
 * case, and attempt() makes one try. A process holds one back end at a time, so it has to be freed
 * before the next start. Time comes from a manual clock and the window timer from a fake loop,
 * except in the last test, which uses the real ones.
 */
#include "companion/lumbrin/ldx_pair.h"
#include "companion/lumbrin/tests/fake_loop.h"
#include "companion/lumbrin/tests/testutil.h"
#include "tests/harness/pki/pki.h"

#include <gtest/gtest.h>

namespace {

using namespace lumbrin;
using lumbrin::testing::b64;
using lumbrin::testing::FakeLoop;

constexpr int64_t kS = 1000000;
constexpr int64_t kNow = 1798365600 * kS;
constexpr const char* kConn1 = "6f1c1b5e-3f0a-4a53-9d0e-2f7c1a0b9e01";

ScuRequestRef request(uint32_t token, const char* pin, int64_t requested, int64_t expiry)
{
    return ScuRequestRef(ldx_entity_new_scu_request(kConn1, token, requested, expiry, "app-user-1", pin));
}

class Pairing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto ca = bwc::pki::make_ca("controller");
        ASSERT_TRUE(ca);
        // Validity around the test clock's time, not the machine's.
        const long to_now = static_cast<long>(kNow / kS - time(nullptr));
        auto phone = bwc::pki::issue(*ca, {.common_name = "phone", .client = true, .not_before_s = to_now - 3600,
                                           .not_after_s = to_now + 86400});
        auto other = bwc::pki::issue(*ca, {.common_name = "other", .client = true, .not_before_s = to_now - 3600,
                                           .not_after_s = to_now + 86400});
        auto expired = bwc::pki::issue(*ca, {.common_name = "old", .client = true, .not_before_s = to_now - 7200,
                                             .not_after_s = to_now - 3600});
        ASSERT_TRUE(phone && other && expired);
        phone_ = b64(phone->cert_pem);
        other_ = b64(other->cert_pem);
        expired_ = b64(expired->cert_pem);
    }
    // Also runs after tests that have freed the back end themselves or stopped early. The callback
    // set in init() holds this, so the back end may not outlive the fixture.
    void TearDown() override { ldx_pair_free_backend(); }

    void init(uint32_t timeout_s, uint32_t attempts, int64_t undock)
    {
        PairBackendConfig cfg;
        cfg.undocking_time = undock;
        cfg.pairing_timeout_s = timeout_s;
        cfg.pin_attempts = attempts;
        // The requests sit on the edges of the time checks. At kNow, 0x1001 is good, 0x1002
        // expired one microsecond ago, 0x1003 was made at this very moment and counts as invalid,
        // and 0x1004 expires at this very moment and still counts as good.
        cfg.requests = {request(0x1001, "Ab12cd", kNow - 3600 * kS, kNow + 3600 * kS),
                        request(0x1002, "222222", kNow - 3600 * kS, kNow - 1),
                        request(0x1003, "333333", kNow, kNow + 3600 * kS),
                        request(0x1004, "444444", kNow - kS, kNow)};
        // Asks for the window's state from inside the callback, to show that the back end can be
        // called there and that the window is already closed by then.
        cfg.on_window_closed = [this] {
            ++window_closed_;
            window_open_in_callback_ = check_pairing_window_locked();
        };
        cfg.clock = &clock_;
        cfg.loop = &loop_;
        ASSERT_TRUE(ldx_pair_init_backend(&cfg, nullptr));
    }

    struct Outcome {
        uint32_t result;
        std::string details;
        PairedDeviceRef device;
    };
    Outcome attempt(uint32_t token, const std::string& name, const std::string& pin, const std::string& cert)
    {
        ldx_app_request app{token, name, pin, cert};
        Outcome o;
        // A marker that no test expects: it shows that details is written on success too, where it
        // becomes empty.
        o.details = "<unset>";
        o.result = ldx_pair_new_device(&app, &o.device, &o.details);
        return o;
    }

    static inline std::string phone_, other_, expired_;
    bwc::ManualClock clock_{bwc::WallTime(std::chrono::microseconds(kNow))};
    FakeLoop loop_;
    int window_closed_ = 0;
    // Starts true so that a check for false fails if the callback never ran.
    bool window_open_in_callback_ = true;
};

TEST_F(Pairing, AttemptSequences)
{
    struct Step {
        uint32_t token;
        const char* name;
        const char* pin;
        std::string cert;
        // 1 is accepted and 6 a wrong PIN; 2 and 3 concern the token, 4 a changed app request, 5
        // the window, 7 the certificate, and 9 used-up attempts.
        uint32_t result;
        std::string details;
    };
    struct Case {
        const char* what;
        uint32_t timeout_s;
        // 0 means no limit: twelve wrong PINs in a row are each answered with 6.
        uint32_t attempts;
        // The window is closed from undocking plus timeout on: undocked 300 s ago with a timeout
        // of 300 gives 5, and so does an undocking 1 s ahead. A timeout of 0 keeps it open even a
        // year later.
        int64_t undock;
        std::vector<Step> steps;
    };
    const int64_t undock = kNow - 60 * kS;
    const std::string attempts_exceeded = "maximum PIN code attempts exceeded";
    // A changed app request or a missing certificate stays with the request. After name a, a try
    // with name b gives 4, and so does going back to a with the right PIN; a try without
    // certificate gives 7 even when the next one brings it. With a limit of 3, two wrong PINs give
    // 6 and the third gives 9, which the right PIN cannot undo.
    const Case cases[] = {
        {"three wrong PINs", 300, 3, undock,
         {{0x1001, "phone", "000000", phone_, 6, ""}, {0x1001, "phone", "000000", phone_, 6, ""},
          {0x1001, "phone", "000000", phone_, 9, attempts_exceeded}, {0x1001, "phone", "Ab12cd", phone_, 9, attempts_exceeded}}},
        {"right PIN at the third attempt", 300, 3, undock,
         {{0x1001, "phone", "000000", phone_, 6, ""}, {0x1001, "phone", "111111", phone_, 6, ""},
          {0x1001, "phone", "Ab12cd", phone_, 1, ""}}},
        {"PIN letters in another case", 300, 3, undock, {{0x1001, "phone", "aB12CD", phone_, 1, ""}}},
        {"empty PIN", 300, 3, undock, {{0x1001, "phone", "", phone_, 6, ""}}},
        {"friendly name changed", 300, 3, undock,
         {{0x1001, "a", "000000", phone_, 6, ""}, {0x1001, "b", "Ab12cd", phone_, 4, "app request has changed between calls"},
          {0x1001, "a", "Ab12cd", phone_, 4, "app request has changed between calls"}}},
        {"certificate changed", 300, 3, undock,
         {{0x1001, "a", "000000", phone_, 6, ""}, {0x1001, "a", "Ab12cd", other_, 4, "app request has changed between calls"}}},
        {"no certificate", 300, 3, undock,
         {{0x1001, "phone", "Ab12cd", "", 7, "missing client certificate"},
          {0x1001, "phone", "Ab12cd", phone_, 7, "missing client certificate"}}},
        {"broken certificate", 300, 3, undock,
         {{0x1001, "phone", "Ab12cd", "@@", 7, "bad client cert (LDX client cert: could not base64 decode PEM block)"}}},
        {"expired certificate", 300, 3, undock, {{0x1001, "phone", "Ab12cd", expired_, 7, "client certifcate is not valid"}}},
        {"consumed", 300, 3, undock,
         {{0x1001, "phone", "Ab12cd", phone_, 1, ""}, {0x1001, "phone", "Ab12cd", phone_, 3, "token has been consumed"}}},
        {"unlimited attempts", 300, 0, undock,
         std::vector<Step>(12, Step{0x1001, "phone", "000000", phone_, 6, ""})},
        {"no such token", 300, 3, undock, {{0x9999, "phone", "Ab12cd", phone_, 2, "no available SCU requests for token 0x009999"}}},
        {"request expired", 300, 3, undock,
         {{0x1002, "phone", "222222", phone_, 3, "request token has expired"},
          {0x1002, "phone", "222222", phone_, 3, "request token has expired"}}},
        {"request time equal to now", 300, 3, undock, {{0x1003, "phone", "333333", phone_, 3, "timestamp is invalid"}}},
        {"expiry equal to now", 300, 3, undock, {{0x1004, "phone", "444444", phone_, 1, ""}}},
        {"undocked exactly a timeout ago", 300, 3, kNow - 300 * kS,
         {{0x1001, "phone", "000000", phone_, 5, "pairing session window has expired"},
          {0x1001, "phone", "Ab12cd", phone_, 5, "pairing session window has expired"}}},
        {"undocking in the future", 300, 3, kNow + kS, {{0x1001, "phone", "Ab12cd", phone_, 5, "pairing session window has expired"}}},
        {"no timeout", 0, 3, kNow - 365 * 86400 * kS, {{0x1001, "phone", "Ab12cd", phone_, 1, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init(c.timeout_s, c.attempts, c.undock);
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(i++);
            Outcome o = attempt(s.token, s.name, s.pin, s.cert);
            EXPECT_EQ(o.result, s.result) << o.details;
            EXPECT_EQ(o.details, s.details);
            EXPECT_EQ(bool(o.device), s.result == 1);
            if (o.device) {
                EXPECT_EQ(o.device->connection_id, kConn1);
                EXPECT_EQ(o.device->user_id, "app-user-1");
                EXPECT_EQ(o.device->pairing_time, kNow);
                EXPECT_EQ(o.device->friendly_name, s.name);
                ASSERT_TRUE(o.device->cert);
                EXPECT_STREQ(o.device->cert->friendly_name, s.name);
                EXPECT_EQ(o.device->cert->type, LUMBRIN_CERT_CLIENT);
            }
        }
        ldx_pair_free_backend();
    }
}

TEST_F(Pairing, WindowTimerAndCounts)
{
    // Undocked 100 s ago with a timeout of 300 leaves 200 s, which is armed as a timer in whole
    // seconds.
    init(300, 3, kNow - 100 * kS);
    ASSERT_EQ(loop_.sources.size(), 1u);
    EXPECT_TRUE(loop_.sources.begin()->second.seconds);
    EXPECT_EQ(loop_.sources.begin()->second.amount, 200u);
    EXPECT_TRUE(check_pairing_window_locked());
    EXPECT_EQ(ldx_pair_scu_requests(false), 4);
    EXPECT_EQ(ldx_pair_scu_requests(true), 2) << "1001 and 1004 are usable and in their time";
    EXPECT_EQ(ldx_pair_connection_id_from_token(0x1001), kConn1);
    EXPECT_EQ(ldx_pair_connection_id_from_token(0x7777), std::nullopt);

    attempt(0x1004, "phone", "444444", phone_);
    EXPECT_EQ(ldx_pair_scu_requests(true), 1) << "a consumed token is no longer valid";

    // Clock and loop do not drive each other, so both are moved. The clock goes first and already
    // stands 300 s after undocking when the loop fires the timer.
    clock_.advance(std::chrono::seconds(200));
    loop_.advance_ms(200000);
    EXPECT_EQ(window_closed_, 1);
    EXPECT_FALSE(window_open_in_callback_);
    EXPECT_FALSE(check_pairing_window_locked());
    EXPECT_TRUE(loop_.sources.empty());
    loop_.advance_ms(1000000);
    EXPECT_EQ(window_closed_, 1) << "the window closes once";
    EXPECT_EQ(attempt(0x1001, "phone", "Ab12cd", phone_).result, 5u);
}

TEST_F(Pairing, WindowIntervalFromTheRemainder)
{
    // The time left is undocking plus timeout minus now. 300 ms left is raised to a 1000 ms timer,
    // 1500 ms is armed as it is in milliseconds, and 240 s goes to a seconds timer. With the
    // window already closed, or with no timeout, there is no timer at all.
    struct Case {
        const char* what;
        uint32_t timeout_s;
        int64_t undock;
        size_t sources;
        bool seconds;
        guint amount;
        bool open;
    } cases[] = {
        {"remainder below 500 ms keeps 1000 ms", 300, kNow - 300 * kS + 300000, 1, false, 1000, true},
        {"1.5 s", 300, kNow - 298 * kS - 500000, 1, false, 1500, true},
        {"whole minutes", 300, kNow - 60 * kS, 1, true, 240, true},
        {"expired", 300, kNow - 301 * kS, 0, false, 0, false},
        {"disabled", 0, kNow - 301 * kS, 0, false, 0, true},
        {"future undocking", 300, kNow + 10 * kS, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init(c.timeout_s, 3, c.undock);
        ASSERT_EQ(loop_.sources.size(), c.sources);
        if (c.sources) {
            EXPECT_EQ(loop_.sources.begin()->second.seconds, c.seconds);
            EXPECT_EQ(loop_.sources.begin()->second.amount, c.amount);
        }
        EXPECT_EQ(check_pairing_window_locked(), c.open);
        ldx_pair_free_backend();
        EXPECT_TRUE(loop_.sources.empty());
    }
}

TEST_F(Pairing, ClosedWindowCountsNoAttempt)
{
    // Undocked 1 s in the future, so the window is closed. With one attempt allowed, a single
    // counted wrong PIN would exhaust 0x1001 and lower the count.
    init(300, 1, kNow + kS);
    const int valid = ldx_pair_scu_requests(true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(0x1001, "phone", "000000", phone_).result, 5u);
    EXPECT_EQ(ldx_pair_scu_requests(true), valid) << "a wrong PIN while closed used up no attempt";
}

TEST_F(Pairing, ReopenAfterAFailedRegistration)
{
    init(300, 3, kNow - 60 * kS);
    EXPECT_FALSE(ldx_pair_reopen_request(0x1001)) << "never accepted";
    EXPECT_FALSE(ldx_pair_reopen_request(0x7777));
    EXPECT_EQ(attempt(0x1001, "phone", "000000", phone_).result, 6u);
    Outcome first = attempt(0x1001, "phone", "Ab12cd", phone_);
    ASSERT_EQ(first.result, 1u);
    EXPECT_EQ(ldx_pair_scu_requests(true), 1);
    // The web server did not take the certificate: the request is usable again.
    EXPECT_TRUE(ldx_pair_reopen_request(0x1001));
    EXPECT_EQ(ldx_pair_scu_requests(true), 2);
    Outcome again = attempt(0x1001, "phone", "Ab12cd", phone_);
    EXPECT_EQ(again.result, 1u) << again.details;
    // first still holds its device, so a different address proves a newly made one.
    EXPECT_NE(again.device.get(), first.device.get());
    // The stored app request was kept: another phone cannot take the reopened request.
    EXPECT_TRUE(ldx_pair_reopen_request(0x1001));
    EXPECT_EQ(attempt(0x1001, "tablet", "Ab12cd", other_).result, 4u);
    // Attempts were kept too: with three allowed, a wrong PIN after three attempts is the last.
    ldx_pair_free_backend();
    // A fresh back end brings unused requests; the old 0x1001 has seen a changed app request by
    // now and would answer 4.
    init(300, 3, kNow - 60 * kS);
    EXPECT_EQ(attempt(0x1001, "phone", "000000", phone_).result, 6u);
    EXPECT_EQ(attempt(0x1001, "phone", "000000", phone_).result, 6u);
    EXPECT_EQ(attempt(0x1001, "phone", "Ab12cd", phone_).result, 1u);
    EXPECT_TRUE(ldx_pair_reopen_request(0x1001));
    // Two wrong PINs and the accepted one make three attempts. Had reopening set the count back,
    // this would be 6.
    EXPECT_EQ(attempt(0x1001, "phone", "000000", phone_).result, 9u);
}

TEST_F(Pairing, MissingBackEndOrArguments)
{
    ldx_app_request app{0x1001, "phone", "Ab12cd", phone_};
    PairedDeviceRef dev;
    // With no back end each function has its own answer: 11, -1, false and an empty optional. The
    // details pointer may be null.
    EXPECT_EQ(ldx_pair_new_device(&app, &dev, nullptr), 11u);
    EXPECT_EQ(ldx_pair_scu_requests(false), -1);
    EXPECT_FALSE(check_pairing_window_locked());
    EXPECT_EQ(ldx_pair_connection_id_from_token(0x1001), std::nullopt);
    PairBackendConfig no_time;
    EXPECT_FALSE(ldx_pair_init_backend(&no_time, nullptr));
    EXPECT_FALSE(ldx_pair_init_backend(nullptr, nullptr));

    init(300, 3, kNow - 60 * kS);
    PairBackendConfig second;
    // Set so that the refusal comes from the running back end and not from a missing undocking
    // time.
    second.undocking_time = kNow;
    EXPECT_FALSE(ldx_pair_init_backend(&second, nullptr)) << "one back end per process";
    EXPECT_EQ(ldx_pair_new_device(nullptr, &dev, nullptr), 11u);
    EXPECT_EQ(ldx_pair_new_device(&app, nullptr, nullptr), 11u);
    EXPECT_EQ(ldx_pair_new_device(&app, &dev, nullptr), 1u) << "the refused calls used nothing up";
    EXPECT_STREQ(ldx_pair_result_name(11), "<invalid pairing result>");
    EXPECT_STREQ(ldx_pair_result_name(9), "maximum PIN code attempts reached");
}

// A short window on the real main loop closes once and calls the daemon back once.
TEST(PairingLoop, ShortWindowClosesOnTheMainLoop)
{
    GMainLoop* ml = g_main_loop_new(nullptr, FALSE);
    struct Ctx {
        GMainLoop* ml;
        int calls = 0;
        bool open_in_callback = true;
    } ctx{ml};
    PairBackendConfig cfg;
    // cfg gets neither a clock nor a loop, so the back end runs on real time and the undocking
    // time has to be real too.
    const int64_t now = g_get_real_time();
    cfg.undocking_time = now - 58 * kS - 800000;  // 1.2 s of a 60 s window left
    cfg.pairing_timeout_s = 60;
    cfg.on_window_closed = [&ctx] {
        ++ctx.calls;
        ctx.open_in_callback = check_pairing_window_locked();
        // Quits 300 ms later instead of at once, so a second call of the callback in that time
        // would still be counted.
        g_timeout_add(300, [](gpointer ud) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(ud)); return FALSE; }, ctx.ml);
    };
    ASSERT_TRUE(ldx_pair_init_backend(&cfg, nullptr));
    EXPECT_TRUE(check_pairing_window_locked());
    const guint guard = g_timeout_add(5000, [](gpointer ud) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(ud)); return FALSE; }, ml);
    const int64_t t0 = g_get_monotonic_time();
    g_main_loop_run(ml);
    const int64_t took_ms = (g_get_monotonic_time() - t0) / 1000;
    EXPECT_EQ(ctx.calls, 1);
    EXPECT_FALSE(ctx.open_in_callback);
    EXPECT_FALSE(check_pairing_window_locked());
    // About 1500 ms are expected, 1200 of window and 300 of delay. The upper bound stays below the
    // guard's 5000, so a run ended by the guard fails.
    EXPECT_GE(took_ms, 1100);
    EXPECT_LT(took_ms, 4000);
    // Still pending after a normal run; left alone it would later quit a loop that is released
    // below.
    g_source_remove(guard);
    ldx_pair_free_backend();
    g_main_loop_unref(ml);
}

} // namespace
