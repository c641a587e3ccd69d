/* mod_authz_tresk: the authorisation provider "norv-tresk". A request is allowed only when it
 * carries a valid companion-app session token in the header NORV-TRESK and the access has been
 * recorded in the audit trail through the audit mailbox.
 *
 * The audit client is connected in the master process after configuration and inherited by the
 * worker processes. When the audit server goes away (its mailbox is closing, or its process has
 * ended without closing it) and comes back, the master connects to the new mailbox and renews its
 * workers with a graceful restart, so access works again without anyone restarting the web
 * server. Meanwhile every audited request is refused at once.
 */
#include "httpd.h"

#include "ap_provider.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "mod_auth.h"
#include "mpm_common.h"

#include "apr_lib.h"
#include "apr_strings.h"
#include "apr_tables.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sparrin.h"
#include "tresk_resource.h"
#include "tresk_session.h"

#define TRESK_HEADER "NORV-TRESK"
#define TRESK_DIR "/run/tresk/"
#define TRESK_TOKEN_MAX 127
#define TRESK_LINE_MAX 512
#define AUDIT_SERVER "sarvik"
#define AUDIT_TIMEOUT_S 5

module AP_MODULE_DECLARE_DATA authz_tresk_module;

static int audit_connected;

static apr_status_t teardown_audit_client(void* unused)
{
    (void)unused;
    if (audit_connected) sparrin_client_teardown();
    audit_connected = 0;
    return APR_SUCCESS;
}

/* Drops a client whose mailbox is closing and connects to the current one. */
static int reconnect_audit_client(void)
{
    if (audit_connected) sparrin_client_teardown();
    audit_connected = 0;
    if (sparrin_client_init(AUDIT_SERVER, NULL, AUDIT_TIMEOUT_S, 0) != 0) return 0;
    audit_connected = 1;
    return 1;
}

static int tresk_post_config(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp, server_rec* s)
{
    (void)plog;
    (void)ptemp;
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) return OK;
    if (!audit_connected) {
        if (sparrin_client_init(AUDIT_SERVER, NULL, AUDIT_TIMEOUT_S, 1) != 0) {
            ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "Failed to initialise audit client: %s", strerror(errno));
            return OK;
        }
        ap_log_error(APLOG_MARK, APLOG_INFO, 0, s, "Initialised LDX audit client backend");
    }
    apr_pool_cleanup_register(pconf, NULL, teardown_audit_client, apr_pool_cleanup_null);
    audit_connected = 1;
    return OK;
}

/* Master process, about once a second: when the mailbox is gone and the audit server is back,
 * connect to it and let the workers be replaced by ones that inherit the new connection. */
static int tresk_monitor(apr_pool_t* p, server_rec* s)
{
    (void)p;
    if (sparrin_client_usable()) return DECLINED;
    /* A server that is shutting down may still show its closing mailbox: wait for a usable one. */
    if (!reconnect_audit_client() || !sparrin_client_usable()) return DECLINED;
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s, "Audit server is available again, renewing the server processes");
    kill(getpid(), AP_SIG_GRACEFUL);
    return DECLINED;
}

/* The server's form decoder, as the builder takes it. */
static int unescape_urlencoded(char* text)
{
    return ap_unescape_urlencoded(text) == OK ? 0 : 1;
}

/* The resource the audit server types the access by, from the parsed request. */
static const char* audited_resource(request_rec* r)
{
    char* built = NULL;
    switch (tresk_audited_resource(r->uri, r->path_info, r->args, unescape_urlencoded, &built)) {
    case TRESK_RESOURCE_OK:
        break;
    case TRESK_RESOURCE_PATH_INFO:
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Path info after the resource is refused: %s", r->uri);
        return NULL;
    case TRESK_RESOURCE_BAD_URI:
        return NULL;
    case TRESK_RESOURCE_BAD_QUERY:
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Query refused: %s", r->args);
        return NULL;
    }
    const char* resource = apr_pstrdup(r->pool, built);
    free(built);
    return resource;
}

static authz_status tresk_check_authorization(request_rec* r, const char* require_line, const void* parsed)
{
    (void)require_line;
    (void)parsed;
    const char* token = apr_table_get(r->headers_in, TRESK_HEADER);
    if (!token) return AUTHZ_DENIED;
    if (strlen(token) > TRESK_TOKEN_MAX) return AUTHZ_DENIED;
    for (const char* c = token; *c; ++c) {
        if (!apr_isxdigit(*c)) {
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Token contains illegal characters: %s", token);
            return AUTHZ_DENIED;
        }
    }
    if (!audit_connected) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Audit client is not available. Unable to grant access");
        return AUTHZ_DENIED;
    }

    const char* path = apr_pstrcat(r->pool, TRESK_DIR, token, NULL);
    ap_configfile_t* file = NULL;
    if (ap_pcfg_openfile(&file, r->pool, path) != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Could not open session file: %s", path);
        return AUTHZ_DENIED;
    }
    char line[TRESK_LINE_MAX + 1];
    apr_status_t rv = ap_cfg_getline(line, sizeof line, file);
    ap_cfg_closefile(file);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, "Failed to read one line from: %s", path);
        return AUTHZ_DENIED;
    }

    const long long now = (long long)apr_time_sec(apr_time_now());
    const char* user = NULL;
    if (!tresk_session_live(line, now, &user)) return AUTHZ_DENIED;

    const char* resource = audited_resource(r);
    if (!resource) return AUTHZ_DENIED;
    if (sparrin_client_record_entry(user, resource, (uint64_t)now, 0) != 0) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Failed to log audit request for '%s': %s", resource,
                      strerror(errno));
        return AUTHZ_DENIED;
    }
    return AUTHZ_GRANTED;
}

static const authz_provider authz_tresk_provider = {
    &tresk_check_authorization,
    NULL,
};

static void register_hooks(apr_pool_t* p)
{
    ap_hook_post_config(tresk_post_config, NULL, NULL, APR_HOOK_MIDDLE);
    ap_hook_monitor(tresk_monitor, NULL, NULL, APR_HOOK_MIDDLE);
    ap_register_auth_provider(p, AUTHZ_PROVIDER_GROUP, "norv-tresk", AUTHZ_PROVIDER_VERSION, &authz_tresk_provider,
                              AP_AUTH_INTERNAL_PER_CONF);
}

AP_DECLARE_MODULE(authz_tresk) = {
    STANDARD20_MODULE_STUFF,
    NULL, /* per-directory config creator */
    NULL, /* dir config merger */
    NULL, /* server config creator */
    NULL, /* server config merger */
    NULL, /* command table */
    register_hooks,
};
