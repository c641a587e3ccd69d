// The operation-state files: what retrieving finds, the run-time file written whole, and the store
// that keeps the run-time file unless the copy succeeded.
#include "opstate.h"

#include "base/glib.h"
#include "tests/fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// A missing file gives an empty string, the same as an empty one, so tests that care about
// existence check it separately.
std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test gets its own temporary directory, and the module's two paths point into it, so the
// real state files are not touched.
class Opstate : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = bwc::GCharPtr(g_dir_make_tmp("kestrove-opstate-XXXXXX", nullptr)).get();
        // The `run` and `etc` directories are not created here. The tests that update or store
        // without `write` therefore also depend on the module making them.
        run_ = dir_ + "/run/operation-state.state";
        persist_ = dir_ + "/etc/operation-state.state";
        kestrove_opstate_set_paths(run_.c_str(), persist_.c_str());
        debug_set_mode(0);
    }
    void TearDown() override
    {
        kestrove_opstate_set_paths(nullptr, nullptr);
        kestrove_opstate_clear(&state_);
        bwc::GCharPtr cmd(g_strdup_printf("rm -rf '%s'", dir_.c_str()));
        (void)system(cmd.get());
    }
    // Creates the parent directory on demand. The stream is a temporary, so it is flushed and
    // closed at the end of the statement and the file is complete before the module reads it.
    void write(const std::string& path, const std::string& text)
    {
        bwc::GCharPtr d(g_path_get_dirname(path.c_str()));
        g_mkdir_with_parents(d.get(), 0755);
        std::ofstream(path) << text;
    }
    std::string dir_, run_, persist_;
    kestrove_opstate state_;
};

