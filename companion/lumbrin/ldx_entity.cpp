/*
 * Builds the three kinds of entity, counts their references and turns type and result codes into
 * text. Each constructor function hands out an object with one reference, which the caller must
 * drop with ldx_entity_unref or give to an adopting EntityRef. A pairing status holds counted
 * references to its request and device, so they live at least as long as the status does.
 */
#include "companion/lumbrin/ldx_entity.h"

namespace lumbrin {

const char* ldx_entity_type_name(uint32_t type)
{
    switch (type) {
    case LDX_ENTITY_SCU_REQUEST: return "SCU pairng request";
    case LDX_ENTITY_PAIRED_DEVICE: return "paired device";
    case LDX_ENTITY_PAIRING_STATUS: return "pairing status";
    default: return "<invalid type>";
    }
}

// LDX_PAIR_MISSING_ARGUMENTS (11) has no case here, so it reads as "<invalid pairing result>",
// like an unknown number.
const char* ldx_pair_result_name(uint32_t result)
{
    switch (result) {
    case LDX_PAIR_NONE: return "none";
    case LDX_PAIR_ACCEPTED: return "accepted";
    case LDX_PAIR_NO_SUCH_REQUEST: return "no such request";
    case LDX_PAIR_TOKEN_EXPIRED: return "token expired";
    case LDX_PAIR_INVALID_TOKEN: return "invalid token";
    case LDX_PAIR_SESSION_EXPIRED: return "session expired";
    case LDX_PAIR_INVALID_PIN: return "invalid PIN";
    case LDX_PAIR_BAD_CLIENT_CERT: return "bad client certificate";
    case LDX_PAIR_INTERNAL_ERROR: return "internal error";
    case LDX_PAIR_MAX_PIN_ATTEMPTS: return "maximum PIN code attempts reached";
    case LDX_PAIR_DELETED_BY_USER: return "connection deleted by app user";
    default: return "<invalid pairing result>";
    }
}

ldx_entity* ldx_entity_ref(ldx_entity* e)
{
    g_return_val_if_fail(e != nullptr, nullptr);
    // Relaxed order is enough: the caller already holds a reference, so the count cannot drop to 0
    // meanwhile.
    e->refs.fetch_add(1, std::memory_order_relaxed);
    return e;
}

void ldx_entity_unref(ldx_entity* e)
{
    if (!e) return;
    // fetch_sub returns the old count, so 1 means that this was the last reference.
    // Acquire-release order makes other threads' earlier writes visible before the delete.
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
}

// Null gives 3, one past the last real type, which ldx_entity_type_name turns into "<invalid
// type>".
uint32_t ldx_entity_get_type(const ldx_entity* e) { return e ? e->type : 3; }

ldx_scu_request* ldx_entity_new_scu_request(const char* connection_id, uint32_t token, int64_t request_time,
                                            int64_t expiry, const char* user_id, const char* pin)
{
    g_return_val_if_fail(connection_id != nullptr, nullptr);
    auto* r = new ldx_scu_request;
    r->connection_id = connection_id;
    r->pairing_token = token;
    r->request_time = request_time;
    r->expiry = expiry;
    r->user_id = user_id ? user_id : "";
    r->pin = pin ? pin : "";
    return r;
}

ldx_paired_device* ldx_entity_new_paired_device(const char* connection_id, int64_t pairing_time,
                                                const char* friendly_name, const char* user_id, lumbrin_cert* cert)
{
    g_return_val_if_fail(connection_id != nullptr, nullptr);
    auto* d = new ldx_paired_device;
    d->connection_id = connection_id;
    d->pairing_time = pairing_time;
    // A null name leaves the optional unset, while a null user id becomes an empty string.
    if (friendly_name) d->friendly_name = friendly_name;
    d->user_id = user_id ? user_id : "";
    d->cert = CertRef::share(cert);
    return d;
}

ldx_pairing_status* ldx_entity_new_pairing_status(const char* connection_id, uint32_t result,
                                                  const char* additional_info, ldx_scu_request* request,
                                                  ldx_paired_device* device)
{
    g_return_val_if_fail(connection_id != nullptr, nullptr);
    auto* s = new ldx_pairing_status;
    s->connection_id = connection_id;
    s->result = result;
    if (additional_info) s->additional_info = additional_info;
    // share adds a reference, so the caller keeps its own; null leaves the member empty.
    s->request = ScuRequestRef::share(request);
    s->device = PairedDeviceRef::share(device);
    return s;
}

} // namespace lumbrin
