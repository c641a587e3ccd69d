// The plug-in without a reachable network daemon: create_plugin offers no entry points and the
// host refuses to run it.
#include "platform/tolvend/tolvend_plugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

// Each slot except host must come back null, because create_plugin has to overwrite what the
// caller left there.
TEST(CreatePlugin, OffersNoEntryPointsWhenItsLibrariesCannotStart)
{
    // Set before dlopen so that code run while the library loads already sees the unreachable bus;
    // the 1 replaces any address inherited from the environment.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/morrant-test-bus", 1);
    // RTLD_NOW resolves the functions at load time, so an unresolved symbol fails here with a
    // dlerror text and not later inside create.
    void* handle = dlopen(MORRANT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto create = reinterpret_cast<TolvendCreatePlugin>(dlsym(handle, "create_plugin"));
    ASSERT_NE(create, nullptr);
    // Its address is a non-null filler for the slots, so a null afterwards proves that create
    // wrote it. The fake function pointers are only compared, not called.
    int marker = 0;
    TolvendPluginOps ops;
    ops.initialise = reinterpret_cast<void (*)(void*)>(&marker);
    ops.start = ops.initialise;
    ops.is_ready = reinterpret_cast<gboolean (*)(void*)>(&marker);
    ops.host = &marker;
    ops.dbus_teardown = ops.initialise;
    ops.deinitialise = ops.initialise;
    ops.private_data = &marker;
    create(&ops);
    EXPECT_EQ(ops.initialise, nullptr);
    EXPECT_EQ(ops.start, nullptr);
    EXPECT_EQ(ops.is_ready, nullptr);
    EXPECT_EQ(ops.host, &marker) << "slot 3 belongs to the host";
    EXPECT_EQ(ops.dbus_teardown, nullptr);
    EXPECT_EQ(ops.deinitialise, nullptr);
    EXPECT_EQ(ops.private_data, nullptr);
}

TEST(Host, RefusesAPluginWithoutEntryPoints)
{
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    const gchar* argv[] = {TOLVEND, "--plugin", MORRANT_PLUGIN, nullptr};
    // This list replaces the child's whole environment, so the test does not depend on the setenv
    // of the test above.
    const gchar* envp[] = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/morrant-test-bus",
                           nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), const_cast<gchar**>(envp),
                             G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr));
    // g_spawn_sync returning true only means that the host was launched; its refusal shows as an
    // unsuccessful exit.
    EXPECT_FALSE(g_spawn_check_wait_status(status, nullptr));
    EXPECT_NE(std::string(err).find("offers no entry points, not running it"), std::string::npos)
        << err;
    EXPECT_NE(std::string(err).find("[DHCPv4 server] Failed to initialize libcarnow: 1"),
              std::string::npos) << err;
    g_free(out);
    g_free(err);
}

}  // namespace
