// Camera-controller message codec: one type byte followed by the JSON text of the message's
// record, one message per WebSocket data message.
//
// Writing: compact JSON, every field in its listed order (empty ones too), bytes as standard
// Base64 with padding, null for absent bytes, lists and records, map keys ordered by their bytes,
// and "<", ">", "&", U+2028 and U+2029 written as \u escapes. Reading: a key matches a field by
// exact name first and otherwise without regard to letter case; unknown keys are ignored; absent
// and null fields keep their empty value; a wrong JSON type, an integer out of the field's range or
// bad Base64 fails, and then no message is produced.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace bwc::bwcprotocol {

// Bytes that may be absent (written as null) or present and possibly empty (written as "").
using Bytes = std::optional<std::vector<uint8_t>>;
// Text to text, written with its keys ordered by their bytes.
using StringMap = std::map<std::string, std::string>;
// 0 not yet determined, 1 something left to upload, 2 nothing left to upload.
using HasRecordingsState = uint8_t;
inline constexpr HasRecordingsState kStateUnknown = 0;
inline constexpr HasRecordingsState kStatePending = 1;
inline constexpr HasRecordingsState kStateDone = 2;

// Dialects of a link; the frame and message set are the same in both.
inline constexpr const char* kSubprotocolV2 = "bwc2.dockwire";
inline constexpr const char* kSubprotocolV1 = "bwc1.dockwire";

// Largest frame any link accepts, refused before decoding. It leaves ample room for the largest
// real messages (policy settings, key models, companion-app configuration: tens of KiB).
inline constexpr size_t kMaxFrameBytes = 4 * 1024 * 1024;

// A JSON key bound to a record's member.
template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member) { return {key, member}; }

// Shared records.

struct HolsterInfo {
    std::string MAC;
    std::string Content;
    static auto fields() { return std::make_tuple(field("MAC", &HolsterInfo::MAC), field("Content", &HolsterInfo::Content)); }
};

struct User {
    std::string Id;
    std::string ExternalId;
    std::string HolsterID;
    std::optional<bwcprotocol::HolsterInfo> HolsterInfo;
    std::string ShownId;
    static auto fields()
    {
        return std::make_tuple(field("Id", &User::Id), field("ExternalId", &User::ExternalId),
                               field("HolsterID", &User::HolsterID),
                               field("HolsterInfo", &User::HolsterInfo), field("ShownId", &User::ShownId));
    }
};

struct Storage {
    bool Error = false;
    uint64_t TotalStorage = 0;
    uint64_t FreeStorage = 0;
    static auto fields()
    {
        return std::make_tuple(field("Error", &Storage::Error), field("TotalStorage", &Storage::TotalStorage),
                               field("FreeStorage", &Storage::FreeStorage));
    }
};

struct Battery {
    uint32_t ChargePercent = 0;
    bool IsCharging = false;
    static auto fields()
    {
        return std::make_tuple(field("ChargePercent", &Battery::ChargePercent),
                               field("IsCharging", &Battery::IsCharging));
    }
};

struct Category {
    std::string Name;
    std::string Id;
    static auto fields() { return std::make_tuple(field("category_name", &Category::Name), field("category_id", &Category::Id)); }
};

// Records without fields.
#define BWC_EMPTY_RECORD(Name, Code)                                  \
    struct Name {                                                     \
        static constexpr uint8_t kType = Code;                        \
        static constexpr const char* kName = #Name;                   \
        static auto fields() { return std::tuple<>(); }               \
    }

// Messages.

struct WaitingRoomMsg {
    static constexpr uint8_t kType = 0x00;
    static constexpr const char* kName = "WaitingRoomMsg";
    std::string Serial;
    std::string Model;
    std::string HwId;
    std::string State;
    Bytes Csr;
    std::string Firmware;
    static auto fields()
    {
        return std::make_tuple(field("serial", &WaitingRoomMsg::Serial), field("model", &WaitingRoomMsg::Model),
                               field("hwid", &WaitingRoomMsg::HwId), field("state", &WaitingRoomMsg::State),
                               field("csr", &WaitingRoomMsg::Csr), field("firmware", &WaitingRoomMsg::Firmware));
    }
};

struct ClaimDeviceMsg {
    static constexpr uint8_t kType = 0x01;
    static constexpr const char* kName = "ClaimDeviceMsg";
    int64_t TimeUtc = 0;
    std::string TimeZone;
    Bytes RootCA;
    Bytes ClientCert;
    std::string CertGeneration;
    static auto fields()
    {
        return std::make_tuple(field("time_utc", &ClaimDeviceMsg::TimeUtc), field("time_zone", &ClaimDeviceMsg::TimeZone),
                               field("rootCA", &ClaimDeviceMsg::RootCA), field("clientCert", &ClaimDeviceMsg::ClientCert),
                               field("certGeneration", &ClaimDeviceMsg::CertGeneration));
    }
};

