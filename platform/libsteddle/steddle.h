/* The platform parameter store: named parameters such as "root.Audio.A0.Enabled".
 *
 * Stand-in for the platform's parameter store client. Changes are collected in a caller-owned
 * options record and committed together by cli_sync(). This stand-in keeps the store in the key
 * file "/etc/steddle/parameters.conf" (group "parameters", one key per parameter), replaced
 * atomically on every commit; the real client hands the changes to the platform's parameter
 * daemon, which applies them to the hardware.
 */
#ifndef STEDDLE_H
#define STEDDLE_H

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_MAX_PENDING 16
#define CLI_MAX_NAME 128
#define CLI_MAX_VALUE 256

/* Error codes written to the out-arguments (0 = success). */
enum {
    CLI_OK = 0,
    CLI_ERR_INVALID = 22, /* a null argument, an empty or too long name or value */
    CLI_ERR_FULL = 28,    /* more than CLI_MAX_PENDING changes in one record */
    CLI_ERR_STORE = 5,    /* the store could not be read or written */
};

/* Pending changes; owned by the caller (usually on its stack), holds no heap memory. */
typedef struct cli_options {
    int count;
    char names[CLI_MAX_PENDING][CLI_MAX_NAME];
    char values[CLI_MAX_PENDING][CLI_MAX_VALUE];
} cli_options;

/* Empties the record. */
void cli_resetOptions(cli_options* options);

/* Queues `name` = `value` in the record; a later change of the same name replaces the earlier.
 * *errcode receives 0 or one of the CLI_ERR_ codes. */
void cli_setCustomParam(const char* name, const char* value, cli_options* options, int* errcode);

/* Commits every queued change to the store at once and empties the record; *errcode as above. */
void cli_sync(cli_options* options, int* errcode);

/* Reads a committed parameter: a new text the caller frees with free(), or null when unset. */
char* cli_getParam(const char* name);

/* Replaces the path of the store file (null restores the default); for tests of callers. */
void cli_setStorePath(const char* path);

#ifdef __cplusplus
}
#endif

#endif
