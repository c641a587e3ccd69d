/*
 * Checks the RSA key model end to end: JSON text is parsed into a model, the model wraps a content
 * key into a key file, and a registry gives ids to pairs of algorithm and model. The model tests
 * share one RSA fixture and temporary directory, built once per suite, and derive both valid and
 * broken JSON from the same fixture text. Wrapping is verified by the openssl command line tool,
 * so a matching error in the wrapping code and its own inverse could not hide. The last test needs
 * no fixture and covers reading random bytes from a descriptor.
 */
#include "upload/common/keymodel.h"
#include "upload/common/tests/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace upload {
namespace {

using test::read_file;
using test::run;
using test::shell_quote;

class KeyModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory must exist before the RSA fixture, which is given its path; teardown
        // deletes them in reverse order.
        dir_ = new test::TempDir;
        rsa_ = new test::RsaFixture(dir_->path());
    }
    static void TearDownTestSuite()
    {
        delete rsa_;
        delete dir_;
    }
    static test::TempDir* dir_;
    static test::RsaFixture* rsa_;
};
test::TempDir* KeyModelTest::dir_;
test::RsaFixture* KeyModelTest::rsa_;

TEST_F(KeyModelTest, ParsesMembersAndKeepsTheObject)
{
    // The state is spelled "Enabled" here and "enabled" below, and both must parse.
    auto km = key_model_from_json_str(rsa_->key_model_json(", \"Extra\": {\"a\": [1, 2]}", "Enabled"));
    ASSERT_TRUE(km) << km.error().message();
    EXPECT_EQ((*km)->kid, "kid-1");
    EXPECT_EQ((*km)->name, "Test model");
    EXPECT_EQ((*km)->state, KeyState::Enabled);
    EXPECT_EQ((*km)->created, 1709287200);
    // The fixture's update time is 2024-03-02T11:00:00+01:00, so the offset has to be subtracted:
    // 10:00 UTC is 1709373600, exactly 86400 after the creation time.
    EXPECT_EQ((*km)->updated, 1709373600);
    // The size is in bytes: 256 means a 2048-bit modulus.
    EXPECT_EQ((*km)->modulus_size(), 256);
    // The extra member travels unchanged.
    const json_t* extra = json_object_get(key_model_to_json(**km), "Extra");
    ASSERT_TRUE(extra);
    EXPECT_EQ(json_integer_value(json_array_get(json_object_get(extra, "a"), 1)), 2);

    auto dup = key_model_dup(**km);
    ASSERT_TRUE(dup);
    EXPECT_TRUE(key_model_equal(**km, **dup));
    // This compares pointers: the duplicate must own a separate JSON object, even though the
    // models compare equal.
    EXPECT_NE(key_model_to_json(**km), key_model_to_json(**dup));
    auto other = key_model_from_json_str(rsa_->key_model_json("", "enabled", "kid-2"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(key_model_equal(**km, **other));

    std::string path = dir_->write("km.json", rsa_->key_model_json());
    EXPECT_TRUE(key_model_from_json_file(path));
}

TEST_F(KeyModelTest, RefusesBrokenModels)
{
    struct Case { std::string text; std::string error; };
    std::string good = rsa_->key_model_json();
    // Swaps the first occurrence of `from` in the valid text. `from` must match the fixture's text
    // exactly, because a failed find makes std::string::replace throw std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each entry breaks one thing, so the message shows which stage refused it. "A*AB" fails in
    // base64 decoding because of the asterisk, whereas "AAAA" decodes to three zero bytes and is
    // refused only when the RSA key is set.
    Case cases[] = {
        {"{", "unable to parse JSON string: "},
        {rsa_->key_model_json("", "enabled", ""), "unable to unpack JSON: "},
        {with("\"Version\": \"1\"", "\"Version\": 1"), "unable to unpack JSON: "},
        {rsa_->key_model_json("", "active"), "illegal key state 'active'"},
        {with("2024-03-01T10:00:00Z", "yesterday"), "unable to parse creation date"},
        {with("2024-03-02T11:00:00+01:00", "2024-13-02"), "unable to parse updated timestamp"},
        {with("\"e\": \"AQAB\"", "\"e\": \"A*AB\""), "could not parse RSA key: could not decode exponent: "},
        {with("\"e\": \"AQAB\"", "\"n\": \"\", \"e\": \"AQAB\""), ""},  // duplicate key: last wins
        {with(rsa_->n_b64, "AAAA"), "could not parse RSA key: unable to set RSA keys"},
    };
    for (const Case& c : cases) {
        auto km = key_model_from_json_str(c.text);
        // With no expected error the text is still parsed, but the outcome is not judged.
        if (c.error.empty()) continue;
        ASSERT_FALSE(km) << c.text;
        // rfind with position 0 is a prefix test, which leaves the parser's own detail after the
        // colon free to vary.
        EXPECT_EQ(km.error().message().rfind(c.error, 0), 0u) << km.error().message();
        EXPECT_EQ(km.error().domain(), kKeyModelDomain);
        EXPECT_EQ(km.error().code(), -1);
    }
    auto missing = key_model_from_json_file(dir_->path() + "/nope.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "file '" + dir_->path() + "/nope.json' does not exist");
}

TEST_F(KeyModelTest, KeyFileUnwrapsWithTheOpensslTool)
{
    auto km = key_model_from_json_str(rsa_->key_model_json());
    ASSERT_TRUE(km);
    std::array<uint8_t, 16> iv{};
    // The IV is the bytes A0 to AF, which gives the fixed base64 text expected below.
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);

    struct Case { size_t len; const char* algo; };
    for (Case c : {Case{32, "AES_CBC_256"}, Case{16, "AES_CBC_128"}}) {
        std::vector<uint8_t> key(c.len);
        // The bytes run 1, 8, 15 and so on, all different, so a truncated or reordered key would
        // not compare equal.
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
        // Both rounds write the same path, so the second also needs the first key file to be
        // replaced.
        std::string path = dir_->path() + "/media.mkv.key";
        auto st = key_model_generate_keyfile(**km, path, key, iv);
        ASSERT_TRUE(st) << st.error().message();

        json_error_t jerr;
        json_t* obj = json_load_file(path.c_str(), 0, &jerr);
        ASSERT_TRUE(obj) << jerr.text;
        EXPECT_STREQ(json_string_value(json_object_get(obj, "EncryptionMode")), "FullBlob");
        json_t* agent = json_object_get(obj, "EncryptionAgent");
        EXPECT_STREQ(json_string_value(json_object_get(agent, "EncryptionAlgorithm")), c.algo);
        EXPECT_STREQ(json_string_value(json_object_get(agent, "Protocol")), "1.0");
        json_t* wrapped = json_object_get(obj, "WrappedContentKey");
        EXPECT_STREQ(json_string_value(json_object_get(wrapped, "Algorithm")), "RSA-OAEP");
        EXPECT_STREQ(json_string_value(json_object_get(wrapped, "KeyId")), "kid-1");
        // The strings are copied before json_decref, since Jansson's pointers are valid only while
        // the object lives.
        std::string ekey = json_string_value(json_object_get(wrapped, "EncryptedKey"));
        std::string iv_b64 = json_string_value(json_object_get(obj, "ContentEncryptionIV"));
        json_decref(obj);
        EXPECT_EQ(iv_b64, "oKGio6SlpqeoqaqrrK2urw==");

        std::string bin = dir_->path() + "/wrapped.bin", out = dir_->path() + "/unwrapped.bin";
        ASSERT_EQ(run("printf %s " + shell_quote(ekey) + " | openssl base64 -d -A > " + shell_quote(bin)), 0);
        // RSA output is as long as the modulus, whatever the length of the wrapped key.
        EXPECT_EQ(read_file(bin).size(), 256u);
        // OAEP must use SHA-1 for both the label digest and MGF1; other digests would make the
        // decryption fail.
        ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey " + shell_quote(rsa_->priv_pem) +
                      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in " +
                      shell_quote(bin) + " -out " + shell_quote(out)), 0);
        EXPECT_EQ(read_file(out), std::string(key.begin(), key.end()));
    }

    // 24 bytes is a valid AES-192 key length, but only 16 and 32 are accepted above.
    std::vector<uint8_t> odd(24, 1);
    auto st = key_model_generate_keyfile(**km, dir_->path() + "/x.key", odd, iv);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unsupported key length 24");
}

