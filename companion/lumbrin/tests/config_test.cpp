#include "companion/lumbrin/lumbrin_config.h"
#include "companion/lumbrin/ldx_util.h"
#include "docked/config/config.h"
#include "tests/harness/pki/pki.h"

#include "companion/lumbrin/tests/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace lumbrin;
using lumbrin::testing::b64;
using lumbrin::testing::ErrorGuard;
const auto read = lumbrin::testing::read_file;

constexpr int64_t kNow = 1798365600;  // 2026-12-27 10:00:00 UTC
constexpr int64_t kUndock = kNow - 120;
constexpr const char* kConn1 = "6f1c1b5e-3f0a-4a53-9d0e-2f7c1a0b9e01";
constexpr const char* kConn2 = "6f1c1b5e-3f0a-4a53-9d0e-2f7c1a0b9e02";
constexpr const char* kConn3 = "6f1c1b5e-3f0a-4a53-9d0e-2f7c1a0b9e03";




json_t* obj(const char* text)
{
    json_error_t e;
    json_t* j = json_loads(text, 0, &e);
    EXPECT_NE(j, nullptr) << e.text << ": " << text;
    return j;
}

class ConfigFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto ca = bwc::pki::make_ca("controller");
        ASSERT_TRUE(ca);
        auto server = bwc::pki::issue(*ca, {.common_name = "user-1", .server = true});
        auto phone = bwc::pki::issue(*ca, {.common_name = "phone", .client = true});
        auto tablet = bwc::pki::issue(*ca, {.common_name = "tablet", .client = true});
        ASSERT_TRUE(server && phone && tablet);
        server_ = *server;
        phone_ = phone->cert_pem;
        tablet_ = tablet->cert_pem;
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/lumbrin-config-XXXXXX";
        dir_ = mkdtemp(tmpl);
        target_ = dir_ / "default.target";
        link_to("/lib/systemd/system/bwc-running.target");
        env_.default_target = target_.c_str();
        env_.clock = &clock_;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void link_to(const char* where, int64_t mtime = kUndock)
    {
        fs::remove(target_);
        fs::create_symlink(where, target_);
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, target_.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // A configuration that passes every check; rows change one thing.
    static json_t* good_config()
    {
        json_t* c = obj(R"({"Version": "1.0", "Enabled": true, "Extra": 1,
            "BWCUser": {"ID": "user-1", "ShownID": "Officer 1"},
            "AccessPoint": {"SSID": "BWC-1234", "WPA2Key": "passphrase", "Channel": 6, "Hidden": true},
            "PairingRequests": [], "PairedDevices": []})");
        json_t* user = json_object_get(c, "BWCUser");
        json_object_set_new(user, "Cert", json_string(b64(server_.cert_pem).c_str()));
        json_object_set_new(user, "CertKey", json_string(b64(server_.key_pem).c_str()));
        json_array_append_new(json_object_get(c, "PairingRequests"), request(kConn1, 0x123456, "Ab12cd"));
        json_t* r2 = request(kConn2, 0xffffffff, "999999");
        json_object_del(r2, "Expiry");
        json_array_append_new(json_object_get(c, "PairingRequests"), r2);
        json_array_append_new(json_object_get(c, "PairedDevices"), device(kConn3, "phone", phone_));
        return c;
    }
    static json_t* request(const char* conn, json_int_t token, const char* pin)
    {
        return json_pack("{s:s, s:I, s:I, s:s, s:I, s:s}", "LDXConnectionID", conn, "Expiry", json_int_t(kNow + 3600),
                         "RequestTimestamp", json_int_t(kNow - 3600), "LDXUserID", "app-user", "PairingToken", token,
                         "ActivationPIN", pin);
    }
    static json_t* device(const char* conn, const char* name, const std::string& cert)
    {
        return json_pack("{s:s, s:I, s:s, s:s, s:s}", "LDXConnectionID", conn, "PairingTimestamp",
                         json_int_t(kNow - 86400), "LDXUserID", "app-user", "DeviceFriendlyName", name, "LDXClientCert",
                         b64(cert).c_str());
    }
    std::string write_json(json_t* j, const char* name = "cfg.json")
    {
        const std::string path = dir_ / name;
        char* text = json_dumps(j, JSON_INDENT(2));
        std::ofstream(path) << text;
        free(text);
        json_decref(j);
        return path;
    }

    static inline bwc::pki::KeyPair server_;
    static inline std::string phone_, tablet_;
    fs::path dir_, target_;
    bwc::ManualClock clock_{bwc::WallTime(std::chrono::seconds(kNow))};
    ConfigEnv env_;
};

