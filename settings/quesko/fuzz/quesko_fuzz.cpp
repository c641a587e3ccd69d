// libFuzzer target for the configuration items of key files: each input is read as the key file of
// a small item table (a boolean, a text and two numbers in two groups), every row is checked and
// parsed, and the values read are stored through qsto_set_conf() into a second file, which must
// read back to the same values.
#include "quesko.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

gboolean digits(const gchar* value, GHashTable*)
{
    if (!value || !*value) return FALSE;
    for (const gchar* p = value; *p; ++p)
        if (!g_ascii_isdigit(*p)) return FALSE;
    return TRUE;
}

const qsto_conf_item items[] = {
    {1, "flag", "A", "off", qsto_check_gboolean, qsto_parse_gboolean, nullptr},
    {1, "name", "A", "", qsto_default_check, qsto_parse_string, nullptr},
    {1, "interval", "B", "300", digits, qsto_parse_int, nullptr},
    {0, "duration", "B", "30", qsto_default_check, qsto_parse_int, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int memfile = -1;
std::string memfile_path;
std::string dir, stored;

void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void remove_dir()
{
    unlink(stored.c_str());
    rmdir(dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(quiet, nullptr);
    memfile = memfd_create("keyfile", 0);
    memfile_path = "/proc/self/fd/" + std::to_string(memfile);
    char tmpl[] = "/tmp/quesko-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    stored = dir + "/stored.cfg";
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(memfile, 0) != 0) return 0;
    if (size > 0 && pwrite(memfile, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    qsto_conf_parser* parser = qsto_create_conf_parser(items, memfile_path.c_str());
    if (!parser) abort();
    gboolean flag;
    gchar* name = nullptr;
    gint32 interval, duration;
    qsto_parse_conf(parser, "flag", &flag);
    qsto_parse_conf(parser, "NAME", &name);
    qsto_parse_conf(parser, "interval", &interval);
    qsto_parse_conf(parser, "Duration", &duration);
    g_free(name);

    // Store what was read, then read it back.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, parser->values);
    while (g_hash_table_iter_next(&it, &k, &v))
        g_variant_builder_add(&b, "{ss}", static_cast<const gchar*>(k), static_cast<const gchar*>(v));
    unlink(stored.c_str());
    GError* error = nullptr;
    GVariant* rejected = qsto_set_conf(items, stored.c_str(), g_variant_builder_end(&b), &error);
    if (!rejected) abort();
    qsto_conf_parser* again = qsto_create_conf_parser(items, stored.c_str());
    if (!again) abort();
    g_hash_table_iter_init(&it, parser->values);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        const gchar* back = static_cast<const gchar*>(g_hash_table_lookup(again->values, k));
        bool was_rejected = false;
        GVariantIter rit;
        const gchar* r;
        g_variant_iter_init(&rit, rejected);
        while (g_variant_iter_next(&rit, "&s", &r))
            if (g_ascii_strcasecmp(r, static_cast<const gchar*>(k)) == 0) was_rejected = true;
        if (!was_rejected && (!back || strcmp(back, static_cast<const gchar*>(v)) != 0)) abort();
    }
    g_variant_unref(rejected);
    qsto_destroy_conf_parser(again);
    qsto_destroy_conf_parser(parser);
    return 0;
}
