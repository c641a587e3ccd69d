// cantrel: puts the charger into shipping mode (the battery disconnected from the system) as soon
// as external power is removed, by writing "0" to the battery's "online" attribute.
#include "trovel.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint16_t kPowerGoodKey = 236;
constexpr const char* kOnline = "/sys/class/power_supply/bq24296-battery/online";

// The existence test gives a missing attribute its own message, and the open has no O_CREAT, so
// the file is never created here. Each failure is only logged and the process carries on, so a
// later removal tries again.
void enter_shipping_mode()
{
    g_message("Entering shipping mode ...");
    if (!g_file_test(kOnline, G_FILE_TEST_EXISTS)) {
        g_warning("File '%s' does not exit", kOnline);
        return;
    }
    int fd = open(kOnline, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        g_warning("Failed to open file '%s': %s", kOnline, g_strerror(errno));
        return;
    }
    ssize_t n = write(fd, "0", 1);
    // errno is read before close() can change it. It belongs only to a negative result, so a count
    // of 0 is reported as a short write.
    if (n != 1) g_warning("Failed to enter shipping mode: %s", n < 0 ? g_strerror(errno) : "short write");
    close(fd);
}

void on_power_good(const trovel_event* event, void*)
{
    // Value 0 means that power is gone. Any other value, as when power comes back, returns here
    // and leaves the attribute alone.
    if (event->type != TROVEL_TYPE_KEY || event->code != kPowerGoodKey || event->value != 0) return;
    g_warning("Power good is removed");
    enter_shipping_mode();
}

} // namespace

int main(int argc, char** argv)
{
    GOptionContext* options = g_option_context_new("- shipping mode on power removal");
    GError* e = nullptr;
    gboolean parsed = g_option_context_parse(options, &argc, &argv, &e);
    g_option_context_free(options);
    if (!parsed) {
        g_printerr("%s\n", e->message);
        g_error_free(e);
        return 1;
    }

    trovel_reg reg{kPowerGoodKey, TROVEL_TYPE_KEY,
                   TROVEL_KIND_INITIAL | TROVEL_KIND_ACTIVATION | TROVEL_KIND_CHANGE,
                   &on_power_good, nullptr};
    GList* regs = g_list_append(nullptr, &reg);
    trovel_ctx* input = trovel_init("/dev/input/event2", regs, &e);
    // Frees the list cell only. reg is a local of main, so it stays valid until after
    // trovel_release().
    g_list_free(regs);
    if (!input) {
        g_warning("Failed to initialize trovel, %s", e ? e->message : "unknown error");
        g_clear_error(&e);
        return 1;
    }
    g_message("Listen for shipping mode ...");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    trovel_release(input);
    return 0;
}
