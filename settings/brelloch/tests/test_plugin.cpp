// Plug-ins for the manager's tests, one per TEST_PLUGIN_ definition.
#include "quesko.h"

namespace {

// Looks at the first character only: "5" and "5x" pass, while "-5", an empty text and null do not.
// Only the alpha table uses it, hence maybe_unused.
[[maybe_unused]] gboolean number_check(const gchar* v, GHashTable*) { return v && g_ascii_isdigit(v[0]); }

#if defined(TEST_PLUGIN_alpha)
const qsto_conf_item kItems[] = {
    {1, "alpha_flag", "A", "false", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "shared_key", "A", "from-alpha", qsto_default_check, qsto_parse_string, nullptr},
    {1, "alpha_number", "A", "1", number_check, qsto_parse_int, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
#define NAME "alpha"
#define PATH nullptr
#elif defined(TEST_PLUGIN_beta)
// Shared_Key differs from alpha's shared_key only in letter case and has another default, so the
// value tells which plug-in answered.
const qsto_conf_item kItems[] = {
    {1, "Shared_Key", "B", "from-beta", qsto_default_check, qsto_parse_string, nullptr},
    {1, "beta_flag", "B", "true", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
#define NAME "beta"
#define PATH nullptr
#else
const qsto_conf_item kItems[] = {
    {1, "unstorable_key", "U", "u", qsto_default_check, qsto_parse_string, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
#define NAME "unstorable"
// Nothing can be created below /proc, so every update fails to store.
#define PATH "/proc/brelloch-test/unstorable.cfg"
#endif

} // namespace

extern "C" {
// C linkage keeps these names unmangled, so they can be looked up in the loaded module. They all
// work on the kItems and PATH chosen above.
G_MODULE_EXPORT const gchar* qsto_func_get_plugin_name(void) { return NAME; }
G_MODULE_EXPORT GVariant* qsto_func_get_key_list(void) { return qsto_get_key_list(kItems); }
G_MODULE_EXPORT GVariant* qsto_func_get_conf(GVariant* keys) { return qsto_get_conf(kItems, PATH, keys); }
#if !defined(TEST_PLUGIN_broken)
// A build with TEST_PLUGIN_broken lacks this symbol. It falls into the last branch above and so
// still reports the name "unstorable".
G_MODULE_EXPORT GVariant* qsto_func_set_conf(GVariant* settings, GError** error)
{
    return qsto_set_conf(kItems, PATH, settings, error);
}
#endif
}
