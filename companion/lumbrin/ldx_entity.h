// The companion-app daemon's entities: a controller pairing request, a paired device and the
// pairing status of one connection id. Each is reference-counted (atomically, starting at 1) and
// frees its strings, certificate and referenced entities with its last reference.
#pragma once

#include "companion/lumbrin/lumbrin_cert.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace lumbrin {

enum ldx_entity_type : uint32_t {
    LDX_ENTITY_SCU_REQUEST = 0,
    LDX_ENTITY_PAIRED_DEVICE = 1,
    LDX_ENTITY_PAIRING_STATUS = 2,
};
// "SCU pairng request", "paired device", "pairing status", "<invalid type>".
const char* ldx_entity_type_name(uint32_t type);

// Pairing results, stored in pairing status entities and status files and returned to the app.
enum ldx_pair_result : uint32_t {
    LDX_PAIR_NONE = 0,
    LDX_PAIR_ACCEPTED = 1,
    LDX_PAIR_NO_SUCH_REQUEST = 2,
    LDX_PAIR_TOKEN_EXPIRED = 3,
    LDX_PAIR_INVALID_TOKEN = 4,
    LDX_PAIR_SESSION_EXPIRED = 5,
    LDX_PAIR_INVALID_PIN = 6,
    LDX_PAIR_BAD_CLIENT_CERT = 7,
    LDX_PAIR_INTERNAL_ERROR = 8,
    LDX_PAIR_MAX_PIN_ATTEMPTS = 9,
    LDX_PAIR_DELETED_BY_USER = 10,
    LDX_PAIR_MISSING_ARGUMENTS = 11,  // a call without back end or arguments; never stored
};
inline constexpr uint32_t kMaxStoredPairResult = LDX_PAIR_DELETED_BY_USER;
const char* ldx_pair_result_name(uint32_t result);

// Dates are microseconds since the epoch.
struct ldx_entity {
    const uint32_t type;
    std::atomic<int> refs{1};
    explicit ldx_entity(uint32_t t) : type(t) {}
    virtual ~ldx_entity() = default;
};

struct ldx_scu_request final : ldx_entity {
    ldx_scu_request() : ldx_entity(LDX_ENTITY_SCU_REQUEST) {}
    std::string connection_id;
    uint32_t pairing_token = 0;
    int64_t request_time = 0;
    int64_t expiry = 0;
    std::string user_id;
    std::string pin;
};

struct ldx_paired_device final : ldx_entity {
    ldx_paired_device() : ldx_entity(LDX_ENTITY_PAIRED_DEVICE) {}
    std::string connection_id;
    int64_t pairing_time = 0;
    std::optional<int64_t> last_access;  // changed under the daemon's state lock
    std::optional<std::string> friendly_name;
    std::string user_id;
    CertRef cert;
};

ldx_entity* ldx_entity_ref(ldx_entity* e);
void ldx_entity_unref(ldx_entity* e);
uint32_t ldx_entity_get_type(const ldx_entity* e);

// A counted reference to an entity of type T.
template <class T>
class EntityRef {
public:
    EntityRef() = default;
    explicit EntityRef(T* p) : p_(p) {}  // adopts
    static EntityRef share(T* p) { return EntityRef(p ? static_cast<T*>(ldx_entity_ref(p)) : nullptr); }
    EntityRef(const EntityRef& o) : p_(o.p_ ? static_cast<T*>(ldx_entity_ref(o.p_)) : nullptr) {}
    EntityRef(EntityRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    EntityRef& operator=(EntityRef o) noexcept { std::swap(p_, o.p_); return *this; }
    ~EntityRef() { if (p_) ldx_entity_unref(p_); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

struct ldx_pairing_status final : ldx_entity {
    ldx_pairing_status() : ldx_entity(LDX_ENTITY_PAIRING_STATUS) {}
    std::string connection_id;
    uint32_t result = LDX_PAIR_NONE;
    std::optional<std::string> additional_info;
    EntityRef<ldx_scu_request> request;
    EntityRef<ldx_paired_device> device;
};

using ScuRequestRef = EntityRef<ldx_scu_request>;
using PairedDeviceRef = EntityRef<ldx_paired_device>;
using PairingStatusRef = EntityRef<ldx_pairing_status>;

// Each copies the strings and takes references to what it is given; a null connection id gives null.
ldx_scu_request* ldx_entity_new_scu_request(const char* connection_id, uint32_t token, int64_t request_time,
                                            int64_t expiry, const char* user_id, const char* pin);
ldx_paired_device* ldx_entity_new_paired_device(const char* connection_id, int64_t pairing_time,
                                                const char* friendly_name, const char* user_id, lumbrin_cert* cert);
ldx_pairing_status* ldx_entity_new_pairing_status(const char* connection_id, uint32_t result,
                                                  const char* additional_info, ldx_scu_request* request,
                                                  ldx_paired_device* device);

} // namespace lumbrin
