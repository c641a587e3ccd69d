// A test fixture with the modules wired as the daemon wires them, on the simulator of the test
// program's bus: LED, vibration and beeper clients, a rule set whose every signal is recorded and
// whose actions go to the real action handler, the triggers service, both recorders set up, the
// operation-state files in a scratch directory, and time on a manual clock.
#pragma once

#include "actions.h"
#include "feedback.h"
#include "opstate.h"
#include "recorder.h"
#include "tests/fixture.h"
#include "triggers.h"

#include <gtest/gtest.h>

#include <memory>

namespace kestrove_test {

class Wired : public ::testing::Test {
protected:
    explicit Wired(const std::vector<std::string>& sim_args = {}) : sim_(sim_args) {}
    void SetUp() override
    {
        dir_ = bwc::GCharPtr(g_dir_make_tmp("kestrove-wired-XXXXXX", nullptr)).get();
        kestrove_opstate_set_paths((dir_ + "/run.state").c_str(), (dir_ + "/etc.state").c_str());
        ASSERT_TRUE(control().set_value("recording.Media", g_variant_new_boolean(FALSE)));
        ASSERT_TRUE(kestrove_setup_led_controller(nullptr));
        ASSERT_TRUE(kestrove_setup_vibration_controller(nullptr));
        ASSERT_TRUE(kestrove_setup_beeper_controller(nullptr));
        kestrove_set_rules_action_handler(rules_.set(), &kestrove_action_handler, &ctx_);
        kestrove_set_rules_feedback_handler(rules_.set(), &Wired::feedback, this);
        ctx_.conf = settings_->get();
        ctx_.rule_sets[0] = rules_.set();
        ctx_.rule_set_count = 1;
        ctx_.timers = &clock_;
        ctx_.clock = &clock_;
        ctx_.actions = &actions_;
        ctx_.sleep = [this](bwc::Millis d) { slept_ += d; };
        ctx_.notify_ready = [] {};
        ASSERT_TRUE(kestrove_triggers_init_full(bwc::dbus::system_bus()->get(), rules_.set(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(kestrove_setup_recorders(&ctx_, nullptr));
        clear();
    }
    void TearDown() override
    {
        kestrove_destroy_recorders(&ctx_, nullptr);
        kestrove_triggers_release();
        kestrove_opstate_clear(&ctx_.opstate);
        kestrove_unregister_extend_led();
        kestrove_destroy_beeper_controller();
        kestrove_destroy_vibration_controller();
        kestrove_destroy_led_controller();
        kestrove_opstate_set_paths(nullptr, nullptr);
        bwc::GCharPtr cmd(g_strdup_printf("rm -rf '%s'", dir_.c_str()));
        (void)system(cmd.get());
    }
    void clear()
    {
        ASSERT_TRUE(control().clear_calls());
        ASSERT_TRUE(control().clear_injections());
        peers_.clear();
        signals_.clear();
        slept_ = bwc::Millis(0);
    }
    static void feedback(guint32, guint32, const kestrove_signal* s, gpointer self)
    {
        if (s) static_cast<Wired*>(self)->signals_.push_back(sig(s->id, s->type));
    }

    std::unique_ptr<Settings> settings_ = std::make_unique<Settings>();
    Sim sim_;
    Peers peers_;
    SignalRules rules_;
    bwc::ManualClock clock_;
    kestrove_handler_actions actions_;
    kestrove_ctx ctx_;
    std::string dir_;
    bwc::Millis slept_{0};
    std::vector<std::string> signals_;
};

} // namespace kestrove_test