TEST_F(KeyModelTest, RegistryMatchesEqualModelsPerAlgorithm)
{
    auto km = key_model_from_json_str(rsa_->key_model_json());
    auto same = key_model_from_json_str(rsa_->key_model_json());
    ASSERT_TRUE(km && same);
    KeyRegistry reg(0);
    auto a = reg.register_model("AES-CBC-256", **km);
    // `same` is a separately parsed object, so getting the first id again shows that models are
    // matched by content, not by address.
    auto b = reg.register_model("AES-CBC-256", **same);
    // The same model under another algorithm is a new entry and takes the next id, 1.
    auto c = reg.register_model("AES-CBC-128", **km);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, DEFAULT_KEY_ID);
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(*c, 1);
    const KeyRegistry::Entry* e = reg.lookup(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key_length, 16u);
    EXPECT_EQ(e->iv_length, 16u);
    EXPECT_EQ(e->algorithm, "AES-CBC-128");
    EXPECT_EQ(reg.lookup(7), nullptr);
    auto bad = reg.register_model("ROT13", **km);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unsupported algoritm 'ROT13'");
    // A default-constructed registry starts at 1, so its first entry does not take the id that
    // `reg` gave out first.
    EXPECT_EQ(KeyRegistry().register_model("AES-CBC-256", **km).value(), 1);
}

TEST(RandomSource, ShortReadFails)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    // Closing the write end makes the reader meet end of file after 3 of the 16 bytes; left open,
    // the read could block forever.
    close(p[1]);
    auto r = read_random(p[0], 16, "unable to generate session symmetric key");
    close(p[0]);
    ASSERT_FALSE(r);
    // The error text is the one passed in by the caller.
    EXPECT_EQ(r.error().message(), "unable to generate session symmetric key");

    int fd = open("/dev/urandom", O_RDONLY);
    auto ok = read_random(fd, 32, "x");
    close(fd);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 32u);
}

} // namespace
} // namespace upload
