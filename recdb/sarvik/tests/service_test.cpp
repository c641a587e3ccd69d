/*
 * Runs a real Service on a private D-Bus daemon over temporary database files, and compares its
 * replies and the stored rows with expected text. SetUp seeds recordings 1 to 3 and a categories
 * document, then waits until the service owns its bus name. Each test sends requests through
 * call(), which turns the default main context until the answer arrives, so client and service
 * take turns on one thread. FakeAccess stands in for the access policy and can refuse chosen
 * actions. Most checks compare print()'s text: the reply tuple on success, "error name: message"
 * on failure.
 */
#include "recdb/sarvik/service.h"

#include "base/dbus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using namespace sarvik;
namespace fs = std::filesystem;

// Allows every action that is not listed in refuse, and records each action id in the order asked.
// A test can so force a refusal and also see which id the service used. The sender plays no part
// in the answer.
struct FakeAccess : AccessCheck {
    std::map<std::string, int> refuse;  // action id -> error code
    std::vector<std::string> asked;
    bwc::Status check(const char* sender, const std::string& action) override
    {
        asked.push_back(action);
        auto it = refuse.find(action);
        if (it == refuse.end()) return {};
        // The code decides what the client sees: kUnauthorized turns into a fixed "Unauthorized
        // Access" text, while code 1 arrives as an Internal error that carries this message.
        return bwc::fail("policy says no", "zerrit", it->second);
    }
};

// value is empty when the call failed, and then the two strings are filled. error_name stays empty
// if the failure did not come from the remote side, a timeout for example.
struct Reply {
    bwc::Variant value;  // the reply tuple
    std::string error_name, message;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique suffix into its argument, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/sarvik-service-XXXXXX";
        root_ = mkdtemp(tmpl);
        // Both database paths lie below root_, so removing that directory in TearDown clears the
        // live file and the card copy together.
        db_ = std::make_unique<Database>(DbPaths{root_ + "/bwc.db", root_ + "/card/bwc.db"}, clock_, clock_);
        ASSERT_TRUE(db_->open());
        // The rows differ on purpose: 1 has a start time and a position, 2 has NULL in their
        // place, and 3 has a start time that is plain text. Tests use row 2 to see how NULL is
        // reported, so changed values here change expected replies.
        ASSERT_TRUE(recdb::execute(db_->handle(),
                                   "INSERT INTO recording_groups_v2 (id, uuid, recording_id_bwc, starttime, "
                                   "gps_start_latitude, gps_start_longitude) VALUES "
                                   "(1, 'u1', 'rec1', '2024-01-01T10:00:00Z', 59.5, 18.25), "
                                   "(2, 'u2', 'rec2', NULL, NULL, NULL), (3, 'u3', 'rec3', 't3', NULL, NULL)"));
        // The private bus has to run before connect() is called, because connect() asks it for its
        // address.
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        server_conn_ = connect();
        client_ = connect();
        // The middle entry has a number as its id. The Categories test expects it to be left out
        // while both neighbours are still returned.
        JsonPtr doc(json_loads(R"({"categories": [{"category_id": "c1", "category_name": "Traffic"},
                                                   {"category_id": 7, "category_name": "bad id"},
                                                   {"category_id": "c2", "category_name": "Arrest"}]})",
                               0, nullptr));
        categories_.set_document(std::move(doc));
        service_ = std::make_unique<Service>(*db_, categories_, access_);
        service_->init(server_conn_.get());
        // Calls address the service by its name, so no test may start until the bus shows an owner
        // for it.
        ASSERT_TRUE(bwc::dbus::wait_for_name(client_.get(), kBusName, 5000));
    }
    void TearDown() override
    {
        // The service goes first because it was built on the server connection and the database.
        // The bus stops only after both connections are released, and the files are removed after
        // the database is closed.
        service_.reset();
        client_.reset();
        server_conn_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        db_.reset();
        fs::remove_all(root_);
    }
    bwc::GObjectPtr<GDBusConnection> connect()
    {
        // Opens a new connection each time, unlike g_bus_get_sync, which shares one. Server and
        // client so have different unique names and their messages really cross the bus. Errors
        // are not reported: a failed connection is a null pointer.
        return bwc::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }
    // Calls a method and runs this thread's main context (where the service lives) until the
    // answer is there.
    Reply call(const char* method, const char* params_text = nullptr)
    {
        // g_variant_new_parsed ends the program on text it cannot parse and reads '%' as a format
        // directive, so params_text must be valid and free of '%'. The comma in "({'id': <1>},)"
        // makes it a tuple of one. The new value is floating, and the call below takes it over.
        GVariant* params = params_text ? g_variant_new_parsed(params_text) : nullptr;
        GAsyncResult* res = nullptr;
        // The callback takes its own reference, since the result need not outlive the callback. It
        // writes to a local variable of this function, which stays valid because the loop below
        // does not leave before res is set.
        g_dbus_connection_call(
            client_.get(), kBusName, kObjectPath, kInterface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr,
            [](GObject*, GAsyncResult* r, gpointer out) { *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(r)); },
            &res);
        while (!res) g_main_context_iteration(nullptr, TRUE);
        bwc::GErrorSlot err;
        GVariant* v = g_dbus_connection_call_finish(client_.get(), res, err.out());
        g_object_unref(res);
        Reply out;
        if (v) {
            out.value = bwc::Variant(v);
        } else {
            GError* e = err.release();
            // The remote name is part of the message text, as "GDBus.Error:NAME: text", so it has
            // to be read before the next line strips it.
            bwc::GCharPtr name(g_dbus_error_get_remote_error(e));
            g_dbus_error_strip_remote_error(e);
            out.error_name = name ? name.get() : "";
            out.message = e->message;
            g_error_free(e);
        }
        return out;
    }
    static std::string print(const Reply& r) { return r.value ? r.value.print() : r.error_name + ": " + r.message; }
    std::string sql(const std::string& q)
    {
        auto v = recdb::query_text(db_->handle(), q);
        return v && *v ? **v : "<none>";
    }

    std::string root_;
    bwc::ManualClock clock_;
    std::unique_ptr<Database> db_;
    GTestDBus* bus_ = nullptr;
    bwc::GObjectPtr<GDBusConnection> server_conn_, client_;
    Categories categories_;
    FakeAccess access_;
    std::unique_ptr<Service> service_;
};