json_t* at(json_t* c, const char* key, size_t i) { return json_array_get(json_object_get(c, key), i); }

TEST_F(ConfigFiles, GoodConfigurationIsReadWhole)
{
    lumbrin_config cfg;
    ErrorGuard err;
    json_t* c = good_config();
    json_object_set_new(c, "Version", json_string("1.9"));
    ASSERT_TRUE(lumbrin_config_parse(write_json(c).c_str(), &cfg, err.out(), env_)) << err.text();
    EXPECT_DOUBLE_EQ(cfg.version, 1.9);
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.undocking_time, kUndock * 1000000);
    EXPECT_EQ(cfg.user_id, "user-1");
    EXPECT_EQ(cfg.shown_id, "Officer 1");
    ASSERT_TRUE(cfg.server_cert);
    EXPECT_EQ(cfg.server_cert->type, LUMBRIN_CERT_SERVER);
    EXPECT_NE(cfg.server_cert->key, nullptr);
    EXPECT_STREQ(cfg.server_cert->friendly_name, "user-1");
    EXPECT_TRUE(cfg.has_access_point);
    EXPECT_EQ(cfg.ssid, "BWC-1234");
    EXPECT_EQ(cfg.passphrase, "passphrase");
    EXPECT_EQ(cfg.channel, 6);
    EXPECT_TRUE(cfg.hidden);
    ASSERT_EQ(cfg.requests.size(), 2u);
    EXPECT_EQ(cfg.requests[0]->connection_id, kConn1);
    EXPECT_EQ(cfg.requests[0]->pairing_token, 0x123456u);
    EXPECT_EQ(cfg.requests[0]->pin, "Ab12cd");
    EXPECT_EQ(cfg.requests[0]->request_time, (kNow - 3600) * 1000000);
    EXPECT_EQ(cfg.requests[0]->expiry, (kNow + 3600) * 1000000);
    EXPECT_EQ(cfg.requests[1]->pairing_token, 0xffffffffu);
    EXPECT_EQ(cfg.requests[1]->expiry, (kNow + 24 * 3600) * 1000000) << "no expiry: 24 hours from now";
    ASSERT_EQ(cfg.devices.size(), 1u);
    EXPECT_EQ(cfg.devices[0]->friendly_name, "phone");
    EXPECT_EQ(cfg.devices[0]->pairing_time, (kNow - 86400) * 1000000);
    EXPECT_FALSE(cfg.devices[0]->last_access);
    EXPECT_STREQ(cfg.devices[0]->cert->friendly_name, "phone");
    lumbrin_config_clear(&cfg);
    EXPECT_FALSE(cfg.server_cert);
    EXPECT_TRUE(cfg.requests.empty());
}

