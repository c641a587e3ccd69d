// The installed trelmo in the sandbox: start-up failures, the docked road, the dispatcher under
// both subprotocols, the dock switch and signals, and a pending upgrade rolled back.
#include "docked/trelmo/tests/bed.h"

#include <thread>

namespace {

using namespace trelmo_bed;

// ---------------------------------------------------------------------------------------------
// Start-up failures: each row's LED change, log line and exit status.

TEST_F(Bed, StartupFailureTable)
{
    start_platform();
    struct Row {
        const char* name;
        std::function<void(Bed&)> arrange;
        std::map<std::string, std::string> env;
        const char* line;
        int status;
        bool general_error_led;
        bool connection_error_led;
        std::function<void(Bed&)> undo;
        bool continues = false;  // start-up goes on: the session opens, SIGTERM ends it
    };
    const Row rows[] = {
        {"bus unavailable", nullptr, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/no-such-bus"}},
         "<3>main:Failed to connect to system DBus", 1, false, false, nullptr},
        {"device identity unreadable",
         [](Bed& b) {
             ASSERT_TRUE(b.control().inject_error("com.norv.BasicDeviceInfo1", "GetAll",
                                                  "org.freedesktop.DBus.Error.Failed", "broken", 0));
         },
         {}, "<3>main:Failed to get device info: ", 0, false, false,
         [](Bed& b) { ASSERT_TRUE(b.control().clear_injections()); }},
        {"endpoint invalid", nullptr, {{"SCU_SECURE_ENDPOINT", "no-port-here"}}, "<3>main:Bad config: ", 1, true, false,
         nullptr},
        {"dock tool fails", [](Bed& b) { b.dev->fail_ioctl(EVIOCGSW(2), EIO); }, {},
         "<3>main:Failed to read initial dock mode", 1, false, false, [](Bed& b) { b.dev->fail_ioctl(EVIOCGSW(2), 0); }},
        {"firmware version unreadable",
         [](Bed& b) {
             ASSERT_TRUE(b.control().inject_error("com.norv.FirmwareManager1", "Status",
                                                  "org.freedesktop.DBus.Error.Failed", "broken", 0));
         },
         {}, "<3>main:Failed to read current firmware version$", 0, true, false,
         [](Bed& b) { ASSERT_TRUE(b.control().clear_injections()); }, true},
        {"group vorlick missing",
         [](Bed&) {
             fs::copy_file("/etc/group", "/run/group.saved", fs::copy_options::overwrite_existing);
             std::istringstream in(slurp("/etc/group"));
             std::string line, out;
             while (std::getline(in, line))
                 if (line.rfind("vorlick:", 0) != 0) out += line + "\n";
             spit("/etc/group", out);
         },
         {}, "<3>main:Failed to get vorlick GID: ", 1, false, false,
         [](Bed&) { fs::copy_file("/run/group.saved", "/etc/group", fs::copy_options::overwrite_existing); }},
        {"companion-app configuration unreadable", [](Bed&) { fs::create_directories("/etc/ldx/cfg.json"); }, {},
         "<3>main:Failed to initialize LDX config manager: ", 1, false, false,
         [](Bed&) { fs::remove_all("/etc/ldx/cfg.json"); }},
        {"certificate backup cannot be restored",
         [](Bed&) { spit(std::string(kCerts) + "/backup.complete", ""); }, {}, "<3>main:Failed to restore backup: ", 0,
         false, false, [](Bed&) { fs::remove(std::string(kCerts) + "/backup.complete"); }},
        {"TLS configuration unreadable",
         [](Bed&) { fs::rename(std::string(kCerts) + "/client-cert.pem", std::string(kCerts) + "/client-cert.away"); },
         {}, "<3>main:Failed to get TLS config: ", 0, false, true,
         [](Bed&) { fs::rename(std::string(kCerts) + "/client-cert.away", std::string(kCerts) + "/client-cert.pem"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set("led.States", g_variant_new_strv(nullptr, 0));
        if (row.arrange) row.arrange(*this);
        start_trelmo(row.env);
        if (row.continues) {
            ASSERT_TRUE(trelmo->wait_for_line("^<6>main:Connected to SCU$", 30000ms)) << trelmo->tail(20);
            ASSERT_TRUE(trelmo->signal(SIGTERM));
        }
        auto st = trelmo->wait(30000ms);
        ASSERT_TRUE(st) << st.error().message() << "\n" << trelmo->tail(20);
        EXPECT_EQ(st->describe(), "exit status " + std::to_string(row.status)) << trelmo->tail(20);
        EXPECT_TRUE(trelmo->has_line("^" + std::string(row.line))) << trelmo->tail(20);
        EXPECT_EQ(led_on("LED_STATE_BWC_DKSTATE_GENERAL_ERROR"), row.general_error_led);
        if (row.general_error_led) {
            EXPECT_FALSE(led_on("LED_STATE_BWC_DKSTATE_STANDBY"));
        }
        EXPECT_EQ(led_on("LED_STATE_BWC_DKSTATE_SCU_CONNECTION_ERROR"), row.connection_error_led);
        if (row.undo) row.undo(*this);
        trelmo.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// The docked road: start-up, the session and its pushes, a certificate roll, an offload, four TLS
// failures and the rescue, undocking, and the end on SIGTERM.

std::string sha256_raw(const std::string& data)
{
    unsigned char md[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

gint64 first_call_us(bwc::sim::Control& c, const std::string& iface, const std::string& method)
{
    auto calls = c.calls(iface, method);
    return calls && !calls->empty() ? calls->front().time_us : -1;
}

TEST_F(Bed, DockedRoad)
{
    // A pending upgrade of the firmware that now runs.
    spit("/etc/bwc/firmware-upgrade-info", R"({"attempts":1,"version":"1.0.0"})");
    start_platform({"--value", "velmar.UploadMs=uint32 300"});
    start_settings();
    // The real pairing-state service on its store below /etc/bluetooth.
    const std::string adapter_dir = "/etc/bluetooth/cache/lib/bluetooth/00:1A:7D:DA:71:13";
    fs::create_directories(adapter_dir);
    auto corvell = h::Process::start({.argv = {"/usr/bin/corvell"}});
    ASSERT_TRUE(corvell) << corvell.error().message();
    ASSERT_TRUE(h::wait_for_bus_name("com.norv.corvell", 10000ms)) << (*corvell)->tail(10);
    start_trelmo();

    // READY=1, the commit of the pending upgrade after a test of the secure connection, then the
    // recordings finalised.
    auto ready = notify->wait_for("READY=1", 20000ms);
    ASSERT_TRUE(ready) << ready.error().message() << trelmo->tail(20);
    std::string probe = wait_session();
    ASSERT_TRUE(scu->wait_event("closed " + probe, 10000));
    ASSERT_TRUE(wait_calls("FirmwareManager1.Commit", 1)) << trelmo->tail(20);
    EXPECT_EQ(calls_of("FirmwareManager1.Rollback"), 0);
    ASSERT_TRUE(wait_calls("bwc.Velmar.FinalizeRecordings", 1)) << trelmo->tail(20);
    EXPECT_LT(first_call_us(control(), "com.norv.FirmwareManager1", "Commit"),
              first_call_us(control(), "com.norv.bwc.Velmar", "FinalizeRecordings"));
    EXPECT_FALSE(fs::exists("/etc/bwc/firmware-upgrade-info"));

    // The session and its first report.
    std::string id = wait_session();
    ASSERT_FALSE(id.empty());
    auto first = wait_report(id, [](const proto::DockedStatus&) { return true; });
    ASSERT_TRUE(first) << trelmo->tail(20);
    EXPECT_EQ(first->Firmware, "1.0.0");
    EXPECT_FALSE(first->User);
    EXPECT_TRUE(first->Battery);
    ASSERT_TRUE(trelmo->has_line("^<6>main:Connected to SCU$"));
    ASSERT_TRUE(trelmo->has_line("^<6>main:Recordings committed$"));

    // Everything the controller pushes is reflected in later reports.
    proto::PolicySettings policy;
    policy.Settings = {{"gps_enabled", "off"}};
    policy.Hash = bytes("P1");
    send(id, policy);
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus& r) { return text(r.PolicyHash) == "P1"; }))
        << trelmo->tail(20);
    EXPECT_NE(slurp("/etc/tessor/tolmund.cfg").find("gps_enabled=off"), std::string::npos);

    proto::AssignUser assign;
    const std::string holster_info = "[General]\nName=YA H42\n\n[LinkKey]\nKey=00112233\n";
    assign.User = proto::User{.Id = "u-17", .ExternalId = "x-17", .HolsterID = "H42",
                              .HolsterInfo = proto::HolsterInfo{"C0:FF:EE:00:00:01", holster_info},
                              .ShownId = "Officer 17"};
    send(id, assign);
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus& r) { return r.User && r.User->Id == "u-17"; }));
    // The holster assignment lands in the pairing store and in the holster daemon's configuration.
    EXPECT_EQ(slurp(adapter_dir + "/C0:FF:EE:00:00:01/info"), holster_info);
    EXPECT_EQ(slurp("/etc/vorlick/holster.conf"), "HOLSTER_ID=H42\n");

    proto::TransferCategories cats;
    cats.Categories = std::vector<proto::Category>{{.Name = "Traffic", .Id = "c1"}};
    cats.Hash = bytes("C1");
    send(id, cats);
    proto::Features features;
    features.ActiveFeatures = std::vector<std::string>{"AUDIT_TRAIL_RECORDING"};
    features.Hash = bytes("F1");
    send(id, features);
    proto::TransferEncryptionKey key;
    key.Content = bytes(R"({"keys":[]})");
    key.Hash = bytes("K1");
    send(id, key);
    auto rescue_pub = bwc::pki::pkcs1_public_pem(slurp(scu->pki_dir() + "/rescue-pub-key.pem"));
    ASSERT_TRUE(rescue_pub) << rescue_pub.error().message();
    proto::RescueKey rescue_key;
    rescue_key.PublicKey = bytes(*rescue_pub);
    send(id, rescue_key);
    proto::LDXConfig ldx;
    ldx.Content = bytes(R"({"ssid":"cam"})");
    send(id, ldx);
    std::string ldx_hash = sha256_raw(R"({"ssid":"cam"})");
    unsigned char sha1[20];
    unsigned sha1_n = 0;
    EVP_Digest(rescue_pub->data(), rescue_pub->size(), sha1, &sha1_n, EVP_sha1(), nullptr);
    std::vector<uint8_t> rescue_hash(sha1, sha1 + sha1_n);
    auto pushed = wait_report(id, [&](const proto::DockedStatus& r) {
        return text(r.CategoriesHash) == "C1" && text(r.FeaturesHash) == "F1" && text(r.EncryptionKeyHash) == "K1" &&
               text(r.LDXConfigHash) == ldx_hash && r.RescueHash == proto::Bytes(rescue_hash);
    });
    ASSERT_TRUE(pushed) << trelmo->tail(20);
    EXPECT_EQ(text(pushed->PolicyHash), "P1");
    EXPECT_NE(slurp("/etc/sarvik/categories.json").find("Traffic"), std::string::npos);

    // Certificate roll: a request, the signed certificate, a test connection with it, then the
    // session ends and the next one uses the new certificate.
    send(id, proto::RequestCSR{});
    auto csr_msg = wait_message(id, proto::type_code(proto::Message(proto::CSR{})));
    ASSERT_TRUE(csr_msg) << trelmo->tail(20);
    std::string csr = text(std::get<proto::CSR>(*csr_msg).Csr);
    bwc::pki::KeyPair ca{slurp(scu->pki_dir() + "/ca.pem"), slurp(scu->pki_dir() + "/ca-key.pem")};
    auto cert = bwc::pki::sign_request(ca, csr);
    ASSERT_TRUE(cert) << cert.error().message();
    std::string old_cert = slurp(std::string(kCerts) + "/client-cert.pem");
    proto::SignedCert signed_cert;
    signed_cert.RootCA = bytes(ca.cert_pem);
    signed_cert.ClientCert = bytes(*cert);
    signed_cert.CertGeneration = "scu-gen-1";
    send(id, signed_cert);
    std::string test_link = wait_session();
    auto empty = wait_report(test_link, [](const proto::DockedStatus& r) { return r.Model.empty(); });
    ASSERT_TRUE(empty) << "the test connection carries an empty report";
    ASSERT_TRUE(scu->wait_event("closed " + id, 20000));
    id = wait_session();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(slurp(std::string(kCerts) + "/client-cert.pem"), *cert);
    EXPECT_NE(*cert, old_cert);
    // The controller keeps the certificate it issued: rescue requests are checked against it.
    spit(scu->pki_dir() + "/camera/client-cert.pem", *cert);
    EXPECT_FALSE(fs::exists(std::string(kCerts) + "/backup.complete"));
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }));

    // Offload: manifests then recordings from this controller; the transfer-complete LED and the
    // offload lock cleared once nothing is left.
    send(id, proto::RequestManifests{.ScuID = "scu-7"});
    send(id, proto::RequestRecordings{.ScuID = "scu-7"});
    auto done = wait_report(id, [](const proto::DockedStatus& r) {
        return r.HasManifests == 2 && r.HasRecordings == 2 && r.OffloadSCU.empty();
    }, 30000);
    ASSERT_TRUE(done) << trelmo->tail(30);
    EXPECT_EQ(value_u("velmar.ManifestUploads"), 1u);
    EXPECT_EQ(value_u("velmar.RecordingUploads"), 1u);
    EXPECT_TRUE(h::wait_until([&] { return led_on("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE"); }, 5000ms));
    EXPECT_FALSE(led_on("LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS"));

    // Four TLS failures in a row: the rescue dialogue, a renewed certificate, a secure session.
    ASSERT_TRUE(scu->command("mode refuse-client-tls12"));
    ASSERT_TRUE(scu->command("close " + id));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(scu->wait_event("refused secure", 20000)) << "TLS failure " << i + 1;
    EXPECT_TRUE(led_on("LED_STATE_BWC_DKSTATE_SCU_CONNECTION_ERROR"));
    auto help = scu->wait_event("help ", 20000);
    ASSERT_TRUE(help) << trelmo->tail(20);
    EXPECT_NE(help->find("serial=" + std::string(kSerial) + " verified=yes"), std::string::npos) << *help;
    ASSERT_TRUE(scu->command("mode normal"));
    ASSERT_TRUE(scu->command("renew " + field(*help, 1)));
    std::string renewed_test = wait_session();
    id = wait_session(40000);
    ASSERT_FALSE(id.empty()) << trelmo->tail(30);
    EXPECT_NE(id, renewed_test);
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }));
    EXPECT_TRUE(h::wait_until([&] { return !led_on("LED_STATE_BWC_DKSTATE_SCU_CONNECTION_ERROR"); }, 5000ms));

    // Undocked while ready for use: the operation state is asked for (the operating-state service
    // sets the target and reboots through the platform).
    proto::ReadyForUse ready_msg;
    ready_msg.IsReady = true;
    send(id, ready_msg);
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus& r) { return r.IsReadyForUse; }));
    dev->send(EV_SW, SW_DOCK, 0);
    ASSERT_TRUE(wait_calls("Pordane.Reboot", 1, 20000ms)) << trelmo->tail(20);
    auto target = control().value("systemd.DefaultTarget");
    ASSERT_TRUE(target);
    EXPECT_STREQ(g_variant_get_string(target->get(), nullptr), "bwc-running.target");

    // SIGTERM: exit status 0.
    ASSERT_TRUE(trelmo->signal(SIGTERM));
    auto st = trelmo->wait(10000ms);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->describe(), "exit status 0");
    EXPECT_TRUE(trelmo->has_line("^<6>main:Received signal 'terminated', application will exit$"));
}

