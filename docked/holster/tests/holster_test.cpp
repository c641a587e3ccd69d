// The holster service against a temporary directory and a fake pairing-state service: the
// configuration line, the pairing state and its cache, the status file and its confirmation.
#include "docked/holster/holster.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using bwc::bwcprotocol::HolsterInfo;
using bwc::bwcprotocol::User;
using bwc::dbusclient::Info;
using bwc::dbusclient::State;

struct FakeCorvell : bwc::dbusclient::PairingState {
    State state;
    int gets = 0;
    std::vector<State> sets;
    bool fail_get = false, fail_set = false;
    bwc::Result<State> GetState() override
    {
        ++gets;
        if (fail_get) return bwc::fail("no reply");
        return state;
    }
    bwc::Status SetState(const State& s) override
    {
        // Recorded before the failure check, so refused attempts count as well and a retry can be
        // seen.
        sets.push_back(s);
        if (fail_set) return bwc::fail("refused");
        state = s;
        return {};
    }
};

// Gives each test its own directory and one fake that outlives the individual Service objects, so
// a second Service can play a restarted program.
class Holster : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/docked-holster-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        corvell_ = std::make_shared<FakeCorvell>();
        service_ = make();
    }
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
    // Returns a Service with empty caches over the same files and the same fake; tests call it
    // again to get past what service_ has cached.
    std::unique_ptr<bwc::holster::Service> make()
    {
        return std::make_unique<bwc::holster::Service>(bwc::holster::conf_store(int(getegid()), conf()),
                                                       bwc::holster::status_store(dir_ + "/vorlick_status.conf"),
                                                       corvell_);
    }
    std::string conf() const { return dir_ + "/holster.conf"; }
    std::string slurp(const std::string& p) const
    {
        std::ifstream f(p);
        // The marker keeps a deleted file apart from an empty one, which would read as "".
        if (!f) return "(missing)";
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void put(const std::string& name, const std::string& text) const
    {
        ASSERT_TRUE(g_file_set_contents((dir_ + "/" + name).c_str(), text.c_str(), -1, nullptr));
    }

    std::string dir_;
    std::shared_ptr<FakeCorvell> corvell_;
    std::unique_ptr<bwc::holster::Service> service_;
};

TEST(PairingJson, EncodeAndDecode)
{
    // The input lists b before a, yet the text starts with a because State is a sorted map; the
    // quote inside x"z is escaped.
    EXPECT_EQ(bwc::dbusclient::encode({{"b", {"02", "y"}}, {"a", {"01", "x\"z"}}}),
              "{\"a\":{\"MAC\":\"01\",\"Content\":\"x\\\"z\"},\"b\":{\"MAC\":\"02\",\"Content\":\"y\"}}");
    EXPECT_EQ(bwc::dbusclient::encode({}), "{}");
    // The lower-case "mac" still fills MAC, and an entry without members is kept with both fields
    // empty.
    auto s = bwc::dbusclient::decode("{\"H1\":{\"mac\":\"AA\",\"Content\":\"c\"},\"H2\":{}}");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, (State{{"H1", {"AA", "c"}}, {"H2", {}}}));
    // The empty text and the lone brace fail in the parser, [1] is not an object, {"H":1} has an
    // entry that is not one, and the last kind has a number for MAC.
    for (const char* bad : {"", "[1]", "{\"H\":1}", "{\"H\":{\"MAC\":5}}", "{"})
        EXPECT_FALSE(bwc::dbusclient::decode(bad)) << bad;
}