constexpr const char* kErr = "com.norv.bwc.Status.Error.";

TEST_F(ServiceTest, EveryMethodChecksAccessFirst)
{
    struct Case {
        const char* method;
        // The parameters are well formed and name recording 1, so a refusal can only come from the
        // access check and not from the arguments.
        const char* params;
    } cases[] = {{"GetRecordings", nullptr},
                 {"RetrieveRecordings", nullptr},
                 {"UpdateRecording", "({'id': <1>},)"},
                 {"CreateBookmark", "({'id': <1>, 'start_time': <'t'>},)"},
                 {"UpdateBookmark", "({'id': <1>},)"},
                 {"RetrieveBookmarks", "({'id': <1>},)"},
                 {"RetrieveBookmark", "({'id': <1>},)"},
                 {"GetCategories", nullptr}};
    for (const auto& c : cases) {
        std::string action = std::string("com.norv.bwc.sarvik.") + c.method;
        // Action ids are in lower case although method names are not: GetRecordings is checked as
        // com.norv.bwc.sarvik.getrecordings.
        for (char& ch : action) ch = static_cast<char>(g_ascii_tolower(ch));
        access_.refuse = {{action, AccessCheck::kUnauthorized}};
        auto r = call(c.method, c.params);
        EXPECT_EQ(print(r), std::string(kErr) + "Unauthorized: Unauthorized Access") << c.method;
        // The same call again with another code. The policy's own message now reaches the client,
        // where the first refusal hid it behind the fixed text.
        access_.refuse = {{action, 1}};
        r = call(c.method, c.params);
        EXPECT_EQ(print(r), std::string(kErr) + "Internal: policy says no") << c.method;
        EXPECT_EQ(access_.asked.back(), action);
    }
    // Nothing was written by a refused call.
    EXPECT_EQ(sql("SELECT count(*) FROM bookmark"), "0");
}

