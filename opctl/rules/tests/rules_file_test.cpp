// Loading rules files: every fixture with the settings it is loaded under, the error or log lines
// it gives, and what its rules then do when run.
#include "rules_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rules_test;

namespace {

// Checks the loader through its visible effects: the error text, the log lines and the handler
// calls that the loaded rules cause. Each row of kCases names a fixture and its settings;
// LoadsAndRuns loads it, compares error and logs, then attaches a Recorder and plays the row's
// probes in order against the same set. A separate test writes its own XML into a temporary
// directory and uses Listener to see whether loading opened a network connection. Expected strings
// use the notation of probe in the harness, with all ids in hex.
struct Probe {
    const char* run;
    const char* gives;
};

// A row with an error needs no probes, since the test stops once loading has failed. The logs must
// list every line in the order it is printed.
struct FileCase {
    const char* name;
    const char* fixture;
    const char* settings;  // key-file lines of group "kestrove"; null: loaded without a parser
    const char* error;     // null: loads; "{path}" stands for the fixture's path
    std::vector<const char*> logs;
    std::vector<Probe> probes;
};

std::string with_path(std::string text, const std::string& path)
{
    // Replaces every occurrence, searching again from the start after each one; 6 is the length of
    // "{path}".
    for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}"))
        text.replace(at, 6, path);
    return text;
}