// The run-time file takes precedence: if it can be read, the result is a crash, with or without
// recorder ids. The stored file is consulted when the run-time file is absent or torn, and its
// crash group is ignored.
TEST_F(Opstate, RetrieveTellsCrashStoredUnreadableAndNone)
{
    const std::string full = "[operation]\nstealth_mode_on=true\nmute_enabled=true\nrecording_state=2\n"
                             "[crash]\nmain_recorder=rec-1\nscrubbing_recorder=rec-2\n";
    const std::string no_crash = "[operation]\nstealth_mode_on=false\nmute_enabled=true\nrecording_state=1\n";
    struct Case {
        const char* what;
        // An unset optional means that the file does not exist, which is a different case from a
        // file with unusable text.
        std::optional<std::string> run, persist;
        int result;
        gboolean stealth, mute;
        gint32 recording;
        const char *main, *scrubber, *error;
    } cases[] = {
        {"nothing", {}, {}, KESTROVE_OPSTATE_NONE, FALSE, FALSE, 0, nullptr, nullptr, nullptr},
        {"run-time file: a crash in this boot", full, no_crash, KESTROVE_OPSTATE_CRASH, TRUE, TRUE, 2, "rec-1", "rec-2", nullptr},
        {"run-time file without crash keys", no_crash, {}, KESTROVE_OPSTATE_CRASH, FALSE, TRUE, 1, nullptr, nullptr, nullptr},
        {"stored file: only the operation group", {}, full, KESTROVE_OPSTATE_STORED, TRUE, TRUE, 2, nullptr, nullptr, nullptr},
        {"torn run-time file falls back to the stored one", std::string("[operation]\nstealth_mo"), no_crash,
         KESTROVE_OPSTATE_STORED, FALSE, TRUE, 1, nullptr, nullptr, nullptr},
        {"stored file without recording_state", {}, std::string("[operation]\nstealth_mode_on=true\nmute_enabled=false\n"),
         KESTROVE_OPSTATE_UNREADABLE, FALSE, FALSE, 0, nullptr, nullptr, "failed to find key recording_state in group operation: "},
        {"stored file that is no key file", {}, std::string("garbage without groups\n"), KESTROVE_OPSTATE_UNREADABLE,
         FALSE, FALSE, 0, nullptr, nullptr, "failed to load file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are removed first so that no case sees those of the one before. A failure
        // because the file is absent does not matter.
        g_unlink(run_.c_str());
        g_unlink(persist_.c_str());
        if (c.run) write(run_, *c.run);
        if (c.persist) write(persist_, *c.persist);
        kestrove_opstate st;
        bwc::GErrorSlot err;
        EXPECT_EQ(kestrove_retrieve_last_opstate(&st, err.out()), c.result);
        // In the row without `recording_state` the file says stealth is on, yet FALSE is expected:
        // a failed read hands back no half-filled state.
        EXPECT_EQ(st.stealth_on, c.stealth);
        EXPECT_EQ(st.audio_muted, c.mute);
        EXPECT_EQ(st.recording_state, c.recording);
        // This comparison treats null as equal to null alone, so an absent id must stay a null
        // pointer and not become an empty string.
        EXPECT_STREQ(st.main_recorder_id, c.main);
        EXPECT_STREQ(st.scrubbing_recorder_id, c.scrubber);
        // Just the beginning is compared, since the rest of the message varies. The torn run-time
        // file expects no error, because the fallback succeeded.
        if (c.error) EXPECT_THAT(err.message(), ::testing::StartsWith(c.error));
        else EXPECT_FALSE(err);
        kestrove_opstate_clear(&st);
    }
}

TEST_F(Opstate, UpdateWritesEveryKeyAndTheKnownIdsWhole)
{
    state_.stealth_on = TRUE;
    state_.recording_state = 2;
    kestrove_opstate_set_id(&state_.main_recorder_id, "main-7");
    ASSERT_TRUE(kestrove_update_opstate(&state_));
    // The whole text is compared. The mute flag is written although it is false, while the
    // scrubbing recorder has no id and so gets no key.
    EXPECT_EQ(slurp(run_), "[operation]\nstealth_mode_on=true\nmute_enabled=false\nrecording_state=2\n\n"
                           "[crash]\nmain_recorder=main-7\n");
    // Written through a temporary file renamed over the old one: nothing else stays in the directory.
    bwc::GCharPtr d(g_path_get_dirname(run_.c_str()));
    // GLib leaves out the dot entries, so a count of one means the state file alone, with no
    // temporary file left over.
    GDir* dir = g_dir_open(d.get(), 0, nullptr);
    int n = 0;
    while (g_dir_read_name(dir)) ++n;
    g_dir_close(dir);
    EXPECT_EQ(n, 1);

    // Clearing drops the id, and the next update replaces the file instead of merging into it, so
    // the crash group disappears.
    kestrove_opstate_clear(&state_);
    ASSERT_TRUE(kestrove_update_opstate(&state_));
    EXPECT_EQ(slurp(run_).find("crash"), std::string::npos);
}

TEST_F(Opstate, StoreMovesTheRunTimeCopyOnlyWhenTheCopySucceeded)
{
    state_.audio_muted = TRUE;
    state_.recording_state = 2;
    ASSERT_TRUE(kestrove_update_opstate(&state_));
    const std::string content = slurp(run_);

    // The persistent directory cannot exist: its parent is a file.
    write(dir_ + "/blocked", "x");
    // A path below a regular file fails for root too, whereas a directory without write permission
    // would not stop root.
    kestrove_opstate_set_paths(run_.c_str(), (dir_ + "/blocked/operation-state.state").c_str());
    kestrove_store_opstate();
    EXPECT_EQ(slurp(run_), content) << "a failed store keeps the run-time file";

    kestrove_opstate_set_paths(run_.c_str(), persist_.c_str());
    kestrove_store_opstate();
    EXPECT_EQ(slurp(persist_), content);
    // The run-time file has to go after a good copy: retrieving looks there first and would report
    // a crash at the next start.
    EXPECT_FALSE(g_file_test(run_.c_str(), G_FILE_TEST_EXISTS));

    // The next boot finds the stored state, not a crash.
    kestrove_opstate st;
    EXPECT_EQ(kestrove_retrieve_last_opstate(&st, nullptr), KESTROVE_OPSTATE_STORED);
    EXPECT_EQ(st.recording_state, 2);
    EXPECT_TRUE(st.audio_muted);

    // Nothing to store: logged, and the persistent copy stays.
    kestrove_store_opstate();
    // The second store finds no run-time file, and the earlier copy must not be emptied or removed
    // because of that.
    EXPECT_EQ(slurp(persist_), content);
}

} // namespace