TEST_F(ServiceTest, IdMustBeAnInt32)
{
    // A string, no id at all, and a 64-bit integer. In this text form a bare <5> is an int32, so
    // the last case has to spell out int64. A wrong type gets the same reply as a missing field.
    for (const char* p : {"({'id': <'5'>},)", "(@a{sv} {},)", "({'id': <int64 5>},)"}) {
        for (const char* m : {"UpdateRecording", "CreateBookmark", "UpdateBookmark", "RetrieveBookmarks",
                              "RetrieveBookmark"}) {
            EXPECT_EQ(print(call(m, p)), std::string(kErr) + "MissingArgument: The 'id' field is missing") << m << p;
        }
    }
}

TEST_F(ServiceTest, RecordingsAsDictionaries)
{
    auto r = call("RetrieveRecordings");
    ASSERT_TRUE(r.value) << print(r);
    // The reply is a tuple whose first child is the list of dictionaries, hence the extra step
    // before counting.
    bwc::Variant list = r.value.child(0);
    ASSERT_EQ(g_variant_n_children(list.get()), 3u);
    bwc::Variant first = list.child(0), second = list.child(1);
    // The lookup names the expected type and returns null if the stored type differs, so these two
    // lines check the types as well as the keys.
    EXPECT_TRUE(bwc::Variant(g_variant_lookup_value(first.get(), "id", G_VARIANT_TYPE_INT32)));
    EXPECT_TRUE(bwc::Variant(g_variant_lookup_value(first.get(), "gps_start_latitude", G_VARIANT_TYPE_DOUBLE)));
    const char* s = nullptr;
    // Row 2 has NULL here and comes back as text, while row 1 gave a double under the same key. A
    // client must look at the type before it reads the value.
    ASSERT_TRUE(g_variant_lookup(second.get(), "gps_start_latitude", "&s", &s));
    EXPECT_STREQ(s, "");
    EXPECT_EQ(g_variant_n_children(first.get()), 13u);

    ASSERT_TRUE(recdb::execute(db_->handle(), "DELETE FROM recording_groups_v2"));
    // No rows does not mean an empty list: the reply holds one empty dictionary. An empty list
    // would print as "@aa{sv} []". The three list methods called here agree on this.
    EXPECT_EQ(print(call("RetrieveRecordings")), "([@a{sv} {}],)");
    EXPECT_EQ(print(call("GetRecordings")), "([@a{sv} {}],)");
    EXPECT_EQ(print(call("RetrieveBookmarks", "({'id': <1>},)")), "([@a{sv} {}],)");
}