TEST_F(Holster, AssignmentStoresTheIdAndThePairingEntryOnce)
{
    User u{.Id = "u", .HolsterID = "H1", .HolsterInfo = HolsterInfo{"AA:BB", "pairing"}};
    service_->SetUserHolster(u);
    EXPECT_EQ(slurp(conf()), "HOLSTER_ID=H1\n");
    struct stat st{};
    ASSERT_EQ(stat(conf().c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions that conf_store
    // asks for.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(corvell_->sets.size(), 1u);
    EXPECT_EQ(corvell_->sets[0], (State{{"H1", {"AA:BB", "pairing"}}}));

    service_->SetUserHolster(u);  // same data: no call
    EXPECT_EQ(corvell_->sets.size(), 1u);

    // The same address and content for another holster id is a change.
    User other = u;
    other.HolsterID = "H2";
    service_->SetUserHolster(other);
    ASSERT_EQ(corvell_->sets.size(), 2u);
    EXPECT_EQ(corvell_->sets[1], (State{{"H2", {"AA:BB", "pairing"}}}));

    // WithHolster completes a user from the stored id and the cached entry.
    auto w = service_->WithHolster(User{.Id = "u"});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->HolsterID, "H2");
    ASSERT_TRUE(w->HolsterInfo);
    EXPECT_EQ(w->HolsterInfo->MAC, "AA:BB");
    // The successful SetState already filled the cache for H2, so WithHolster needed no GetState.
    EXPECT_EQ(corvell_->gets, 0);
    EXPECT_FALSE(service_->WithHolster(std::nullopt));

    // Without pairing info the state is cleared; a null user deletes the file too.
    service_->SetUserHolster(User{.Id = "u", .HolsterID = "H3"});
    EXPECT_EQ(slurp(conf()), "HOLSTER_ID=H3\n");
    EXPECT_EQ(corvell_->sets.back(), State{});
    service_->SetUserHolster(std::nullopt);
    EXPECT_EQ(slurp(conf()), "(missing)");
    // The four calls are H1, H2, the clearing for H3 and the clearing for the empty id.
    EXPECT_EQ(corvell_->sets.size(), 4u);  // H3 and none both clear; the second is another id
    // The file is gone, so the id reads as empty and matches the empty entry cached by the last
    // call.
    w = service_->WithHolster(User{.Id = "u"});
    EXPECT_EQ(w->HolsterID, "");
    EXPECT_FALSE(w->HolsterInfo);
}

TEST_F(Holster, FailuresAndRefusals)
{
    User u{.Id = "u", .HolsterID = "H1", .HolsterInfo = HolsterInfo{"AA", "c"}};
    corvell_->fail_set = true;
    // The refused call is recorded and leaves the pairing cache empty, so the same user is sent
    // once more below and the count reaches 2.
    service_->SetUserHolster(u);
    corvell_->fail_set = false;
    service_->SetUserHolster(u);  // nothing cached after a failure: tried again
    EXPECT_EQ(corvell_->sets.size(), 2u);

    // An id with control characters is refused and changes nothing.
    ::testing::internal::CaptureStdout();
    // Written as it stands, this id would put a second line, EVIL=1, into the configuration file.
    service_->SetUserHolster(User{.Id = "u", .HolsterID = "H\nEVIL=1"});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("<3>holster:failed to write holster.conf: "), std::string::npos) << out;
    EXPECT_EQ(slurp(conf()), "HOLSTER_ID=H1\n");
    // SetUserHolster returned before the pairing step, so the count is the same as before the
    // refused id.
    EXPECT_EQ(corvell_->sets.size(), 2u);

    // A fresh service reads the id from the file and the entry from the service; a failed read
    // caches nothing.
    auto fresh = make();
    corvell_->fail_get = true;
    auto w = fresh->WithHolster(User{.Id = "u"});
    // The id comes from the file and survives the failed GetState; only the pairing part is
    // lacking.
    EXPECT_EQ(w->HolsterID, "H1");
    EXPECT_FALSE(w->HolsterInfo);
    corvell_->fail_get = false;
    w = fresh->WithHolster(User{.Id = "u"});
    ASSERT_TRUE(w->HolsterInfo);
    EXPECT_EQ(w->HolsterInfo->Content, "c");
    (void)fresh->WithHolster(User{.Id = "u"});
    // One failed call and one that succeeded; the third WithHolster was served from the cache.
    EXPECT_EQ(corvell_->gets, 2);
}

TEST_F(Holster, ConfigurationLineReading)
{
    // The value starts after the first '=' whatever name precedes it, loses its outer spaces and
    // may contain another '='. Text without '=' gives an empty id.
    struct Case {
        const char* text;
        const char* id;
    } cases[] = {
        {"HOLSTER_ID=abc\n", "abc"},     {"HOLSTER_ID= a=b \n", "a=b"}, {"X=y", "y"},
        {"no equals sign\n", ""},        {"", ""},
    };
    for (const auto& c : cases) {
        put("holster.conf", c.text);
        // A new Service for each case, since a cached id would hide the next file.
        auto w = make()->WithHolster(User{});
        EXPECT_EQ(w->HolsterID, c.id) << c.text;
    }
}

TEST_F(Holster, StatusFileParsingAndConfirmation)
{
    // "[bad]x]" has an inner bracket and no '=', so it is skipped and Name still belongs to
    // Vodadiz; "=x" is skipped for its empty key.
    EXPECT_EQ(bwc::holster::parse_status("[Vodadiz]\nBattery = 80\nno equals\n=x\n[bad]x]\nName=YA 1\n"),
              (bwc::holster::StatusMap{{"Vodadiz/Battery", "80"}, {"Vodadiz/Name", "YA 1"}}));
    // "[]" is too short to be a section, so B stays under the empty one like A, and the last line
    // counts without a newline.
    EXPECT_EQ(bwc::holster::parse_status("A=1\n[]\nB=2"), (bwc::holster::StatusMap{{"/A", "1"}, {"/B", "2"}}));

    EXPECT_FALSE(service_->HasStatus());
    auto none = service_->GetStatus();
    // A missing file is an empty map and not nullopt, which is kept for failed reads.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    put("vorlick_status.conf", "[Vodadiz]\nExitStatus=0\n");
    // service_ has already cached the empty map, so only a new Service sees the file just written.
    auto s = make();
    EXPECT_TRUE(s->HasStatus());
    EXPECT_EQ(s->GetStatus()->at("Vodadiz/ExitStatus"), "0");
    put("vorlick_status.conf", "[Vodadiz]\nExitStatus=1\nBattery=5\n");  // cached: not seen
    EXPECT_EQ(s->GetStatus()->size(), 1u);
    s->ConfirmStatusReceived();
    // Confirmation hides the status from HasStatus but does not discard the cached map.
    EXPECT_FALSE(s->HasStatus());

    // An unreadable status file gives none and is not cached.
    ASSERT_EQ(unlink((dir_ + "/vorlick_status.conf").c_str()), 0);
    // A directory in place of the file makes the read fail with an error other than a missing
    // file, so emptyStore passes it on.
    ASSERT_EQ(mkdir((dir_ + "/vorlick_status.conf").c_str(), 0700), 0);
    auto broken = make();
    EXPECT_FALSE(broken->GetStatus());
    EXPECT_FALSE(broken->HasStatus());
}

} // namespace