TEST_F(ConfigFiles, OptionalPartsAndOtherTargets)
{
    struct Case {
        const char* what;
        std::function<void(json_t*)> edit;
        std::function<void(const lumbrin_config&)> check;
    } cases[] = {
        {"minimal", [](json_t* c) { json_object_del(c, "AccessPoint"); json_object_del(c, "PairingRequests");
                                    json_object_del(c, "PairedDevices"); json_object_del(json_object_get(c, "BWCUser"), "ShownID"); },
         [](const lumbrin_config& c) { EXPECT_FALSE(c.has_access_point); EXPECT_TRUE(c.requests.empty());
                                       EXPECT_FALSE(c.shown_id); }},
        {"disabled", [](json_t* c) { json_object_set_new(c, "Enabled", json_false()); },
         [](const lumbrin_config& c) { EXPECT_FALSE(c.enabled); }},
        {"empty shown id", [](json_t* c) { json_object_set_new(json_object_get(c, "BWCUser"), "ShownID", json_string("")); },
         [](const lumbrin_config& c) { EXPECT_FALSE(c.shown_id); }},
        {"expiry equal to request time", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "Expiry", json_integer(kNow - 3600)); },
         [](const lumbrin_config& c) { EXPECT_EQ(c.requests[0]->expiry, c.requests[0]->request_time); }},
        {"expiry 0 means default", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "Expiry", json_integer(0)); },
         [](const lumbrin_config& c) { EXPECT_EQ(c.requests[0]->expiry, (kNow + 86400) * 1000000); }},
        {"32-byte SSID, defaults", [](json_t* c) { json_object_set_new(c, "AccessPoint", json_pack("{s:s, s:s}", "SSID", std::string(32, 's').c_str(), "WPA2Key", "k")); },
         [](const lumbrin_config& c) { EXPECT_EQ(c.ssid.size(), 32u); EXPECT_EQ(c.channel, 0); EXPECT_FALSE(c.hidden); }},
        {"device without a name", [](json_t* c) { json_object_del(at(c, "PairedDevices", 0), "DeviceFriendlyName"); },
         [](const lumbrin_config& c) { EXPECT_FALSE(c.devices[0]->friendly_name); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json_t* j = good_config();
        c.edit(j);
        lumbrin_config cfg;
        ErrorGuard err;
        ASSERT_TRUE(lumbrin_config_parse(write_json(j).c_str(), &cfg, err.out(), env_)) << err.text();
        c.check(cfg);
    }
    // Not in the operation state: a warning, the file is read all the same.
    link_to("/lib/systemd/system/bwc-docked.target", kUndock - 5);
    lumbrin_config cfg;
    ErrorGuard err;
    ASSERT_TRUE(lumbrin_config_parse(write_json(good_config()).c_str(), &cfg, err.out(), env_)) << err.text();
    EXPECT_EQ(cfg.undocking_time, (kUndock - 5) * 1000000) << "the link's own time, not its target's";
}