TEST_F(ServiceTest, BookmarkValidationAndErrors)
{
    // The limits are inclusive: 30000 characters pass and 30001 fail. For tags the first refused
    // length, 1001, is used.
    const std::string d30000(30000, 'd'), d30001(30001, 'd'), t1001(1001, 't');
    struct Case {
        const char* name;
        std::string params;
        std::string want;
    } cases[] = {
        {"no start time", "({'id': <1>},)", std::string(kErr) + "InvalidArgument: Bookmark is missing a timestamp"},
        {"description at the limit", "({'id': <1>, 'start_time': <'t'>, 'description': <'" + d30000 + "'>},)",
         "({'created_bookmark_id': <1>},)"},
        {"description over the limit", "({'id': <1>, 'start_time': <'t'>, 'description': <'" + d30001 + "'>},)",
         std::string(kErr) +
             "InvalidArgument: Description is too long, it exceeds the allowed limit of 30000 characters"},
        {"tags over the limit", "({'id': <1>, 'start_time': <'t'>, 'tags': <'" + t1001 + "'>},)",
         std::string(kErr) + "InvalidArgument: Tags are too long, they exceed the allowed limit of 1000 characters"},
        {"no such recording", "({'id': <99>, 'start_time': <'t'>},)",
         std::string(kErr) + "Internal: SQL error: FOREIGN KEY constraint failed"},
        {"unknown category", "({'id': <1>, 'start_time': <'t'>, 'category_id': <'zz'>},)",
         std::string(kErr) + "Internal: No category name was found for category_id 'zz'"},
        {"quotes stored as text", "({'id': <1>, 'start_time': <'t'>, 'description': <\"x'); DROP TABLE bookmark;--\">, "
                                  "'tags': <42>, 'category_id': <'c2'>},)",
         "({'created_bookmark_id': <2>},)"},
    };
    // The cases run in order on one database. The description at the limit becomes bookmark 1, the
    // refused ones leave no row, and the last accepted one therefore gets id 2.
    for (const auto& c : cases) EXPECT_EQ(print(call("CreateBookmark", c.params.c_str())), c.want) << c.name;
    // Tags were sent as the integer 42, which counts as not given, so the column is NULL. Without
    // ifnull that NULL would turn the whole joined text into NULL.
    EXPECT_EQ(sql("SELECT description || '|' || category_name || '|' || ifnull(tags, '-') FROM bookmark WHERE id = 2"),
              "x'); DROP TABLE bookmark;--|Arrest|-");
    // Only the two accepted creates count as writes. The insert that failed on the foreign key for
    // recording 99 does not.
    EXPECT_EQ(db_->write_count(), 2u);
    EXPECT_FALSE(db_->grace_pending());

    // The stored category name follows the id in the same update: 'Arrest', set by the create
    // above, is gone afterwards.
    EXPECT_EQ(print(call("UpdateBookmark", "({'id': <2>, 'category_id': <''>, 'end_time': <'e'>},)")),
              "({'updated_bookmark_id': <2>},)");
    EXPECT_EQ(sql("SELECT category_id || '|' || category_name || '|' || end_time FROM bookmark WHERE id = 2"), "||e");
    EXPECT_EQ(print(call("UpdateBookmark", "({'id': <99>, 'tags': <'x'>},)")),
              std::string(kErr) + "Internal: No bookmark was updated for ID '99'");
    // 'other' is not a known field and no known one is given, which ends in an SQL error. Only the
    // start of the message is compared, because the rest is SQLite's own wording.
    auto none = call("UpdateBookmark", "({'id': <2>, 'other': <'x'>},)");
    EXPECT_EQ(none.error_name, std::string(kErr) + "Internal");
    EXPECT_EQ(none.message.rfind("SQL error: ", 0), 0u);

    // A bookmark that does not exist is a success with an empty dictionary, whereas id 0 is
    // refused with a Database error.
    EXPECT_EQ(print(call("RetrieveBookmark", "({'id': <55>},)")), "(@a{sv} {},)");
    EXPECT_EQ(call("RetrieveBookmark", "({'id': <0>},)").error_name, std::string(kErr) + "Database");
    auto one = call("RetrieveBookmark", "({'id': <2>},)");
    ASSERT_TRUE(one.value);
    EXPECT_EQ(g_variant_n_children(one.value.child(0).get()), 8u);
}

TEST_F(ServiceTest, UpdateRecordingKeepsOneBookmark)
{
    // None yet: one is created with the recording's start time.
    EXPECT_EQ(print(call("UpdateRecording", "({'id': <1>, 'description': <'first'>},)")), "()");
    // SQLite allows plain columns beside count(*) and takes them from one row of the group. That
    // is exact here because a single row is expected.
    EXPECT_EQ(sql("SELECT count(*) || '|' || description || '|' || starttime FROM bookmark WHERE record_id = 1"),
              "1|first|2024-01-01T10:00:00Z");
    // One: it is updated.
    EXPECT_EQ(print(call("UpdateRecording", "({'id': <1>, 'category_id': <'c1'>},)")), "()");
    // Only the category was sent, so the description from the first call has to survive the
    // update.
    EXPECT_EQ(sql("SELECT count(*) || '|' || description || '|' || category_name FROM bookmark WHERE record_id = 1"),
              "1|first|Traffic");
    // A NULL start time reads as the empty text.
    EXPECT_EQ(print(call("UpdateRecording", "({'id': <2>, 'tags': <'t'>},)")), "()");
    EXPECT_EQ(sql("SELECT '[' || starttime || ']' FROM bookmark WHERE record_id = 2"), "[]");

    const std::string wrap = std::string(kErr) + "Database: Failed to update category/description for recording with ID ";
    // The second bookmark is inserted by SQL, since UpdateRecording changes the existing one
    // instead of adding another. With two rows the service cannot tell which is meant and refuses.
    ASSERT_TRUE(recdb::execute(db_->handle(), "INSERT INTO bookmark (record_id, starttime) VALUES (1, 'x')"));
    EXPECT_EQ(print(call("UpdateRecording", "({'id': <1>, 'description': <'x'>},)")),
              wrap + "1: multiple bookmarks were found but is not supported");
    // Recording 77 has no row at all. That is an error, unlike recording 2 above, whose row exists
    // with a NULL start time.
    EXPECT_EQ(print(call("UpdateRecording", "({'id': <77>},)")), wrap + "77: no start time was found");
    const std::string longer(30001, 'x');
    // The same length limit as in CreateBookmark, but reported here as a Database error, and
    // without the "Failed to update" text in front. Recording 3 has no bookmark yet, so this
    // request would have created one.
    EXPECT_EQ(print(call("UpdateRecording", ("({'id': <3>, 'description': <'" + longer + "'>},)").c_str())),
              std::string(kErr) +
                  "Database: Description is too long, it exceeds the allowed limit of 30000 characters");
}