struct DockedStatus {
    static constexpr uint8_t kType = 0x40;
    static constexpr const char* kName = "DockedStatus";
    std::string Model;
    std::string Firmware;
    Bytes PolicyHash;
    Bytes EncryptionKeyHash;
    Bytes CategoriesHash;
    Bytes FeaturesHash;
    HasRecordingsState HasRecordings = 0;
    HasRecordingsState HasManifests = 0;
    bool IsReadyForUse = false;
    std::optional<bwcprotocol::Storage> Storage;
    std::optional<bwcprotocol::User> User;
    std::optional<bwcprotocol::Battery> Battery;
    int64_t TimeUtc = 0;
    std::string TimeZone;
    Bytes RescueHash;
    Bytes LDXConfigHash;
    bool HasLDXStatus = false;
    std::string OffloadSCU;
    std::string ConfiguredOffloadSCU;
    bool HasHolsterStatus = false;
    static auto fields()
    {
        using D = DockedStatus;
        return std::make_tuple(
            field("Model", &D::Model), field("Firmware", &D::Firmware), field("PolicyHash", &D::PolicyHash),
            field("EncryptionKeyHash", &D::EncryptionKeyHash), field("CategoriesHash", &D::CategoriesHash),
            field("FeaturesHash", &D::FeaturesHash), field("HasRecordings", &D::HasRecordings),
            field("HasManifests", &D::HasManifests), field("IsReadyForUse", &D::IsReadyForUse),
            field("Storage", &D::Storage), field("User", &D::User), field("Battery", &D::Battery),
            field("TimeUtc", &D::TimeUtc), field("TimeZone", &D::TimeZone), field("RescueHash", &D::RescueHash),
            field("LDXConfigHash", &D::LDXConfigHash), field("HasLDXStatus", &D::HasLDXStatus),
            field("OffloadSCU", &D::OffloadSCU), field("ConfiguredOffloadSCU", &D::ConfiguredOffloadSCU),
            field("HasHolsterStatus", &D::HasHolsterStatus));
    }
};

BWC_EMPTY_RECORD(RequestStatus, 0x41);

struct FirmwareUpdate {
    static constexpr uint8_t kType = 0x42;
    static constexpr const char* kName = "FirmwareUpdate";
    std::string Filename;
    std::string Version;
    static auto fields() { return std::make_tuple(field("filename", &FirmwareUpdate::Filename), field("version", &FirmwareUpdate::Version)); }
};

BWC_EMPTY_RECORD(FactoryDefault, 0x43);

struct PolicySettings {
    static constexpr uint8_t kType = 0x44;
    static constexpr const char* kName = "PolicySettings";
    StringMap Settings;
    Bytes Hash;
    static auto fields() { return std::make_tuple(field("settings", &PolicySettings::Settings), field("hash", &PolicySettings::Hash)); }
};

struct ReadyForUse {
    static constexpr uint8_t kType = 0x45;
    static constexpr const char* kName = "ReadyForUse";
    bool IsReady = false;
    bool HasPendingCheckout = false;
    static auto fields()
    {
        return std::make_tuple(field("isReady", &ReadyForUse::IsReady),
                               field("hasPendingCheckout", &ReadyForUse::HasPendingCheckout));
    }
};

struct AssignUser {
    static constexpr uint8_t kType = 0x46;
    static constexpr const char* kName = "AssignUser";
    std::optional<bwcprotocol::User> User;
    static auto fields() { return std::make_tuple(field("User", &AssignUser::User)); }
};

struct SetTime {
    static constexpr uint8_t kType = 0x47;
    static constexpr const char* kName = "SetTime";
    int64_t TimeUtc = 0;
    std::string TimeZone;
    static auto fields() { return std::make_tuple(field("TimeUtc", &SetTime::TimeUtc), field("TimeZone", &SetTime::TimeZone)); }
};

struct TransferEncryptionKey {
    static constexpr uint8_t kType = 0x48;
    static constexpr const char* kName = "TransferEncryptionKey";
    Bytes Hash;
    Bytes Content;
    static auto fields()
    {
        return std::make_tuple(field("Hash", &TransferEncryptionKey::Hash), field("Content", &TransferEncryptionKey::Content));
    }
};

BWC_EMPTY_RECORD(RequestCSR, 0x49);

struct CSR {
    static constexpr uint8_t kType = 0x4A;
    static constexpr const char* kName = "CSR";
    Bytes Csr;
    static auto fields() { return std::make_tuple(field("CSR", &CSR::Csr)); }
};

struct SignedCert {
    static constexpr uint8_t kType = 0x4B;
    static constexpr const char* kName = "SignedCert";
    Bytes RootCA;
    Bytes ClientCert;
    std::string CertGeneration;
    static auto fields()
    {
        return std::make_tuple(field("RootCA", &SignedCert::RootCA), field("ClientCert", &SignedCert::ClientCert),
                               field("CertGeneration", &SignedCert::CertGeneration));
    }
};

struct RequestManifests {
    static constexpr uint8_t kType = 0x4C;
    static constexpr const char* kName = "RequestManifests";
    std::string ScuID;
    static auto fields() { return std::make_tuple(field("ScuID", &RequestManifests::ScuID)); }
};

struct RequestRecordings {
    static constexpr uint8_t kType = 0x4D;
    static constexpr const char* kName = "RequestRecordings";
    std::string ScuID;
    static auto fields() { return std::make_tuple(field("ScuID", &RequestRecordings::ScuID)); }
};