// In a probe, "in 1001 1001" is an input id and a status. In the answer, "=1" is DONE and "=0" is
// FAILED, which is also what an input without a rule gives. Then come the calls in order:
// "A5001/5000" is an action with its method, and "F3100/3100@101/103" is a feedback with its
// pattern, caused by signal 101 of type 103. An empty answer to a "sig" probe means that no
// feedback handler was called.
const std::vector<FileCase> kCases = {
    {"lists run in reverse file order", "basic.xml", nullptr, nullptr, {},
     {{"in 1001 1001", "=1 A5001/5000 A3200/3200 F3100/3100@101/103 F3000/3000@201/204 F200a/2045@201/204"},
      {"in 1002 1002", "=1 A4001/4000"},
      {"sig 201 204", "F3000/3000@201/204 F200a/2045@201/204"}}},
    {"built-in rules", "builtins.xml", nullptr, nullptr,
     {"[WARNING]No tag input_rule found in the config file: {path}"},
     {{"in 1100 1004", "=1 A4004/4000"},
      {"in 1100 1005", "=1 A4004/4000"},
      {"in 1200 1004", "=1 A4004/4000"},
      {"in 1200 1005", "=1 A4004/4000"},
      {"in 100 1004", "=1 A3200/3200 F3100/3100@101/103"},
      {"in 1ff 1005", "=1 A3200/3201"},
      {"in 1100 1001", "=0"},
      {"in 1400 1004", "=0"}}},
    {"a later rule replaces an earlier one, also a built-in", "override.xml", nullptr, nullptr,
     {"[WARNING]No tag signal_rule found in the config file: {path}"},
     {{"in 1001 1001", "=1 A5003/5000"},
      {"in 102 1004", "=1 A5005/5000"},
      {"in 100 1005", "=1 A3200/3201"}}},
    {"front LED follows the setting while recording", "basic.xml", "front_led_mode=FLASH", nullptr, {},
     {{"sig 201 204", "F2009/2002@201/204 F3000/3000@201/204 F200a/2045@201/204"}}},
    {"front LED default is on", "basic.xml", "", nullptr, {},
     {{"sig 201 204", "F2009/2001@201/204 F3000/3000@201/204 F200a/2045@201/204"},
      {"in 1001 1001", "=1 A5001/5000 A3200/3200 F3100/3100@101/103 F2009/2001@201/204 "
                       "F3000/3000@201/204 F200a/2045@201/204"}}},
    {"an invalid front LED setting falls back to on", "basic.xml", "front_led_mode=blink", nullptr, {},
     {{"sig 201 204", "F2009/2001@201/204 F3000/3000@201/204 F200a/2045@201/204"}}},
    {"no recording signal rule: no front LED rule made", "double.xml", "front_led_mode=off", nullptr, {},
     {{"sig 201 204", ""}, {"sig 201 203", "F200a/2045@201/203"}}},
    {"double mode moves single presses that start recording", "double.xml",
     "recording_activation_mode=Double", nullptr, {},
     {{"in 1001 1001", "=0"},
      {"in 1001 1003", "=1 A5001/5000 A3200/3200"},
      {"in 1002 1001", "=1 A5003/5000"},
      {"in 1004 1001", "=1 A3200/3201"},
      {"in 1001 3200", "=1 A3200/3201"},
      {"in 100 1004", "=1 A3200/3200"}}},
    {"single mode leaves presses alone", "double.xml", "recording_activation_mode=single", nullptr, {},
     {{"in 1001 1001", "=1 A5001/5000 A3200/3200"}, {"in 1001 1003", "=1 A5002/5000"}}},
    {"a moved rule keeps its signals", "basic.xml", "recording_activation_mode=double",
     nullptr, {},
     {{"in 1001 1001", "=0"},
      {"in 1001 1003", "=1 A5001/5000 A3200/3200 F3100/3100@101/103 F2009/2001@201/204 "
                       "F3000/3000@201/204 F200a/2045@201/204"},
      {"in 1002 1002", "=1 A4001/4000"}}},
    {"prefixes, 0x, blanks and trailing text are read as %x reads them", "spelling.xml", nullptr, nullptr,
     {}, {{"in 1001 1001", "=1 A5001/5000"}, {"sig 201 204", "F200a/2045@201/204"}}},

    {"malformed XML", "not_well_formed.xml", nullptr, "failed to load config file: {path}", {}, {}},
    {"empty file", "empty.xml", nullptr, "failed to load config file: {path}", {}, {}},
    {"missing file", "absent.xml", "", "failed to load config file: {path}", {}, {}},
    {"no root element", "wrong_root.xml", nullptr, "no tag kestrove_rules in the config file: {path}", {}, {}},
    {"faulty rule attributes drop the rule; nothing packs onto another key", "bad_rules.xml", nullptr, nullptr,
     {"[WARNING]No attribute status in node input_rule",
      "[WARNING]Attribute value(zz) of id in node input_rule is not valid",
      "[WARNING]Attribute value(11001) of id in node input_rule is not valid",
      "[WARNING]Attribute value(-1) of status in node input_rule is not valid",
      "[WARNING]Attribute value(fffffffffffffffffffff) of status in node input_rule is not valid",
      "[WARNING]No attribute type in node signal_rule",
      "[WARNING]Attribute value(10204) of type in node signal_rule is not valid"},
     {{"in 1001 1001", "=1 A5001/5000"},
      {"in 11001 1001", "=0"},
      {"sig 201 204", "F3100/3100@201/204"}}},
    {"faulty and unknown children are skipped", "bad_children.xml", nullptr, nullptr,
     {"[WARNING]No attribute method in node action",
      "[ERROR]Failed to parse node action in input(ID=1001 status=1001)",
      "[WARNING]Attribute value(15000) of method in node action is not valid",
      "[ERROR]Failed to parse node action in input(ID=1001 status=1001)",
      "[WARNING]Unknown node feedback in the config file",
      "[WARNING]Attribute value(x) of type in node signal_suc is not valid",
      "[ERROR]Failed to parse node signal_suc in input(ID=1001 status=1001)",
      "[WARNING]No attribute pattern in node feedback",
      "[ERROR]Failed to parse node feedback in signal(ID=201 type=204)",
      "[WARNING]Unknown node action in the config file"},
     {{"in 1001 1001", "=1 A5001/5000 F3100/3100@201/204"}}},
};

// GoogleTest finds this by argument-dependent look-up when it prints a parameter, so it has to
// stay in the namespace of FileCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.fixture << " (" << c.name << ")"; }

class RulesFile : public testing::TestWithParam<FileCase> {};

