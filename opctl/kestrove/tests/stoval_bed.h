// The installed stoval on a umockdev testbed with the helmet camera's LED, for system tests that
// run it beside kestrove (the daemon bed's helpers and UMOCKDEV_PRELOAD must be defined).
#pragma once

#include "daemon_bed.h"

#include <umockdev.h>

namespace kestrove_daemon_bed {

// stoval on a umockdev testbed with the helmet camera's LED.
class Stoval {
public:
    Stoval()
    {
        tb_ = umockdev_testbed_new();
        sys_ = umockdev_testbed_add_device(tb_, "leds", "helmet_front:red", nullptr, "brightness", "0", "trigger",
                                           "none", nullptr, nullptr);
        if (!sys_) {
            ADD_FAILURE() << "no LED device";
            return;
        }
        bwc::GCharPtr root(umockdev_testbed_get_root_dir(tb_));
        brightness_ = std::string(root.get()) + sys_ + "/brightness";
        auto p = h::Process::start({.argv = {"/usr/bin/stoval"},
                                    .env = {{"LD_PRELOAD", UMOCKDEV_PRELOAD},
                                            {"UMOCKDEV_DIR", root.get()},
                                            {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
        if (!p) {
            ADD_FAILURE() << p.error().message();
            return;
        }
        process_ = std::move(*p);
        if (!h::wait_for_bus_name("com.norv.bwc.Stoval", 10s)) ADD_FAILURE() << "stoval did not start";
    }
    ~Stoval()
    {
        process_.reset();
        if (sys_) umockdev_testbed_remove_device(tb_, sys_);
        g_free(sys_);
        g_object_unref(tb_);
    }
    std::string brightness() const { return read_text(brightness_); }

private:
    UMockdevTestbed* tb_ = nullptr;
    gchar* sys_ = nullptr;
    std::string brightness_;
    std::unique_ptr<h::Process> process_;
};

} // namespace kestrove_daemon_bed