TEST_F(ConfigFiles, EveryCheckInOrder)
{
    const std::string pin5 = "12345";
    struct Case {
        const char* what;
        std::function<void(json_t*)> edit;
        const char* domain;
        int code;
        std::string prefix;
    } cases[] = {
        {"broken JSON", nullptr, kCfgDomain, 1, "unable to parse config file '"},
        {"version a number", [](json_t* c) { json_object_set_new(c, "Version", json_real(1.0)); }, kCfgDomain, 2, "could not parse version (JSON error: "},
        {"version missing", [](json_t* c) { json_object_del(c, "Version"); }, kCfgDomain, 2, "could not parse version"},
        {"version 1.0a", [](json_t* c) { json_object_set_new(c, "Version", json_string("1.0a")); }, kCfgDomain, 2, "version string is not valid"},
        {"version 1e0", [](json_t* c) { json_object_set_new(c, "Version", json_string("1e0")); }, kCfgDomain, 2, "version string is not valid"},
        {"version 0x1p0", [](json_t* c) { json_object_set_new(c, "Version", json_string("0x1p0")); }, kCfgDomain, 2, "version string is not valid"},
        {"version inf", [](json_t* c) { json_object_set_new(c, "Version", json_string("inf")); }, kCfgDomain, 2, "version string is not valid"},
        {"version nan", [](json_t* c) { json_object_set_new(c, "Version", json_string("nan")); }, kCfgDomain, 2, "version string is not valid"},
        {"version with a comma", [](json_t* c) { json_object_set_new(c, "Version", json_string("1,5")); }, kCfgDomain, 2, "version string is not valid"},
        {"version 2.0", [](json_t* c) { json_object_set_new(c, "Version", json_string("2.0")); }, kCfgDomain, 3, "unsupported config version. Read: 2.00 Required: 1.xx"},
        {"version 0.9", [](json_t* c) { json_object_set_new(c, "Version", json_string("0.9")); }, kCfgDomain, 3, "unsupported config version. Read: 0.90"},
        {"Enabled missing", [](json_t* c) { json_object_del(c, "Enabled"); }, kCfgDomain, 2, "JSON error: "},
        {"Enabled a string", [](json_t* c) { json_object_set_new(c, "Enabled", json_string("yes")); }, kCfgDomain, 2, "JSON error: "},
        {"BWCUser missing", [](json_t* c) { json_object_del(c, "BWCUser"); }, kCfgDomain, 2, "JSON error: "},
        {"BWCUser without key", [](json_t* c) { json_object_del(json_object_get(c, "BWCUser"), "CertKey"); }, kCfgDomain, 2, "JSON error: "},
        {"server certificate broken", [](json_t* c) { json_object_set_new(json_object_get(c, "BWCUser"), "Cert", json_string("@@@@")); },
         kCertDomain, 4, "KVT user cert: could not base64 decode PEM block"},
        {"AccessPoint without SSID", [](json_t* c) { json_object_del(json_object_get(c, "AccessPoint"), "SSID"); }, kCfgDomain, 2, "parse WiFi AP (JSON error: "},
        {"empty SSID", [](json_t* c) { json_object_set_new(json_object_get(c, "AccessPoint"), "SSID", json_string("")); }, kCfgDomain, 2, "invalid SSID length"},
        {"33-byte SSID", [](json_t* c) { json_object_set_new(json_object_get(c, "AccessPoint"), "SSID", json_string(std::string(33, 's').c_str())); },
         kCfgDomain, 2, "invalid SSID length"},
        {"requests not an array", [](json_t* c) { json_object_set_new(c, "PairingRequests", json_object()); }, kCfgDomain, 2, "object is not an array"},
        {"request field missing", [](json_t* c) { json_object_del(at(c, "PairingRequests", 1), "LDXUserID"); }, kCfgDomain, 2,
         "SCU pairng request at pos #1: JSON error: "},
        {"request timestamp 0", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "RequestTimestamp", json_integer(0)); },
         kCfgDomain, 2, "SCU pairng request at pos #0: invalid activation timestamp"},
        {"request timestamp out of range", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "RequestTimestamp", json_integer(json_int_t(1) << 50)); },
         kCfgDomain, 2, "SCU pairng request at pos #0: invalid activation timestamp"},
        {"expiry out of range", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "Expiry", json_integer(json_int_t(1) << 50)); },
         kCfgDomain, 2, "SCU pairng request at pos #0: invalid expiry timestamp"},
        {"expiry before request", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "Expiry", json_integer(kNow - 3601)); },
         kCfgDomain, 2, "SCU pairng request at pos #0: request time is after expiry time"},
        {"5-character PIN", [pin5](json_t* c) { json_object_set_new(at(c, "PairingRequests", 1), "ActivationPIN", json_string(pin5.c_str())); },
         kCfgDomain, 2, "SCU pairng request at pos #1: Provided PIN is too short"},
        {"connection id not a UUID", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "LDXConnectionID", json_string("conn-1")); },
         kCfgDomain, 2, "SCU pairng request at pos #0: Connection ID 'conn-1' is not a valid UUID"},
        {"negative pairing token", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "PairingToken", json_integer(-1)); },
         kCfgDomain, 2, "SCU pairng request at pos #0: pairing token -1 is out of range"},
        {"pairing token 2^32", [](json_t* c) { json_object_set_new(at(c, "PairingRequests", 0), "PairingToken", json_integer(json_int_t(1) << 32)); },
         kCfgDomain, 2, "SCU pairng request at pos #0: pairing token 4294967296 is out of range"},
        {"devices not an array", [](json_t* c) { json_object_set_new(c, "PairedDevices", json_string("x")); }, kCfgDomain, 2, "object is not an array"},
        {"device paired in the future", [](json_t* c) { json_object_set_new(at(c, "PairedDevices", 0), "PairingTimestamp", json_integer(kNow + 1)); },
         kCfgDomain, 2, "paired device at pos #0: provided unix timestamp '1798365601' is not valid"},
        {"device paired now", [](json_t* c) { json_object_set_new(at(c, "PairedDevices", 0), "PairingTimestamp", json_integer(kNow)); },
         kCfgDomain, 2, "paired device at pos #0: provided unix timestamp '1798365600' is not valid"},
        {"device time out of range", [](json_t* c) { json_object_set_new(at(c, "PairedDevices", 0), "PairingTimestamp", json_integer(json_int_t(1) << 50)); },
         kCfgDomain, 2, "paired device at pos #0: could not parse unix timestamp"},
        {"device id not a UUID", [](json_t* c) { json_object_set_new(at(c, "PairedDevices", 0), "LDXConnectionID", json_string("6f1c1b5e")); },
         kCfgDomain, 2, "paired device at pos #0: Connection ID '6f1c1b5e' is not a valid UUID"},
        {"device name a number", [](json_t* c) { json_object_set_new(at(c, "PairedDevices", 0), "DeviceFriendlyName", json_integer(3)); },
         kCfgDomain, 2, "paired device at pos #0: JSON error: DeviceFriendlyName is not a string"},
        {"device certificate not PEM", [](json_t* c) { json_object_set_new(at(c, "PairedDevices", 0), "LDXClientCert", json_string(b64("x").c_str())); },
         kCertDomain, 4, "paired device at pos #0: could not parse LDX client certificate: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path;
        if (c.edit) {
            json_t* j = good_config();
            c.edit(j);
            path = write_json(j);
        } else {
            path = dir_ / "broken.json";
            std::ofstream(path) << "{\"Version\": \"1.0\",\n  \"Enabled\": tru }";
        }
        lumbrin_config cfg;
        ErrorGuard err;
        EXPECT_FALSE(lumbrin_config_parse(path.c_str(), &cfg, err.out(), env_));
        ASSERT_NE(err.e, nullptr);
        EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text();
        EXPECT_TRUE(g_error_matches(err.e, g_quark_from_static_string(c.domain), c.code))
            << g_quark_to_string(err.e->domain) << " " << err.e->code;
        EXPECT_FALSE(cfg.server_cert) << "nothing of a refused file is kept";
    }
}

