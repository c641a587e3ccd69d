/*
 * Runs one controller message from raw frame to answer. Handle decodes the frame, the private
 * handle picks the branch for the message type, and the Reply it returns decides what follows: a
 * status report, nothing more, or closing the link. Handlers that answer with data of their own
 * send it through sendReply and return None, so no status report follows. Module calls are awaited
 * one after another, so their order within a handler matters; uploads are the exception, being
 * started and left to run under the shared session context.
 */
#include "docked/dispatcher/dispatcher.h"

#include "docked/common/websocket/websocket.h"

#include <glib.h>

#include <utility>

namespace bwc::dispatcher {

namespace {

constexpr const char* kTransferError = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_ERROR";
constexpr const char* kTransferComplete = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_COMPLETE";
constexpr const char* kTransferInProgress = "LED_STATE_BWC_DKSTATE_FILE_TRANSFER_IN_PROGRESS";

// A host for the authority part of a URL: an IPv6 address in brackets, its zone separator
// escaped as "%25".
std::string url_host(const std::string& host)
{
    if (host.find(':') == std::string::npos) return host;
    std::string out = "[";
    for (char c : host) {
        if (c == '%') out += "%25";
        else out += c;
    }
    out += "]";
    return out;
}

} // namespace

std::optional<std::string> RewriteFirmwareUrl(const std::string& filename, const std::string& secure_endpoint)
{
    GError* err = nullptr;
    // The ENCODED flag keeps percent escapes in the parsed parts, so they can be joined again
    // below without escaping them anew. A relative reference fails to parse here.
    GUri* uri = g_uri_parse(filename.c_str(), G_URI_FLAGS_ENCODED, &err);
    if (!uri) {
        g_clear_error(&err);
        return std::nullopt;
    }
    auto endpoint = websocket::SplitHostPort(secure_endpoint);
    if (!endpoint || endpoint->host.empty()) {
        g_uri_unref(uri);
        return std::nullopt;
    }
    std::string out = g_uri_get_scheme(uri);
    out += "://";
    if (const char* ui = g_uri_get_userinfo(uri)) {
        out += ui;
        out += "@";
    }
    out += url_host(endpoint->host);
    out += ":";
    // GLib reports -1 when the URL names no port; nothing is then written after the colon.
    if (int port = g_uri_get_port(uri); port >= 0) out += std::to_string(port);
    std::string path = g_uri_get_path(uri);
    // A path without a leading slash, as in "https:fw.bin", would otherwise run into the port. An
    // empty path stays empty.
    if (!path.empty() && path.front() != '/') out += "/";
    out += path;
    if (const char* q = g_uri_get_query(uri)) {
        out += "?";
        out += q;
    }
    if (const char* f = g_uri_get_fragment(uri)) {
        out += "#";
        out += f;
    }
    // The getters return pointers owned by the parsed URI, so it may be released only after the
    // parts have been copied into the result.
    g_uri_unref(uri);
    return out;
}

// The link and logger are held by reference and the modules by plain pointer, so they must outlive
// the dispatcher. Handlers use the pointers without a null check: each module that an incoming
// message can reach has to be set.
Dispatcher::Dispatcher(Modules modules, Link& link, std::shared_ptr<task::SessionContext> ctx, logger::Logger& log)
    : m_(std::move(modules)), link_(link), ctx_(std::move(ctx)), log_(log)
{
}

// The decoded message lives in this coroutine's frame until the handler has finished, which lets
// handlers take references into it across their suspensions. An undecodable frame gets no answer:
// it closes a V1 link and is otherwise dropped.
asio::awaitable<void> Dispatcher::Handle(std::span<const uint8_t> frame)
{
    auto decoded = proto::WsDecodeMsg(frame);
    if (!decoded) {
        log_.Warning("Failed to decode message, %s", decoded.error().message());
        if (link_.ProtocolV1()) link_.Close();
        co_return;
    }
    Reply reply = co_await handle(*decoded);
    if (reply == Reply::Status) {
        Status sent = co_await m_.reporter->sendStatus(link_);
        (void)sent;  // the reporter logs its own failures
    } else if (reply == Reply::Close) {
        link_.Close();
    }
}

// Tests the message against one type at a time; a message holds exactly one, so the order of the
// tests does not affect the result. Where a branch stores a module's Status in st without looking
// at it, the Reply is the same on success and failure, and the controller has to judge from the
// status report.
asio::awaitable<Dispatcher::Reply> Dispatcher::handle(const proto::Message& msg)
{
    Status st;
    if (std::holds_alternative<proto::RequestStatus>(msg)) co_return Reply::Status;
    if (auto* m = std::get_if<proto::FirmwareUpdate>(&msg)) co_return co_await onFirmwareUpdate(*m);
    // The one handled request that is neither followed by a status report nor given an answer of
    // its own, whatever the outcome.
    if (std::holds_alternative<proto::FactoryDefault>(msg)) {
        st = co_await m_.firmware->FactoryDefault();
        co_return Reply::None;
    }
    if (auto* m = std::get_if<proto::PolicySettings>(&msg)) {
        st = co_await m_.files->ApplyPolicy(m->Settings, m->Hash);
        co_return Reply::Status;
    }
    if (auto* m = std::get_if<proto::ReadyForUse>(&msg)) {
        log_.Debug("Setting ready for use = %v", m->IsReady);
        co_await m_.softlock->SetReadyForUse(m->IsReady, m->HasPendingCheckout);
        co_return Reply::Status;
    }
    if (auto* m = std::get_if<proto::AssignUser>(&msg)) co_return co_await onAssignUser(*m);
    if (auto* m = std::get_if<proto::SetTime>(&msg)) co_return co_await onSetTime(*m);
    if (auto* m = std::get_if<proto::TransferEncryptionKey>(&msg)) {
        st = co_await m_.files->SetEncryptionKeyFile(m->Content, m->Hash);
        co_return Reply::Status;
    }
    if (std::holds_alternative<proto::RequestCSR>(msg)) co_return co_await onRequestCSR();
    if (auto* m = std::get_if<proto::SignedCert>(&msg)) co_return co_await onSignedCert(*m);
    if (auto* m = std::get_if<proto::RequestManifests>(&msg)) co_return co_await onRequestUpload(m->ScuID, true);
    if (auto* m = std::get_if<proto::RequestRecordings>(&msg)) co_return co_await onRequestUpload(m->ScuID, false);
    if (auto* m = std::get_if<proto::RescueKey>(&msg)) co_return co_await onRescueKey(*m);
    if (auto* m = std::get_if<proto::TransferCategories>(&msg)) {
        st = co_await m_.files->SetCategoriesFile(m->Categories, m->Hash);
        co_return Reply::Status;
    }
    if (auto* m = std::get_if<proto::LDXConfig>(&msg)) co_return co_await onLDXConfig(*m);
    if (std::holds_alternative<proto::RequestLDXStatus>(msg)) co_return co_await onRequestLDXStatus();
    if (std::holds_alternative<proto::ResetLDXStatus>(msg)) co_return co_await onResetLDXStatus();
    if (std::holds_alternative<proto::RequestHolsterStatus>(msg)) co_return co_await onRequestHolsterStatus();
    if (std::holds_alternative<proto::ResetHolsterStatus>(msg)) {
        log_.Debug("confirmed holster status receipt");
        st = co_await m_.holster->ConfirmStatusReceived();
        co_return Reply::Status;
    }
    if (auto* m = std::get_if<proto::Features>(&msg)) {
        st = co_await m_.files->SetFeaturesFile(m->ActiveFeatures, m->Hash);
        co_return Reply::Status;
    }
    if (auto* m = std::get_if<proto::ConfigureOffloadScu>(&msg)) {
        log_.Debug("setting offload SCU %q", m->ScuID);
        st = co_await m_.softlock->SetOffloadScu(m->ScuID);
        co_return Reply::Status;
    }
    // Reached by messages that decode properly but have no branch above. As with undecodable
    // frames, only a V1 link is closed.
    log_.Warning("Unknown message %s", proto::type_name(msg));
    co_return link_.ProtocolV1() ? Reply::Close : Reply::None;
}

// When the URL cannot be rewritten, the firmware module is not called at all, yet the controller
// still gets its status report.
asio::awaitable<Dispatcher::Reply> Dispatcher::onFirmwareUpdate(const proto::FirmwareUpdate& m)
{
    auto url = RewriteFirmwareUrl(m.Filename, m_.secure_endpoint);
    if (url) {
        // The outcome is the firmware module's to log; the controller learns it from later reports.
        Status st = co_await m_.firmware->HandleFWUpgradeMsg(*url, m.Version);
        (void)st;
    }
    co_return Reply::Status;
}

// A change of user clears the companion configuration before the new user is stored. The order
// matters: if clearing fails, the old id is still on file, so a repeated assignment sees the
// difference again and retries. With "u1" stored, assigning "u2" clears the configuration;
// assigning "u1" again keeps it but still rewrites the holster and user data. A missing user
// counts as an empty id, so unassigning when nobody is stored clears nothing.
asio::awaitable<Dispatcher::Reply> Dispatcher::onAssignUser(const proto::AssignUser& m)
{
    std::string stored = m_.files->StoredUserId();
    std::string incoming = m.User ? m.User->Id : std::string();
    if (stored != incoming) {
        proto::Bytes empty;
        Status cleared = co_await m_.companion->SetConfig(empty);
        if (!cleared) {
            log_.Error("Failed delete LDX config during user assignment: %v", cleared.error());
            co_return Reply::Close;
        }
    }
    Status st = co_await m_.holster->SetUserHolster(m.User);
    st = co_await m_.files->SetUser(m.User);
    co_return Reply::Status;
}

// The network time client is stopped first so that it cannot adjust the clock while it is being
// set. The result of SetTime is deliberately not tested: the client has to be started again even
// after a failure.
asio::awaitable<Dispatcher::Reply> Dispatcher::onSetTime(const proto::SetTime& m)
{
    co_await m_.time->StopNTPClient();
    Status st = co_await m_.time->SetTime(m.TimeUtc, m.TimeZone);
    (void)st;
    co_await m_.time->StartNTPClient();
    co_return Reply::Status;
}

// A request that cannot be created, encoded or sent closes the link; on success the CSR itself is
// the only answer.
asio::awaitable<Dispatcher::Reply> Dispatcher::onRequestCSR()
{
    log_.Info("Received CSR request");
    auto pem = co_await m_.certificates->CreateCSR();
    if (!pem) {
        log_.Error("failed to create CSR: %v", pem.error());
        co_return Reply::Close;
    }
    proto::CSR csr;
    csr.Csr = std::vector<uint8_t>(pem->begin(), pem->end());
    proto::Message out = std::move(csr);
    bool sent = co_await sendReply(out, "failed to encode CSR: %v", "failed to send CSR: %v");
    if (!sent) co_return Reply::Close;
    log_.Info("CSR sent");
    co_return Reply::None;
}

// Ends the session whether or not the installation succeeded; a failure only adds a log entry.
asio::awaitable<Dispatcher::Reply> Dispatcher::onSignedCert(const proto::SignedCert& m)
{
    log_.Info("Received signed certificate");
    Status st = co_await m_.certificates->InstallSignedCertificate(m.RootCA, m.ClientCert, m.CertGeneration);
    if (!st) log_.Error("failed to install certificate, %v", st.error());
    // The next session dials with whichever certificate files are then in place.
    co_return Reply::Close;
}

// Both kinds of upload pass the same lock check. An empty lock admits any controller, otherwise
// the ids must match: with the lock on "A", a request from "A" goes ahead and one from "B" is
// refused.
asio::awaitable<Dispatcher::Reply> Dispatcher::onRequestUpload(const std::string& scu_id, bool manifests)
{
    // Awaited before the lock is read, so the check below sees any change this call makes to it.
    co_await m_.softlock->ConnectedToScu(scu_id);
    std::string locked = m_.softlock->ScuOffloadLock();
    if (!locked.empty() && locked != scu_id) {
        log_.Info(manifests ? "Rejecting SCU %s for manifest offload (locked to %s)"
                            : "Rejecting SCU %s for recording offload (locked to %s)",
                  scu_id, locked);
        // The error state is set and the two other transfer states are cancelled in a single LED
        // change. The refusal is not reported to the controller: None sends nothing and leaves the
        // link open.
        std::vector<std::string> set{kTransferError};
        std::vector<std::string> cancel{kTransferComplete, kTransferInProgress};
        Status st = co_await m_.leds->ReplaceState(set, cancel);
        if (!st) log_.Error("error setting LED state 'TransferFailed': %v", st.error());
        co_return Reply::None;
    }
    if (manifests) {
        log_.Debug("Starting Manifest upload");
        // Only the manifest path takes the lock, and it waits for that before starting the upload.
        // The recordings path leaves the lock as it found it.
        Status st = co_await m_.softlock->SetScuLock(scu_id);
        (void)st;
        // Returns without waiting for the transfer, so the status report goes out while the upload
        // may still be running. The shared context stays alive with the task and lets the session
        // cancel it.
        m_.uploads->startManifestUpload(ctx_);
    } else {
        log_.Debug("Starting Recording upload");
        m_.uploads->startRecordingsUpload(ctx_);
    }
    co_return Reply::Status;
}

// A key that could not be stored produces no status report, unlike most other failures here, and
// the link stays open.
asio::awaitable<Dispatcher::Reply> Dispatcher::onRescueKey(const proto::RescueKey& m)
{
    log_.Debug("Storing new RescueKey");
    Status st = co_await m_.certificates->StoreRescueKey(m.PublicKey);
    if (!st) {
        log_.Error("failed to store public key, %v", st.error());
        co_return Reply::None;
    }
    co_return Reply::Status;
}

// A failed store is logged but answered like a success, with a status report.
asio::awaitable<Dispatcher::Reply> Dispatcher::onLDXConfig(const proto::LDXConfig& m)
{
    log_.Info("Received LDX config");
    Status st = co_await m_.companion->SetConfig(m.Content);
    if (!st) log_.Error("Failed to set LDX config: %v", st.error());
    co_return Reply::Status;
}

// No value also covers a missing status file, so asking for the status before one exists closes
// the link.
asio::awaitable<Dispatcher::Reply> Dispatcher::onRequestLDXStatus()
{
    log_.Info("Received LDX status request");
    auto content = co_await m_.companion->ReadStatus();
    if (!content) {
        log_.Error("Failed to read LDX status: %v", content.error());
        co_return Reply::Close;
    }
    proto::LDXStatus status;
    status.Content = std::move(*content);
    proto::Message out = std::move(status);
    bool sent = co_await sendReply(out, "Failed to encode LDX status: %v", "Failed to send LDX status: %v");
    if (!sent) co_return Reply::Close;
    log_.Info("Sent LDX status");
    co_return Reply::None;
}

// A failed deletion is only logged; the status report is sent either way.
asio::awaitable<Dispatcher::Reply> Dispatcher::onResetLDXStatus()
{
    Status st = co_await m_.companion->DeleteStatus();
    if (!st) log_.Error("Failed to delete LDX status: %v", st.error());
    co_return Reply::Status;
}

// Combines the stored user's id with the holster fields. Both may be empty, and the answer is
// still sent, so the controller hears back even without a user or a status file.
asio::awaitable<Dispatcher::Reply> Dispatcher::onRequestHolsterStatus()
{
    log_.Debug("received holster status request");
    proto::HolsterStatus status;
    status.UserID = m_.files->StoredUserId();
    status.Fields = co_await m_.holster->GetStatus();
    proto::Message out = std::move(status);
    bool sent = co_await sendReply(out, "Failed to encode holster status: %v", "Failed to send holster status: %v");
    if (!sent) co_return Reply::Close;
    log_.Debug("sent holster status");
    co_return Reply::None;
}

// The two texts are used as log formats with the error as their single argument, so each needs
// exactly one placeholder for it. Callers in this class turn false into closing the link.
asio::awaitable<bool> Dispatcher::sendReply(const proto::Message& out, const char* encode_fail, const char* send_fail)
{
    auto frame = proto::WsEncodeMsg(out);
    if (!frame) {
        log_.Error(encode_fail, frame.error());
        co_return false;
    }
    Status sent = co_await link_.Write(*frame);
    if (!sent) {
        log_.Error(send_fail, sent.error());
        co_return false;
    }
    co_return true;
}

} // namespace bwc::dispatcher