// ---------------------------------------------------------------------------------------------
// The dispatcher end to end, under each subprotocol: frames it cannot use close a V1 link and are
// dropped on a V2 link; the messages answered without a status report leave the link open.

struct Protocol : Bed, ::testing::WithParamInterface<const char*> {};

TEST_P(Protocol, DispatcherTable)
{
    const std::string version = GetParam();
    const bool v1 = version == "v1";
    start_platform();
    ASSERT_TRUE(scu->command("subprotocol " + version));
    start_trelmo();
    std::string id = wait_session();
    ASSERT_FALSE(id.empty());
    // Reports that arrive on `id` within `ms`.
    auto reports_within = [&](int ms) {
        int n = 0;
        auto until = in_ms(ms);
        while (auto msg = next_message(id, until))
            if (std::holds_alternative<proto::DockedStatus>(*msg)) ++n;
            else others.push_back(*msg);
        return n;
    };
    // A session starts with a report of its own and one from each upload state the upload
    // manager's initialisation settles: wait until the link is quiet.
    auto settle = [&] {
        ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }));
        while (reports_within(1500) > 0) {
        }
    };
    settle();

    struct Unusable {
        const char* name;
        std::string frame_hex;
        const char* log;
    };
    proto::DockedStatus camera_report;  // a message only the camera sends
    const Unusable unusable[] = {
        {"unknown code", "7f7b7d", "^<4>main:Failed to decode message, "},
        {"body invalid for its type", hex(std::vector<uint8_t>{0x44}) + hex(std::vector<uint8_t>(
                                          {'{', '"', 'S', 'e', 't', 't', 'i', 'n', 'g', 's', '"', ':', '5', '}'})),
         "^<4>main:Failed to decode message, "},
        {"valid but unhandled type", frame_hex(camera_report), "^<4>main:Unknown message "},
    };
    for (const auto& u : unusable) {
        SCOPED_TRACE(u.name);
        ASSERT_TRUE(scu->command("send " + id + " " + u.frame_hex));
        if (v1) {
            ASSERT_TRUE(scu->wait_event("closed " + id, 10000)) << "a V1 link closes";
            // The session ended: the next dial follows at once.
            id = wait_session(10000);
            ASSERT_FALSE(id.empty());
            settle();
        } else {
            send(id, proto::RequestStatus{});
            ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }, 10000))
                << "a V2 link stays open";
        }
        EXPECT_TRUE(trelmo->wait_for_line(u.log, 5000ms)) << trelmo->tail(10);
    }

    // Messages answered directly or not at all: no status report, the link stays open.
    struct NoReply {
        proto::Message msg;
        int answer;  // type code of the direct answer, 0 for none
    };
    const NoReply no_reply[] = {
        {proto::FactoryDefault{}, 0},
        {proto::RequestCSR{}, proto::CSR::kType},
        {proto::RequestLDXStatus{}, proto::LDXStatus::kType},
        {proto::RequestHolsterStatus{}, proto::HolsterStatus::kType},
    };
    for (const auto& n : no_reply) {
        SCOPED_TRACE(proto::type_name(n.msg));
        others.clear();
        send(id, n.msg);
        EXPECT_EQ(reports_within(1500), 0);
        if (n.answer) {
            auto answer = wait_message(id, n.answer, 5000);
            EXPECT_TRUE(answer) << "direct answer " << n.answer;
        }
        send(id, proto::RequestStatus{});
        EXPECT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }, 5000)) << "link still open";
    }
    EXPECT_EQ(calls_of("FirmwareManager1.FactoryDefault"), 1);
    EXPECT_TRUE(trelmo->has_line(std::string("^<6>main:Connected to SCU$")));
}