TEST_F(ConfigFiles, FileAndTargetChecks)
{
    const std::string good = write_json(good_config());
    fs::create_directory(dir_ / "adir");
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> setup;
        std::string message;
    } cases[] = {
        {"no file", dir_ / "none.json", [] {}, "configuration file is missing or invalid"},
        {"a directory", dir_ / "adir", [] {}, "configuration file is missing or invalid"},
        {"no target link", good, [this] { fs::remove(target_); }, "could not lstat() target file: No such file or directory"},
        {"target not a link", good, [this] { std::ofstream(target_) << "x"; }, "target file is not a symlink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        lumbrin_config cfg;
        ErrorGuard err;
        EXPECT_FALSE(lumbrin_config_parse(c.path.c_str(), &cfg, err.out(), env_));
        EXPECT_EQ(err.text(), c.message);
        EXPECT_TRUE(g_error_matches(err.e, ldx_cfg_quark(), 1));
    }
}

// ---- status file ---------------------------------------------------------------------------

TEST_F(ConfigFiles, StatusFileGoldenAndRoundTrip)
{
    ErrorGuard err;
    CertRef phone(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, false, phone_.c_str(), nullptr, "phone", err.out()));
    ASSERT_TRUE(phone);
    PairedDeviceRef used(ldx_entity_new_paired_device(kConn1, (kNow - 600) * 1000000 + 123, "phone", "app-user", phone.get()));
    used->last_access = (kNow - 60) * 1000000 + 999;
    PairedDeviceRef unused(ldx_entity_new_paired_device(kConn2, (kNow - 500) * 1000000, nullptr, "app-user-2", phone.get()));
    std::vector<PairingStatusRef> entries{
        PairingStatusRef(ldx_entity_new_pairing_status(kConn1, LDX_PAIR_ACCEPTED, nullptr, nullptr, used.get())),
        PairingStatusRef(ldx_entity_new_pairing_status(kConn2, LDX_PAIR_ACCEPTED, nullptr, nullptr, unused.get())),
        PairingStatusRef(ldx_entity_new_pairing_status(kConn3, LDX_PAIR_SESSION_EXPIRED, "pairing session window has expired",
                                                       nullptr, nullptr)),
    };
    std::string text;
    ASSERT_TRUE(lumbrin_config_status_text(entries, kNow, &text, err.out())) << err.text();
    const std::string cert = b64(phone_);
    EXPECT_EQ(text, std::string("{\n"
                                "  \"Version\": \"1.0\",\n"
                                "  \"CreationTime\": 1798365600,\n"
                                "  \"Devices\": [\n"
                                "    {\n"
                                "      \"LDXConnectionID\": \"") + kConn1 + "\",\n"
                                "      \"PairingStatus\": 1,\n"
                                "      \"AdditionalInfo\": null,\n"
                                "      \"PairingTimestamp\": 1798365000,\n"
                                "      \"LastAccessTimestamp\": 1798365540,\n"
                                "      \"DeviceFriendlyName\": \"phone\",\n"
                                "      \"LDXUserID\": \"app-user\",\n"
                                "      \"LDXClientCert\": \"" + cert + "\"\n"
                                "    },\n"
                                "    {\n"
                                "      \"LDXConnectionID\": \"" + kConn2 + "\",\n"
                                "      \"PairingStatus\": 1,\n"
                                "      \"AdditionalInfo\": null,\n"
                                "      \"PairingTimestamp\": 1798365100,\n"
                                "      \"LastAccessTimestamp\": 0,\n"
                                "      \"DeviceFriendlyName\": null,\n"
                                "      \"LDXUserID\": \"app-user-2\",\n"
                                "      \"LDXClientCert\": \"" + cert + "\"\n"
                                "    },\n"
                                "    {\n"
                                "      \"LDXConnectionID\": \"" + kConn3 + "\",\n"
                                "      \"PairingStatus\": 5,\n"
                                "      \"AdditionalInfo\": \"pairing session window has expired\"\n"
                                "    }\n"
                                "  ]\n"
                                "}");

    // Written through the atomic writer, then read back one run later.
    const std::string path = dir_ / "status.json";
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(lumbrin_config_write_status(path.c_str(), entries, err.out(), env_)) << err.text();
    clock_.advance(std::chrono::seconds(1));
    std::vector<PairingStatusRef> back;
    ASSERT_TRUE(lumbrin_config_read_status(path.c_str(), &back, err.out(), env_)) << err.text();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0]->result, 1u);
    ASSERT_TRUE(back[0]->device);
    EXPECT_EQ(back[0]->device->last_access, (kNow - 60) * 1000000);
    EXPECT_EQ(back[0]->device->pairing_time, (kNow - 600) * 1000000);
    EXPECT_EQ(back[0]->device->friendly_name, "phone");
    EXPECT_TRUE(lumbrin_cert_equal(back[0]->device->cert.get(), phone.get()));
    EXPECT_FALSE(back[1]->device->last_access);
    EXPECT_FALSE(back[1]->device->friendly_name);
    EXPECT_EQ(back[2]->result, 5u);
    EXPECT_FALSE(back[2]->device);
    EXPECT_EQ(back[2]->additional_info, "pairing session window has expired");
    // The second run writes what it read: nothing is lost between dockings.
    std::string again;
    ASSERT_TRUE(lumbrin_config_status_text(back, kNow, &again, err.out()));
    EXPECT_EQ(again, text);

    // No entries: an empty array.
    ASSERT_TRUE(lumbrin_config_status_text({}, kNow, &text, err.out()));
    EXPECT_EQ(text, "{\n  \"Version\": \"1.0\",\n  \"CreationTime\": 1798365600,\n  \"Devices\": []\n}");

    // A failed write leaves the previous file as it was.
    const std::string before = read(path);
    fs::create_directory(path + ".tmp");
    EXPECT_FALSE(lumbrin_config_write_status(path.c_str(), {}, err.out(), env_));
    EXPECT_EQ(read(path), before);
    // The result of a call without arguments is no stored result.
    std::vector<PairingStatusRef> bad{PairingStatusRef(ldx_entity_new_pairing_status(kConn1, LDX_PAIR_MISSING_ARGUMENTS, nullptr, nullptr, nullptr))};
    EXPECT_FALSE(lumbrin_config_status_text(bad, kNow, &text, err.out()));
    EXPECT_EQ(err.text(), "could not pack status entry");
}