TEST_F(ServiceTest, GetRecordingsJoinsTheFirstBookmark)
{
    // Recording 1 gets two bookmarks. The list must still have three entries, one for each
    // recording, and show 'one' from the bookmark inserted first.
    ASSERT_TRUE(recdb::execute(db_->handle(),
                               "INSERT INTO bookmark (record_id, description, category_id, category_name, tags, "
                               "starttime) VALUES (1, 'one', 'c1', 'Traffic', 'tg', 's'), (1, 'two', 'c2', "
                               "'Arrest', 'tg2', 's')"));
    auto r = call("GetRecordings");
    ASSERT_TRUE(r.value) << print(r);
    bwc::Variant list = r.value.child(0);
    ASSERT_EQ(g_variant_n_children(list.get()), 3u);
    bwc::Variant first = list.child(0), second = list.child(1);
    // "&s" lends pointers into the dictionaries without copying, so first and second have to live
    // until the comparisons are done.
    const char *d = nullptr, *tag = nullptr, *st = nullptr;
    ASSERT_TRUE(g_variant_lookup(first.get(), "description", "&s", &d));
    ASSERT_TRUE(g_variant_lookup(first.get(), "tag", "&s", &tag));
    ASSERT_TRUE(g_variant_lookup(first.get(), "starttime", "&s", &st));
    EXPECT_STREQ(d, "one");
    EXPECT_STREQ(tag, "");
    EXPECT_STREQ(st, "2024-01-01T10:00:00Z");
    // The reply's key is 'tag', while the column is called tags. A lookup under the column's name
    // finds nothing.
    EXPECT_FALSE(g_variant_lookup(first.get(), "tags", "&s", &d));
    // Recording 2 has no bookmark, yet its bookmark keys are present with empty text. The
    // dictionary still has 17 entries, against 13 from RetrieveRecordings.
    ASSERT_TRUE(g_variant_lookup(second.get(), "category_name", "&s", &d));
    EXPECT_STREQ(d, "");
    EXPECT_EQ(g_variant_n_children(second.get()), 17u);
}

TEST_F(ServiceTest, Categories)
{
    EXPECT_EQ(print(call("GetCategories")),
              "([{'category_id': <'c1'>, 'category_name': <'Traffic'>}, "
              "{'category_id': <'c2'>, 'category_name': <'Arrest'>}],)");
    // The service was built on this same Categories object, so a new document takes effect at the
    // next call. One entry lacks a name and the other is no object. Both are skipped, which leaves
    // the single empty dictionary.
    categories_.set_document(JsonPtr(json_loads(R"({"categories": [{"category_id": "a"}, 5]})", 0, nullptr)));
    EXPECT_EQ(print(call("GetCategories")), "([@a{sv} {}],)");
    // Bad entries are skipped, but a bad outer shape is an error: first 'categories' of the wrong
    // type, then the key missing, then no document at all.
    categories_.set_document(JsonPtr(json_loads(R"({"categories": {}})", 0, nullptr)));
    EXPECT_EQ(print(call("GetCategories")), std::string(kErr) + "Internal: The 'categories' object is not an array");
    categories_.set_document(JsonPtr(json_loads(R"({"other": []})", 0, nullptr)));
    EXPECT_EQ(print(call("GetCategories")), std::string(kErr) + "Internal: Could not find the 'categories' object");
    categories_.clear();
    EXPECT_EQ(print(call("GetCategories")), std::string(kErr) + "Internal: No categories loaded from file");
}

} // namespace
