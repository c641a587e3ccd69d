/*
 * Checks the codec through its public functions by comparing whole frames and texts. A table of
 * sample messages is encoded, decoded and encoded again, and each result must equal a frame
 * written out by hand, so a changed key, field order or escape shows up as a text difference.
 * Further tests cover text escaping, the lenient reading of keys and nulls, the errors for
 * malformed frames and the Base64 pair. The small helpers convert between texts, byte fields and
 * frames.
 */
#include "docked/protocol/bwcprotocol.h"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace p = bwc::bwcprotocol;

// The result is always present, so bytes("") means present but empty; absent bytes have to be
// written as std::nullopt.
p::Bytes bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string text(const p::Frame& f) { return std::string(f.begin(), f.end()); }
// Views the string without copying it. Passing a temporary works here because it lives until the
// end of the full expression, by which time WsDecodeMsg has returned.
std::span<const uint8_t> span(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Builds the type byte with the count constructor, since code 0x00 written in a literal would end
// the text. Codes that are capital letters are simply written as the first character instead.
std::string frame(uint8_t type, std::string_view json)
{
    std::string s(1, static_cast<char>(type));
    s += json;
    return s;
}

// One sample: a label for failure output, the message, and the exact bytes it must encode to, type
// byte included.
struct Golden {
    const char* name;
    p::Message msg;
    std::string frame;
};

p::User full_user()
{
    return p::User{"u-1", "ext-9", "H-7", p::HolsterInfo{"00:11:22:33:44:55", "pairing"}, "Officer <7>"};
}

// Every record, encoded; each golden frame must also decode to a record that encodes to it again.
std::vector<Golden> goldens()
{
    p::DockedStatus full;
    full.Model = "BC-40";
    full.Firmware = "11.2";
    full.PolicyHash = bytes("hi");
    // Empty here and std::nullopt for FeaturesHash below, so one golden shows both forms side by
    // side: "" and null.
    full.EncryptionKeyHash = bytes("");
    full.CategoriesHash = bytes("x");
    full.FeaturesHash = std::nullopt;
    // The golden expects these two states as the plain numbers 1 and 2.
    full.HasRecordings = p::kStatePending;
    full.HasManifests = p::kStateDone;
    full.IsReadyForUse = true;
    // The shift gives 9223372036854775807, the largest integer that the reader can take back. The
    // unshifted maximum could be written but would fail the decoding half of the test.
    full.Storage = p::Storage{false, 18446744073709551615ull >> 1, 1024};
    full.User = full_user();
    full.Battery = p::Battery{87, true};
    // A negative time proves that the sign survives in both directions.
    full.TimeUtc = -5;
    full.TimeZone = "Europe/Oslo";
    full.RescueHash = bytes("key");
    full.LDXConfigHash = bytes("sig");
    full.HasLDXStatus = true;
    full.OffloadSCU = "scu-a";
    full.ConfiguredOffloadSCU = "scu-b";
    full.HasHolsterStatus = true;

    // Nests two records that are also messages of their own; inside another record they are
    // written without a type byte.
    p::RenewCertificates renew;
    renew.Cert = p::SignedCert{bytes("PEM"), bytes("PEM"), "gen-2"};
    renew.Signature = bytes("sig");
    renew.Time = p::SetTime{1700000000, "UTC"};

    // Frames for codes 0x41 to 0x5A begin with the letters A to Z. The PolicySettings settings are
    // given as b, B, a, é and must come out as B, a, b, é, which is the order of their first bytes
    // 0x42, 0x61, 0x62 and 0xc3. TransferCategories appears with a filled list, with none and with
    // an empty one, because null and [] must stay distinct. The LDXStatus bytes 00 ff need an
    // explicit length, as the first one would end the literal, and they encode to "AP8=".
    return {
        {"WaitingRoomMsg", p::WaitingRoomMsg{"S1", "BC-40", "hw", "unclaimed", bytes("PEM"), "1.0"},
         frame(0x00, R"({"serial":"S1","model":"BC-40","hwid":"hw","state":"unclaimed","csr":"UEVN","firmware":"1.0"})")},
        {"ClaimDeviceMsg", p::ClaimDeviceMsg{1700000000, "Europe/Oslo", bytes("PEM"), bytes("x"), "gen\n"},
         frame(0x01, R"({"time_utc":1700000000,"time_zone":"Europe/Oslo","rootCA":"UEVN","clientCert":"eA==","certGeneration":"gen\n"})")},
        {"DockedStatus all empty", p::DockedStatus{},
         frame(0x40, R"({"Model":"","Firmware":"","PolicyHash":null,"EncryptionKeyHash":null,"CategoriesHash":null,"FeaturesHash":null,"HasRecordings":0,"HasManifests":0,"IsReadyForUse":false,"Storage":null,"User":null,"Battery":null,"TimeUtc":0,"TimeZone":"","RescueHash":null,"LDXConfigHash":null,"HasLDXStatus":false,"OffloadSCU":"","ConfiguredOffloadSCU":"","HasHolsterStatus":false})")},
        {"DockedStatus full", full,
         frame(0x40, R"({"Model":"BC-40","Firmware":"11.2","PolicyHash":"aGk=","EncryptionKeyHash":"","CategoriesHash":"eA==","FeaturesHash":null,"HasRecordings":1,"HasManifests":2,"IsReadyForUse":true,"Storage":{"Error":false,"TotalStorage":9223372036854775807,"FreeStorage":1024},"User":{"Id":"u-1","ExternalId":"ext-9","HolsterID":"H-7","HolsterInfo":{"MAC":"00:11:22:33:44:55","Content":"pairing"},"ShownId":"Officer \u003c7\u003e"},"Battery":{"ChargePercent":87,"IsCharging":true},"TimeUtc":-5,"TimeZone":"Europe/Oslo","RescueHash":"a2V5","LDXConfigHash":"c2ln","HasLDXStatus":true,"OffloadSCU":"scu-a","ConfiguredOffloadSCU":"scu-b","HasHolsterStatus":true})")},
        {"RequestStatus", p::RequestStatus{}, "A{}"},
        {"FirmwareUpdate", p::FirmwareUpdate{"https://scu:8610/fw.bin?a=1&b=2", "12.0"},
         R"(B{"filename":"https://scu:8610/fw.bin?a=1\u0026b=2","version":"12.0"})"},
        {"FactoryDefault", p::FactoryDefault{}, "C{}"},
        {"PolicySettings", p::PolicySettings{{{"b", "2"}, {"B", "1"}, {"a", "x"}, {"\xc3\xa9", "e"}}, bytes("hi")},
         "D{\"settings\":{\"B\":\"1\",\"a\":\"x\",\"b\":\"2\",\"\xc3\xa9\":\"e\"},\"hash\":\"aGk=\"}"},
        {"ReadyForUse", p::ReadyForUse{true, false}, R"(E{"isReady":true,"hasPendingCheckout":false})"},
        {"AssignUser", p::AssignUser{full_user()},
         R"(F{"User":{"Id":"u-1","ExternalId":"ext-9","HolsterID":"H-7","HolsterInfo":{"MAC":"00:11:22:33:44:55","Content":"pairing"},"ShownId":"Officer \u003c7\u003e"}})"},
        {"AssignUser without holster", p::AssignUser{p::User{"u", "", "", std::nullopt, ""}},
         R"(F{"User":{"Id":"u","ExternalId":"","HolsterID":"","HolsterInfo":null,"ShownId":""}})"},
        {"SetTime", p::SetTime{1700000000, "America/New_York"}, R"(G{"TimeUtc":1700000000,"TimeZone":"America/New_York"})"},
        {"TransferEncryptionKey", p::TransferEncryptionKey{bytes("hi"), bytes(R"({"k":1})")},
         R"(H{"Hash":"aGk=","Content":"eyJrIjoxfQ=="})"},
        {"RequestCSR", p::RequestCSR{}, "I{}"},
        {"CSR", p::CSR{bytes("PEM")}, R"(J{"CSR":"UEVN"})"},
        {"SignedCert", p::SignedCert{bytes("PEM"), bytes("x"), "gen-1"},
         R"(K{"RootCA":"UEVN","ClientCert":"eA==","CertGeneration":"gen-1"})"},
        {"RequestManifests", p::RequestManifests{"scu-1"}, R"(L{"ScuID":"scu-1"})"},
        {"RequestRecordings", p::RequestRecordings{"scu-1"}, R"(M{"ScuID":"scu-1"})"},
        {"RescueKey", p::RescueKey{bytes("key")}, R"(N{"PublicKey":"a2V5"})"},
        {"HelpNeeded", p::HelpNeeded{"S1", "BC-40", bytes("PEM"), bytes("hi"), bytes("sig")},
         R"(O{"Serial":"S1","Model":"BC-40","CSR":"UEVN","RescueKeyHash":"aGk=","Signature":"c2ln"})"},
        {"RenewCertificates", renew,
         R"(P{"Cert":{"RootCA":"UEVN","ClientCert":"UEVN","CertGeneration":"gen-2"},"Signature":"c2ln","Time":{"TimeUtc":1700000000,"TimeZone":"UTC"}})"},
        {"TransferCategories", p::TransferCategories{std::vector<p::Category>{{"Traffic", "1"}, {"Arrest", "2"}}, bytes("x")},
         R"(Q{"Categories":[{"category_name":"Traffic","category_id":"1"},{"category_name":"Arrest","category_id":"2"}],"Hash":"eA=="})"},
        {"TransferCategories absent and empty", p::TransferCategories{std::nullopt, bytes("")},
         R"(Q{"Categories":null,"Hash":""})"},
        {"TransferCategories empty list", p::TransferCategories{std::vector<p::Category>{}, std::nullopt},
         R"(Q{"Categories":[],"Hash":null})"},
        {"LDXConfig", p::LDXConfig{bytes(R"({"k":1})")}, R"(R{"Content":"eyJrIjoxfQ=="})"},
        {"RequestLDXStatus", p::RequestLDXStatus{}, "S{}"},
        {"LDXStatus", p::LDXStatus{bytes(std::string("\x00\xff", 2))}, R"(T{"Content":"AP8="})"},
        {"ResetLDXStatus", p::ResetLDXStatus{}, "U{}"},
        {"HolsterStatus", p::HolsterStatus{"u-1", {{"battery", "80"}, {"alarm", "off"}}},
         R"(V{"UserID":"u-1","Fields":{"alarm":"off","battery":"80"}})"},
        {"RequestHolsterStatus", p::RequestHolsterStatus{}, "W{}"},
        {"ResetHolsterStatus", p::ResetHolsterStatus{}, "X{}"},
        {"Features", p::Features{std::vector<std::string>{"AUDIT_TRAIL_RECORDING", "GNSS"}, bytes("hi")},
         R"(Y{"ActiveFeatures":["AUDIT_TRAIL_RECORDING","GNSS"],"Hash":"aGk="})"},
        {"Features absent", p::Features{std::nullopt, std::nullopt}, R"(Y{"ActiveFeatures":null,"Hash":null})"},
        {"ConfigureOffloadScu", p::ConfigureOffloadScu{"scu-2"}, R"(Z{"ScuID":"scu-2"})"},
    };
}

// Runs each sample in both directions. Messages are compared by their encodings, so a field lost
// or altered while decoding appears as a difference in the second encoding.
TEST(Codec, GoldenFramesBothWays)
{
    // A set, because several samples share a type code, such as the two for DockedStatus.
    std::set<int> codes;
    for (const auto& g : goldens()) {
        // Adds the sample's label to failures inside the loop, which would otherwise all report
        // the same lines.
        SCOPED_TRACE(g.name);
        auto enc = p::WsEncodeMsg(g.msg);
        // Has to be an ASSERT: the next line dereferences the result, and a failed one holds no
        // frame.
        ASSERT_TRUE(enc) << enc.error().message();
        EXPECT_EQ(text(*enc), g.frame);

        auto dec = p::WsDecodeMsg(span(g.frame));
        ASSERT_TRUE(dec) << dec.error().message();
        // Checks that the type byte led to the same alternative of the variant, before the
        // contents are compared.
        EXPECT_EQ(dec->index(), g.msg.index());
        auto again = p::WsEncodeMsg(*dec);
        ASSERT_TRUE(again);
        EXPECT_EQ(text(*again), g.frame);
        codes.insert(p::type_code(g.msg));
    }
    // The codes are 0x00, 0x01 and the 27 from 0x40 to 0x5A, which makes 29. A new record needs a
    // sample above and a higher number here.
    EXPECT_EQ(codes.size(), 29u);  // every record of the message set is covered
}

TEST(Codec, TextEscapes)
{
    struct Case {
        std::string in, json;
    } cases[] = {
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
        {"tab\tnl\ncr\r\x01\x1f\\", R"("tab\tnl\ncr\r\u0001\u001f\\")"},
        {"caf\xc3\xa9 \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xf0\x9f\x93\xb7\""},
        {std::string("nul\0", 4), R"("nul\u0000")"},
        {"bad \xff utf8 \xc3", R"("bad \ufffd utf8 \ufffd")"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, because the function appends to what is already there.
        std::string out;
        p::append_json_string(out, c.in);
        EXPECT_EQ(out, c.json);
    }
    // Escaped texts read back to the original.
    auto dec = p::WsDecodeMsg(span(R"(L{"ScuID":"\u003c\u2028\u0026"})"));
    ASSERT_TRUE(dec);
    // The decoded separator is the three raw bytes E2 80 A8, since escapes exist in the JSON text
    // and not in the record.
    EXPECT_EQ(std::get<p::RequestManifests>(*dec).ScuID, "<\xe2\x80\xa8&");
}

TEST(Codec, ReadingRules)
{
    // Keys are matched exactly first, then without regard to case; unknown keys are ignored.
    auto assign = p::WsDecodeMsg(span(R"(F{"user":{"id":"u-5","SHOWNID":"five","extra":[1,2]},"other":1})"));
    // Lowercase "user" and "id" and uppercase "SHOWNID" each find their field in the folded pass,
    // and the unknown members are skipped at both levels, the list among them.
    ASSERT_TRUE(assign) << assign.error().message();
    // A reference into the decoded message, so assign must stay alive while user is in use.
    const auto& user = std::get<p::AssignUser>(*assign).User;
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Id, "u-5");
    EXPECT_EQ(user->ShownId, "five");

    auto no_user = p::WsDecodeMsg(span(R"(F{"User":null})"));
    ASSERT_TRUE(no_user);
    // An explicit null leaves the optional record absent instead of filling it with defaults.
    EXPECT_FALSE(std::get<p::AssignUser>(*no_user).User);

    // An exact match wins over an earlier case-insensitive one.
    auto exact = p::WsDecodeMsg(span(R"(E{"isready":false,"isReady":true})"));
    ASSERT_TRUE(exact);
    // Both keys reach the same field: "isready" stores false by folding, then "isReady" stores
    // true. The text puts the exact spelling last, and members are applied in text order.
    EXPECT_TRUE(std::get<p::ReadyForUse>(*exact).IsReady);

    auto policy = p::WsDecodeMsg(span(R"(D{"settings":{"a":"1"},"hash":"aGk=","version":3,"x":{"y":null}})"));
    // Unknown members may hold a value of any kind, here a number and an object with a null
    // inside, because they are never passed to a read function.
    ASSERT_TRUE(policy) << policy.error().message();
    EXPECT_EQ(std::get<p::PolicySettings>(*policy).Settings.at("a"), "1");
    EXPECT_EQ(std::get<p::PolicySettings>(*policy).Hash, bytes("hi"));

    // Null and absent fields keep their empty value; "" is present-but-empty bytes.
    auto status = p::WsDecodeMsg(span(R"(@{"Model":null,"PolicyHash":"","Storage":{"TotalStorage":18446744073709551},"Battery":null})"));
    // The "@" is type code 0x40. Most fields are missing from this frame on purpose.
    ASSERT_TRUE(status) << status.error().message();
    const auto& st = std::get<p::DockedStatus>(*status);
    EXPECT_EQ(st.Model, "");
    // Compares with present, empty bytes; the key that does not appear at all is checked next and
    // must be absent.
    EXPECT_EQ(st.PolicyHash, bytes(""));
    EXPECT_FALSE(st.EncryptionKeyHash);
    // Guards the dereference below. The object names just one of the storage fields, and the
    // others keep their defaults.
    ASSERT_TRUE(st.Storage);
    // Well above the 32-bit range, so a narrowing anywhere on the way would change it.
    EXPECT_EQ(st.Storage->TotalStorage, 18446744073709551u);
    EXPECT_FALSE(st.Battery);

    // Records without fields take "{}" or "null", and ignore members.
    for (const char* body : {"{}", "null", R"({"a":1})"}) {
        // A null body works because the parser accepts a bare value and the record reader treats
        // null as having no members.
        auto r = p::WsDecodeMsg(span(std::string("A") + body));
        ASSERT_TRUE(r) << body;
        EXPECT_TRUE(std::holds_alternative<p::RequestStatus>(*r));
    }
}

TEST(Codec, DecodeFailures)
{
    // The cases fail at different stages. Type codes next to the used ranges (0x02, 0x5B) and 0xFF
    // have no decoder. A missing, truncated or trailing body fails in the parser, as does
    // 9223372036854775808, one past the int64 maximum. Wrong kinds and numbers such as 256 or -1
    // parse well and are refused by the read functions. The Base64 cases hold a foreign character,
    // a group of three, and data after padding.
    struct Case {
        const char* name;
        std::string frame;
        const char* error;  // whole text, or "" for any JSON decoder error
    } cases[] = {
        {"zero-length frame", "", "Empty"},
        {"type below the table", frame(0x02, "{}"), "Unknown"},
        {"type above the table", frame(0x5B, "{}"), "Unknown"},
        {"type 0xFF", frame(0xFF, "{}"), "Unknown"},
        {"type byte alone", "A", ""},
        {"truncated body", R"(L{"ScuID":"x")", ""},
        {"trailing data", R"(L{"ScuID":"x"}{})", ""},
        {"not an object", R"(L["x"])", ""},
        {"text for a bool", R"(E{"isReady":"yes"})", ""},
        {"number for a text", R"(L{"ScuID":5})", ""},
        {"real for an integer", R"(G{"TimeUtc":1.5})", ""},
        {"uint8 out of range", R"(@{"HasRecordings":256})", ""},
        {"negative unsigned", R"(@{"Battery":{"ChargePercent":-1}})", ""},
        {"uint32 out of range", R"(@{"Battery":{"ChargePercent":4294967296}})", ""},
        {"int64 out of range", R"(G{"TimeUtc":9223372036854775808})", ""},
        {"bad Base64 character", R"(J{"CSR":"UE*N"})", ""},
        {"bad Base64 padding", R"(J{"CSR":"UEV"})", ""},
        {"Base64 after padding", R"(J{"CSR":"eA==eA=="})", ""},
        {"list for a map", R"(D{"settings":["a"]})", ""},
        {"number in a map", R"(D{"settings":{"a":1}})", ""},
        {"object for a list", R"(Y{"ActiveFeatures":{}})", ""},
        {"wrong element type", R"(Y{"ActiveFeatures":[1]})", ""},
        {"wrong nested type", R"(P{"Time":{"TimeUtc":"now"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view is taken from a string stored in the cases array, so it stays valid for the
        // call.
        auto r = p::WsDecodeMsg(span(c.frame));
        ASSERT_FALSE(r);
        // The two errors raised before any JSON is read are compared in full. For the rest only
        // the "json: " prefix is fixed, since the remaining text may come from the JSON library;
        // rfind with position 0 tests for a prefix.
        if (*c.error) EXPECT_EQ(r.error().message(), c.error);
        else EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
    }
}

TEST(Codec, EncodingNoMessageFails)
{
    // A default-built variant holds its first alternative, the empty one, which has neither a type
    // code nor fields to write.
    auto r = p::WsEncodeMsg(p::Message{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unknown msg type");
}

TEST(Codec, Base64)
{
    // The inputs of 0 to 4 bytes cover each possible remainder after division by three, and so
    // each padding length. The bytes fb ff give the indexes 62, 63 and 60, which tests the last
    // two characters of the alphabet: "+/8=".
    struct Case {
        std::string raw, b64;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        // Goes through iterators so that bytes above 0x7f become the matching unsigned values,
        // even where char is signed.
        std::vector<uint8_t> raw(c.raw.begin(), c.raw.end());
        EXPECT_EQ(p::base64_encode(raw), c.b64);
        auto back = p::base64_decode(c.b64);
        ASSERT_TRUE(back) << c.b64;
        EXPECT_EQ(*back, raw);
    }
    // Without the line break this is "Zm9vYg==", the four bytes of "foob". The break is dropped
    // before the length is checked; counted in, ten characters would not form whole groups.
    auto wrapped = p::base64_decode("Zm9v\r\nYg==");
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->size(), 4u);
    // In order: a group one character short, padding too early in its group, a fifth character
    // alone, padding before the final group, and "-", which belongs to the URL alphabet and not to
    // this one.
    for (const char* bad : {"Zg=", "Z===", "Zm9v=", "Zg==Zg==", "Z-8="}) EXPECT_FALSE(p::base64_decode(bad)) << bad;
}

} // namespace