TEST_F(ConfigFiles, StatusFileChecks)
{
    auto entry = [](const std::string& fields) {
        return std::string("{\"Version\": \"1.0\", \"CreationTime\": ") + std::to_string(kNow - 10) +
               ", \"Devices\": [" + fields + "]}";
    };
    struct Case {
        const char* what;
        std::string text;
        int code;
        std::string prefix;
    } cases[] = {
        {"not JSON", "{", 1, "could not read status file (JSON error: L1"},
        {"no version", R"({"CreationTime": 1})", 2, "could not parse version"},
        {"version 2", R"({"Version": "2.0", "CreationTime": 1})", 3, "unsupported config version"},
        {"no creation time", R"({"Version": "1.0"})", 1, "could not parse JSON fields (JSON error: "},
        {"creation time out of range", R"({"Version": "1.0", "CreationTime": 1125899906842624})", 1, "could not parse creation date"},
        {"created in the future", std::string(R"({"Version": "1.0", "CreationTime": )") + std::to_string(kNow + 1) + "}", 1,
         "creation date of config file is later than the current time"},
        {"created now", std::string(R"({"Version": "1.0", "CreationTime": )") + std::to_string(kNow) + "}", 1,
         "creation date of config file is later than the current time"},
        {"Devices not an array", std::string(R"({"Version": "1.0", "CreationTime": 1, "Devices": {}})"), 2, "object is not an array"},
        {"entry without status", entry(std::string("{\"LDXConnectionID\": \"") + kConn1 + "\"}"), 6,
         "pairing status at pos #0: could not unpack status entry (JSON error: "},
        {"info a number", entry(std::string("{\"LDXConnectionID\": \"") + kConn1 + "\", \"PairingStatus\": 6, \"AdditionalInfo\": 1}"), 6,
         "pairing status at pos #0: could not unpack status entry (JSON error: AdditionalInfo is not a string)"},
        {"result 11", entry(std::string("{\"LDXConnectionID\": \"") + kConn1 + "\", \"PairingStatus\": 11}"), 2,
         "pairing status at pos #0: invalid pairing result code 0xb"},
        {"negative result", entry(std::string("{\"LDXConnectionID\": \"") + kConn1 + "\", \"PairingStatus\": -1}"), 2,
         "pairing status at pos #0: invalid pairing result code 0xffffffff"},
        {"accepted without certificate", entry(std::string("{\"LDXConnectionID\": \"") + kConn1 +
                                               "\", \"PairingStatus\": 1, \"PairingTimestamp\": 5, \"LDXUserID\": \"u\"}"), 2,
         "pairing status at pos #1: "},
    };
    // The last row's entry stands second, after a good one.
    cases[std::size(cases) - 1].text = entry(std::string("{\"LDXConnectionID\": \"") + kConn2 + "\", \"PairingStatus\": 10}, " +
                                             "{\"LDXConnectionID\": \"" + kConn1 + "\", \"PairingStatus\": 1, \"PairingTimestamp\": 5, \"LDXUserID\": \"u\"}");
    cases[std::size(cases) - 1].prefix = "pairing status at pos #1: parse device details: JSON error: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ / "status.json";
        std::ofstream(path) << c.text;
        std::vector<PairingStatusRef> out;
        ErrorGuard err;
        EXPECT_FALSE(lumbrin_config_read_status(path.c_str(), &out, err.out(), env_));
        ASSERT_NE(err.e, nullptr);
        EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text();
        EXPECT_TRUE(g_error_matches(err.e, ldx_cfg_quark(), c.code)) << err.e->code;
    }
    // Without Devices, and with every stored result, the file reads.
    const std::string path = dir_ / "status.json";
    std::ofstream(path) << R"({"Version": "1.0", "CreationTime": 1})";
    std::vector<PairingStatusRef> out;
    ErrorGuard err;
    EXPECT_TRUE(lumbrin_config_read_status(path.c_str(), &out, err.out(), env_)) << err.text();
    EXPECT_TRUE(out.empty());
    std::string all;
    for (int r = 2; r <= 10; ++r)
        all += (r > 2 ? ", " : "") + std::string("{\"LDXConnectionID\": \"") + kConn1 + "\", \"PairingStatus\": " + std::to_string(r) + "}";
    std::ofstream(path) << entry(all) << std::flush;
    EXPECT_TRUE(lumbrin_config_read_status(path.c_str(), &out, err.out(), env_)) << err.text();
    EXPECT_EQ(out.size(), 9u);
}