INSTANTIATE_TEST_SUITE_P(Subprotocols, Protocol, ::testing::Values("v1", "v2"));

// ---------------------------------------------------------------------------------------------
// A firmware download of 20 s, more than three times the link's 6 s read deadline, in the
// dispatcher: the session keeps its link, the camera keeps pinging, the controller's ping of that
// time is answered once the download has ended, and the status report follows the download.

struct SlowDownload : Bed {
    SlowDownload() { scu_args = {"--www", work.file("www")}; }
};

TEST_F(SlowDownload, FirmwareUpdateLongerThanTheReadDeadlineKeepsTheSession)
{
    constexpr size_t kSize = 2 * 1024 * 1024;
    constexpr size_t kRate = kSize / 20;  // bytes per second: 20 s for the image
    std::string image(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
    fs::create_directories(work.file("www"));
    spit(work.file("www/fw-2.0.0.img"), image);
    char* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(image.data()),
                                               image.size());
    std::string sha = digest;
    g_free(digest);

    start_platform();
    set("fwmgr.ExpectedSize", g_variant_new_uint64(kSize));
    set("fwmgr.ExpectedSha256", g_variant_new_string(sha.c_str()));
    ASSERT_TRUE(scu->command("www-rate " + std::to_string(kRate)));
    start_trelmo();
    std::string id = wait_session();
    ASSERT_FALSE(id.empty());
    // The session's first reports; then the link is quiet (the simulated platform does not change).
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }));
    while (wait_report(id, [](const proto::DockedStatus&) { return true; }, 1500)) {
    }
    auto pings = [&] {
        auto r = scu->command("pings " + id);
        EXPECT_TRUE(r) << r.error().message();
        int pi = -1, po = -1;
        if (r) sscanf(r->c_str(), " pings=%d pongs=%d", &pi, &po);
        return std::pair{pi, po};
    };
    const int pongs_before = pings().second;

    auto sent = std::chrono::steady_clock::now();
    send(id, proto::FirmwareUpdate{"https://scu.invalid:8610/fw-2.0.0.img", "2.0.0"});
    ASSERT_TRUE(wait_calls("FirmwareManager1.Upgrade", 1, 10000ms)) << trelmo->tail(20);
    // Well past the read deadline, in the middle of the download.
    std::this_thread::sleep_until(sent + 8s);
    auto mid = pings();
    ASSERT_TRUE(scu->command("ping " + id));
    std::this_thread::sleep_until(sent + 12s);
    auto later = pings();
    EXPECT_GT(later.first, mid.first) << "the camera's pinger stopped during the download";
    EXPECT_EQ(later.second, pongs_before) << "no read runs during the download, so no pong is sent";
    EXPECT_FALSE(scu->wait_event("closed " + id, 1)) << trelmo->tail(20);

    auto report = wait_report(id, [](const proto::DockedStatus&) { return true; }, 40000);
    ASSERT_TRUE(report) << trelmo->tail(20);
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 19s) << "the first report after the order came before the download had ended";
    EXPECT_LT(took, 40s);
    EXPECT_EQ(report->Firmware, "1.0.0");
    EXPECT_EQ(value_u("fwmgr.Installed"), 1u);
    auto result = control().value("fwmgr.LastResult");
    ASSERT_TRUE(result);
    EXPECT_STREQ(g_variant_get_string(result->get(), nullptr), "installed");
    EXPECT_TRUE(scu->wait_event("served secure 200 /fw-2.0.0.img " + std::to_string(kSize), 1000));

    // The same session goes on: its link answers, the controller's ping was answered, nothing closed
    // or dialled again.
    send(id, proto::RequestStatus{});
    EXPECT_TRUE(wait_report(id, [](const proto::DockedStatus&) { return true; }, 5000));
    EXPECT_GT(pings().second, pongs_before);
    EXPECT_FALSE(scu->wait_event("closed " + id, 1));
    EXPECT_FALSE(scu->wait_event("open ", 1));
    EXPECT_FALSE(trelmo->has_line("Connection to SCU closed"));
}