struct RescueKey {
    static constexpr uint8_t kType = 0x4E;
    static constexpr const char* kName = "RescueKey";
    Bytes PublicKey;
    static auto fields() { return std::make_tuple(field("PublicKey", &RescueKey::PublicKey)); }
};

struct HelpNeeded {
    static constexpr uint8_t kType = 0x4F;
    static constexpr const char* kName = "HelpNeeded";
    std::string Serial;
    std::string Model;
    Bytes Csr;
    Bytes RescueKeyHash;
    Bytes Signature;
    static auto fields()
    {
        return std::make_tuple(field("Serial", &HelpNeeded::Serial), field("Model", &HelpNeeded::Model),
                               field("CSR", &HelpNeeded::Csr), field("RescueKeyHash", &HelpNeeded::RescueKeyHash),
                               field("Signature", &HelpNeeded::Signature));
    }
};

struct RenewCertificates {
    static constexpr uint8_t kType = 0x50;
    static constexpr const char* kName = "RenewCertificates";
    SignedCert Cert;
    Bytes Signature;
    SetTime Time;
    static auto fields()
    {
        return std::make_tuple(field("Cert", &RenewCertificates::Cert), field("Signature", &RenewCertificates::Signature),
                               field("Time", &RenewCertificates::Time));
    }
};

struct TransferCategories {
    static constexpr uint8_t kType = 0x51;
    static constexpr const char* kName = "TransferCategories";
    std::optional<std::vector<Category>> Categories;
    Bytes Hash;
    static auto fields()
    {
        return std::make_tuple(field("Categories", &TransferCategories::Categories), field("Hash", &TransferCategories::Hash));
    }
};

struct LDXConfig {
    static constexpr uint8_t kType = 0x52;
    static constexpr const char* kName = "LDXConfig";
    Bytes Content;
    static auto fields() { return std::make_tuple(field("Content", &LDXConfig::Content)); }
};

BWC_EMPTY_RECORD(RequestLDXStatus, 0x53);

struct LDXStatus {
    static constexpr uint8_t kType = 0x54;
    static constexpr const char* kName = "LDXStatus";
    Bytes Content;
    static auto fields() { return std::make_tuple(field("Content", &LDXStatus::Content)); }
};

BWC_EMPTY_RECORD(ResetLDXStatus, 0x55);

struct HolsterStatus {
    static constexpr uint8_t kType = 0x56;
    static constexpr const char* kName = "HolsterStatus";
    std::string UserID;
    StringMap Fields;
    static auto fields() { return std::make_tuple(field("UserID", &HolsterStatus::UserID), field("Fields", &HolsterStatus::Fields)); }
};

BWC_EMPTY_RECORD(RequestHolsterStatus, 0x57);
BWC_EMPTY_RECORD(ResetHolsterStatus, 0x58);

struct Features {
    static constexpr uint8_t kType = 0x59;
    static constexpr const char* kName = "Features";
    std::optional<std::vector<std::string>> ActiveFeatures;
    Bytes Hash;
    static auto fields() { return std::make_tuple(field("ActiveFeatures", &Features::ActiveFeatures), field("Hash", &Features::Hash)); }
};

struct ConfigureOffloadScu {
    static constexpr uint8_t kType = 0x5A;
    static constexpr const char* kName = "ConfigureOffloadScu";
    std::string ScuID;
    static auto fields() { return std::make_tuple(field("ScuID", &ConfigureOffloadScu::ScuID)); }
};

#undef BWC_EMPTY_RECORD

// One message: a record of one of the 29 types; std::monostate is no message and does not encode.
using Message = std::variant<std::monostate, WaitingRoomMsg, ClaimDeviceMsg, DockedStatus, RequestStatus,
                             FirmwareUpdate, FactoryDefault, PolicySettings, ReadyForUse, AssignUser, SetTime,
                             TransferEncryptionKey, RequestCSR, CSR, SignedCert, RequestManifests,
                             RequestRecordings, RescueKey, HelpNeeded, RenewCertificates, TransferCategories,
                             LDXConfig, RequestLDXStatus, LDXStatus, ResetLDXStatus, HolsterStatus,
                             RequestHolsterStatus, ResetHolsterStatus, Features, ConfigureOffloadScu>;

using Frame = std::vector<uint8_t>;

// The type byte followed by the record's JSON text; "Unknown msg type" for no message.
Result<Frame> WsEncodeMsg(const Message& msg);

// "Empty" for no bytes, "Unknown" for a type byte outside the table, otherwise the JSON decoder's
// error or the filled record.
Result<Message> WsDecodeMsg(std::span<const uint8_t> frame);

// The record's name ("DockedStatus"; "none" for no message) and its type code (-1 for none).
const char* type_name(const Message& msg);
int type_code(const Message& msg);

// Standard Base64 (with padding), as the codec writes bytes.
std::string base64_encode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// The JSON text of one string as the codec writes it (quotes included).
void append_json_string(std::string& out, std::string_view text);

} // namespace bwc::bwcprotocol