// ---- device map ----------------------------------------------------------------------------

TEST_F(ConfigFiles, DeviceMapMerge)
{
    ErrorGuard err;
    CertRef phone(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, false, phone_.c_str(), nullptr, "phone", err.out()));
    CertRef tablet(lumbrin_cert_from_pem(LUMBRIN_CERT_CLIENT, false, tablet_.c_str(), nullptr, "tablet", err.out()));
    auto req = [](const char* conn, const char* pin) {
        return ScuRequestRef(ldx_entity_new_scu_request(conn, 1, 0, 0, "u", pin));
    };
    auto dev = [](const char* conn, lumbrin_cert* c) {
        return PairedDeviceRef(ldx_entity_new_paired_device(conn, 0, nullptr, "u", c));
    };
    auto st = [](const char* conn, uint32_t result) {
        return PairingStatusRef(ldx_entity_new_pairing_status(conn, result, nullptr, nullptr, nullptr));
    };
    struct Expect {
        const char* conn;
        uint32_t result;
        const char* pin;  // of the request held, null for none
        lumbrin_cert* cert;  // of the device held, null for none
    };
    struct Case {
        const char* what;
        std::vector<ScuRequestRef> requests;
        std::vector<PairedDeviceRef> devices;
        std::vector<PairingStatusRef> status;
        std::vector<Expect> map;  // empty: refused
    } cases[] = {
        {"configuration only", {req(kConn1, "111111")}, {dev(kConn2, phone.get())}, {},
         {{kConn1, 0, "111111", nullptr}, {kConn2, 1, nullptr, phone.get()}}},
        {"duplicate request: the later wins", {req(kConn1, "111111"), req(kConn1, "222222")}, {}, {},
         {{kConn1, 0, "222222", nullptr}}},
        {"duplicate device: the later wins", {}, {dev(kConn2, phone.get()), dev(kConn2, tablet.get())}, {},
         {{kConn2, 1, nullptr, tablet.get()}}},
        {"request and device with one id", {req(kConn1, "111111")}, {dev(kConn1, phone.get())}, {}, {}},
        {"status entries win and carry no request", {req(kConn1, "111111"), req(kConn2, "222222")}, {dev(kConn3, phone.get())},
         {st(kConn1, 6), st(kConn3, 10)},
         {{kConn1, 6, nullptr, nullptr}, {kConn2, 0, "222222", nullptr}, {kConn3, 10, nullptr, nullptr}}},
        {"status entry for an unknown id", {}, {}, {st(kConn2, 5)}, {{kConn2, 5, nullptr, nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lumbrin_config cfg;
        cfg.requests = c.requests;
        cfg.devices = c.devices;
        DeviceMap map;
        ErrorGuard e;
        const bool ok = lumbrin_config_init_status_hash(&map, cfg, c.status, e.out());
        if (c.map.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(g_error_matches(e.e, ldx_cfg_quark(), 2));
            EXPECT_EQ(e.text(), std::string("found both a paired device and request for ID '") + kConn1 + "'");
            continue;
        }
        ASSERT_TRUE(ok) << e.text();
        ASSERT_EQ(map.size(), c.map.size());
        for (const Expect& x : c.map) {
            SCOPED_TRACE(x.conn);
            ASSERT_EQ(map.count(x.conn), 1u);
            const auto& s = map.at(x.conn);
            EXPECT_EQ(s->connection_id, x.conn);
            EXPECT_EQ(s->result, x.result);
            EXPECT_EQ(s->request ? s->request->pin : std::string("<none>"), x.pin ? x.pin : "<none>");
            EXPECT_EQ(s->device ? s->device->cert.get() : nullptr, x.cert);
        }
    }
}

// The docked session's store writes the configuration the daemon reads and reads the status file
// it writes.
TEST_F(ConfigFiles, DockedStoreAndDaemonShareTheFiles)
{
    const group* g = getgrgid(getgid());
    ASSERT_NE(g, nullptr);
    bwc::ldx::LDXConfigMgr store({.config = dir_ / "cfg.json", .status = dir_ / "status.json",
                                  .access = dir_ / "access.env", .group = g->gr_name});
    json_t* j = good_config();
    char* text = json_dumps(j, 0);
    json_decref(j);
    ASSERT_TRUE(store.SetConfig(bwc::bwcprotocol::Bytes(std::vector<uint8_t>(text, text + std::strlen(text)))));
    free(text);
    lumbrin_config cfg;
    ErrorGuard err;
    ASSERT_TRUE(lumbrin_config_parse(store.paths().config.c_str(), &cfg, err.out(), env_)) << err.text();
    EXPECT_EQ(cfg.requests.size(), 2u);

    DeviceMap map;
    ASSERT_TRUE(lumbrin_config_init_status_hash(&map, cfg, {}, err.out()));
    std::vector<PairingStatusRef> entries;
    for (auto& [id, s] : map)
        if (s->result != LDX_PAIR_NONE) entries.push_back(s);
    ASSERT_TRUE(lumbrin_config_write_status(store.paths().status.c_str(), entries, err.out(), env_)) << err.text();
    EXPECT_TRUE(store.HasStatus());
    auto bytes = store.ReadStatus();
    ASSERT_TRUE(bytes && *bytes);
    const std::string status((*bytes)->begin(), (*bytes)->end());
    EXPECT_NE(status.find(kConn3), std::string::npos);
    EXPECT_TRUE(store.DeleteStatus());
    EXPECT_FALSE(fs::exists(store.paths().status));
}

} // namespace