// ---------------------------------------------------------------------------------------------
// Out of the dock while not ready for use: the soft lock's indication; SIGTERM then turns the LEDs
// off, vibrates and beeps once, and ends after a second.

TEST_F(Bed, UndockedNotReadyIndicatesAndEndsQuietly)
{
    start_platform();
    start_trelmo();
    std::string id = wait_session();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_report(id, [](const proto::DockedStatus& r) { return !r.IsReadyForUse; }));
    ASSERT_TRUE(control().clear_calls());
    dev->send(EV_SW, SW_DOCK, 0);
    EXPECT_TRUE(h::wait_until([&] { return led_on("LED_STATE_BWC_UNASSIGNED_TAKEN"); }, 10000ms))
        << trelmo->tail(20);
    EXPECT_EQ(calls_of("Pordane.Reboot"), 0) << "a camera not ready for use stays docked";

    ASSERT_TRUE(control().clear_calls());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(trelmo->signal(SIGTERM));
    auto st = trelmo->wait(10000ms);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->describe(), "exit status 0");
    EXPECT_TRUE(led_on("LED_STATE_BWC_ALL_LEDS_OFF"));
    EXPECT_GE(took, 1000ms) << "the pause after the feedback";
    // No feedback service runs here: each request shows up as its logged failure, in order.
    std::vector<std::string> effects;
    for (const auto& l : trelmo->lines())
        for (const char* e : {"VIBRATOR_SHORT", "BEEPER_SHORT"})
            if (l.text.find(std::string("Unable to perform feedback '") + e + "'") != std::string::npos)
                effects.push_back(e);
    ASSERT_GE(effects.size(), 2u);
    EXPECT_EQ(effects[effects.size() - 2], "VIBRATOR_SHORT");
    EXPECT_EQ(effects.back(), "BEEPER_SHORT");
}