TEST_P(RulesFile, LoadsAndRuns)
{
    const FileCase& c = GetParam();
    const std::string path = fixture(c.fixture);
    std::unique_ptr<Settings> settings;
    // Null and an empty string are different cases. Null passes no parser, so "sig 201 204" on
    // basic.xml gives two feedbacks; an empty string passes a parser with nothing set, and the
    // default front indicator F2009/2001 comes first as a third.
    if (c.settings) settings = std::make_unique<Settings>(c.settings);

    Loaded loaded = load(path, settings ? settings->get() : nullptr);
    // A row without an error expects an empty string, which is what load leaves on success.
    EXPECT_EQ(loaded.error, c.error ? with_path(c.error, path) : "");
    std::vector<std::string> logs;
    for (const char* l : c.logs) logs.push_back(with_path(l, path));
    // Compares the whole list, so an unexpected extra line fails the case just as a missing one
    // does.
    EXPECT_EQ(loaded.logs, logs);
    // Rows that expect an error end here, as there is no set to run probes on.
    if (!loaded.set) return;

    // Its constructor installs the handlers, which must happen before the first probe because the
    // run functions refuse to work without them.
    Recorder rec(loaded.set.get());
    // The recorder is emptied by each probe, so an answer holds only that probe's calls. EXPECT
    // rather than ASSERT lets the remaining probes run after a mismatch.
    for (const Probe& p : c.probes) EXPECT_EQ(probe(loaded.set.get(), rec, p.run), p.gives) << p.run;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RulesFile, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FileCase>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so
                             // "built-in rules" becomes "built_in_rules". Names must still differ
                             // after this replacement, or GoogleTest rejects the duplicates.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += g_ascii_isalnum(*p) ? *p : '_';
                             return name;
                         });

// A loopback listener that tells whether anybody connected.
class Listener {
public:
    Listener()
    {
        // Non-blocking, so that accept in connected returns at once when nobody is waiting;
        // otherwise the test would hang in exactly the case it expects.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one. This avoids clashes with other
        // programs or parallel test runs.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        // From here the kernel completes connections by itself and queues them, so an attempt made
        // during loading can still be seen later, though no thread is accepting.
        EXPECT_EQ(listen(fd_, 4), 0);
        // Reads back the port the kernel chose, which the test needs for its URLs.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    bool connected() const
    {
        // Takes one waiting connection off the queue and closes it, so a second call would not
        // report the same connection again.
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) close(c);
        return c >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Rules files come from outside: the reader must neither pull in other files through external
// entities nor fetch a DTD or entity over the network.
TEST(RulesFileSafety, NoExternalEntitiesNoNetwork)
{
    settings_test::TempDir dir;
    // Must be listening before the documents are loaded, both to supply the port for the URLs and
    // to catch any connection.
    Listener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the loader could open it.
    std::ofstream(dir / "extra.xml") << "<action id=\"5002\" method=\"5000\"/>";
    // Covers four ways out of the document: an external DTD, a local file entity, a remote entity
    // and a parameter entity that is used at once inside the DTD. The two general entities are
    // referenced next to a normal action, so the rule itself is still valid.
    std::ofstream(dir / "content.xml")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE kestrove_rules SYSTEM \"" << url << "/rules.dtd\" [\n"
        << "  <!ENTITY extra SYSTEM \"" << (dir / "extra.xml") << "\">\n"
        << "  <!ENTITY remote SYSTEM \"" << url << "/remote.xml\">\n"
        << "  <!ENTITY % params SYSTEM \"" << url << "/params.dtd\">\n  %params;\n]>\n"
        << "<kestrove_rules><input_rule id=\"1001\" status=\"1001\">"
        << "<action id=\"5005\" method=\"5000\"/>&extra;&remote;</input_rule></kestrove_rules>\n";
    // Here the entity stands in the id attribute, a place where XML forbids external entities, so
    // the parser has to refuse the whole document.
    std::ofstream(dir / "attribute.xml")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE kestrove_rules [\n"
        << "  <!ENTITY id SYSTEM \"" << url << "/id.txt\">\n]>\n"
        << "<kestrove_rules><input_rule id=\"&id;\" status=\"1001\"/></kestrove_rules>\n";

    Loaded content = load(dir / "content.xml");
    // ASSERT is needed because the lines below use the set, which is null after a failed load.
    ASSERT_TRUE(content.set) << content.error;
    Recorder rec(content.set.get());
    // Only the action written in the document may run. Had the local entity been expanded into a
    // child, lists running in reverse order would put A5002/5000 before A5005/5000.
    EXPECT_EQ(probe(content.set.get(), rec, "in 1001 1001"), "=1 A5005/5000");

    // A reference to an external entity inside an attribute is not well-formed XML.
    Loaded attribute = load(dir / "attribute.xml");
    EXPECT_EQ(attribute.error, "failed to load config file: " + (dir / "attribute.xml"));

    // Checked after both loads, so a single look at the queue covers the two documents.
    EXPECT_FALSE(listener.connected());
}

} // namespace
