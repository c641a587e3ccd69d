// libFuzzer target for the rules-file loader: each input is written to a memory file and loaded as
// a rules file, under one of three settings (none, single-press mode, double-press mode with a
// flashing front LED) chosen by the input's length, so that plain rules files serve as seeds; the
// rule set is then run once each way.
#include "debug_log.h"
#include "kestrove_rules.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

int memfile = -1;
std::string memfile_path;
qsto_conf_parser* parsers[3] = {nullptr, nullptr, nullptr};

gboolean any(const gchar* value, GHashTable*) { return value != nullptr; }
void parse_pattern(const gchar* value, gpointer target)
{
    *static_cast<gint32*>(target) = g_ascii_strcasecmp(value, "flash") == 0 ? 0x2002 : 0x2001;
}

const qsto_conf_item single_items[] = {
    {1, "front_led_mode", "kestrove", "on", any, parse_pattern, nullptr},
    {1, "recording_activation_mode", "kestrove", "single", any, qsto_parse_string, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
const qsto_conf_item double_items[] = {
    {1, "front_led_mode", "kestrove", "flash", any, parse_pattern, nullptr},
    {1, "recording_activation_mode", "kestrove", "DOUBLE", any, qsto_parse_string, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int count_action(guint32, guint32 method, const kestrove_trigger*, gpointer) { return method % 3; }
void count_feedback(guint32, guint32, const kestrove_signal*, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The loader's log lines would drown the fuzzer's own output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    debug_set_mode(0);
    memfile = memfd_create("rules", 0);
    memfile_path = "/proc/self/fd/" + std::to_string(memfile);
    parsers[1] = qsto_create_conf_parser(single_items, "/nonexistent/kestrove.cfg");
    parsers[2] = qsto_create_conf_parser(double_items, "/nonexistent/kestrove.cfg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qsto_conf_parser* settings = parsers[size % 3];
    if (ftruncate(memfile, 0) != 0) return 0;
    if (size > 0 && pwrite(memfile, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    kestrove_rule_set* set = kestrove_create_rules(memfile_path.c_str(), settings, nullptr);
    if (!set) return 0;
    kestrove_set_rules_action_handler(set, count_action, nullptr);
    kestrove_set_rules_feedback_handler(set, count_feedback, nullptr);
    kestrove_trigger press{0x1001, 0x1001, 0};
    kestrove_run_action_by_input(set, &press);
    kestrove_run_action(set, 0x3200, 0x3200, &press);
    kestrove_signal recording{0x201, 0x204};
    kestrove_do_feedback_by_signal(set, &recording);
    kestrove_destroy_rules(set);
    return 0;
}