// A program that starts already out of the dock hands Undocked to the soft lock at start; SIGTERM
// in the dock ends at once.
TEST_F(Bed, StartsUndockedAndEndsAtOnceInTheDock)
{
    dev->set_switch(SW_DOCK, false);
    start_platform();
    spit("/etc/bwc/softlock_session.status", R"({"ReadyForUse":true})");
    start_trelmo();
    ASSERT_TRUE(trelmo->wait_for_line("^<6>main:Not docked anymore$", 20000ms)) << trelmo->tail(20);
    // Ready for use: the operation state is asked for.
    ASSERT_TRUE(wait_calls("Pordane.Reboot", 1, 20000ms)) << trelmo->tail(20);

    dev->send(EV_SW, SW_DOCK, 1);
    std::string id = wait_session();
    ASSERT_FALSE(id.empty());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(trelmo->signal(SIGINT));
    auto st = trelmo->wait(10000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit status 0");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_TRUE(trelmo->has_line("^<6>main:Received signal 'interrupt', application will exit$"));
}

// A pending upgrade whose five connection tests all fail is rolled back.
TEST_F(Bed, PendingUpgradeRolledBackAfterFiveFailedTests)
{
    spit("/etc/bwc/firmware-upgrade-info", R"({"attempts":1,"version":"1.0.0"})");
    start_platform();
    ASSERT_TRUE(scu->command("mode refuse-client-tls12"));
    start_trelmo();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(scu->wait_event("refused secure", 20000)) << "test " << i + 1;
    ASSERT_TRUE(wait_calls("FirmwareManager1.Rollback", 1, 15000ms)) << trelmo->tail(20);
    EXPECT_EQ(calls_of("FirmwareManager1.Commit"), 0);
}

} // namespace
