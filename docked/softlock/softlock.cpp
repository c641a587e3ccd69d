/*
 * Each dock or connection event is reduced to one of three outcomes: indication stopped, not-ready
 * indication running, or lights off and the operation state requested. An event edits its flag
 * under a mutex and releases it; update() then takes a snapshot of both flags and acts on it with
 * neither mutex held. The setters of persisted values rewrite both status files but do not
 * re-evaluate, so a changed readiness takes effect at the next event. The indication is a
 * coroutine tied to its callers by a cancel context and the flags under feedback_mu_.
 */
#include "docked/softlock/softlock.h"

#include "base/dbus.h"
#include "docked/common/logger/logger.h"
#include "docked/common/safeio/safeio.h"
#include "docked/protocol/bwcprotocol.h"
#include "docked/storeutil/storeutil.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <jansson.h>


#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace bwc::softlock {

namespace {

logger::Logger& log()
{
    static logger::Logger l("softlock:");
    return l;
}

// Two wrappers around the same Persisted, so that overload resolution picks which fields
// log_format prints. Both hold a reference and must not outlive the value.
struct SessionRecord {
    const Persisted& p;
};
struct StateRecord {
    const Persisted& p;
};
void log_format(std::string& out, const SessionRecord& r, bool names)
{
    out += names ? "{ReadyForUse:" : "{";
    out += r.p.ReadyForUse ? "true}" : "false}";
}
// For lock A and offload controller B: "{LockedToScu:A OffloadScu:B}" with names, "{A B}" without.
void log_format(std::string& out, const StateRecord& r, bool names)
{
    out += (names ? "{LockedToScu:" : "{") + r.p.LockedToScu + (names ? " OffloadScu:" : " ") + r.p.OffloadScu + "}";
}

// The first JSON value of the file, as an object; ENOENT is reported with its errno code.
Result<json_t*> load(const std::string& path)
{
    // The read error is passed on as it is, so that read_files() can still tell a missing file
    // from a broken one.
    auto text = storeutil::read_file(path);
    if (!text) return fail(text.error());
    json_error_t err;
    // The flag ends parsing after the first value, so {"ReadyForUse":true} followed by garbage
    // still loads.
    json_t* root = json_loadb(text->data(), text->size(), JSON_DISABLE_EOF_CHECK, &err);
    if (!root) return failf("%s: %s", path.c_str(), err.text);
    if (!json_is_object(root) && !json_is_null(root)) {
        // The error return hands out no object, so the reference has to be dropped here.
        json_decref(root);
        return failf("%s: not a JSON object", path.c_str());
    }
    // The caller owns this reference and has to json_decref it.
    return root;
}

// An absent or null member is a success that leaves `out` as it was, so the earlier value stands;
// any other non-boolean is an error.
Status read_bool(json_t* obj, const char* key, bool& out)
{
    json_t* v = storeutil::member(obj, key);
    if (!v || json_is_null(v)) return {};
    if (!json_is_boolean(v)) return failf("%s is not a boolean", key);
    out = json_is_true(v);
    return {};
}

// Follows the same contract as read_bool: absent or null keeps the old text.
Status read_text(json_t* obj, const char* key, std::string& out)
{
    json_t* v = storeutil::member(obj, key);
    if (!v || json_is_null(v)) return {};
    if (!json_is_string(v)) return failf("%s is not a string", key);
    out.assign(json_string_value(v), json_string_length(v));
    return {};
}

} // namespace

std::string encode_session(const Persisted& p)
{
    return std::string("{\"ReadyForUse\":") + (p.ReadyForUse ? "true" : "false") + "}";
}

std::string encode_state(const Persisted& p)
{
    std::string out = "{\"LockedToScu\":";
    // Ids are free text and need escaping: A"1 is stored as "A\"1".
    bwcprotocol::append_json_string(out, p.LockedToScu);
    out += ",\"OffloadScu\":";
    bwcprotocol::append_json_string(out, p.OffloadScu);
    return out + "}";
}

Status change_state_on_bus()
{
    // A missing bus and a failed call both come back as an error, so update() treats them alike.
    auto bus = dbus::system_bus();
    if (!bus) return fail(bus.error());
    auto r = dbus::call(bus->get(), "com.norv.Ranfel1", "/com/norv/Ranfel1", "com.norv.Ranfel1", "ChangeState",
                        g_variant_new("(u)", kOperationState), nullptr, kChangeStateTimeoutMs);
    if (!r) return fail(r.error());
    return {};
}

std::shared_ptr<SoftLock> SoftLock::NewSoftLock(Deps deps, Options options)
{
    // The object has to be owned by a shared_ptr because indication() calls shared_from_this();
    // the private constructor rules out make_shared.
    auto s = std::shared_ptr<SoftLock>(new SoftLock(std::move(deps)));
    s->feature_disabled_ = options.feature_disabled;
    s->read_only_ = options.feature_disabled;
    s->disable_sound_ = options.sound_disabled;
    s->read_files();
    // Must follow read_files(), which would otherwise overwrite these values. OffloadScu keeps
    // what the file held.
    if (s->feature_disabled_) {
        s->persisted_.ReadyForUse = true;
        s->persisted_.LockedToScu.clear();
    }
    return s;
}

void SoftLock::read_files()
{
    std::lock_guard lock(persisted_mu_);
    auto read_one = [&](const std::string& path, bool session) -> Status {
        auto root = load(path);
        if (!root) return fail(root.error());
        // Fields are read into a copy that is committed after all of them parsed: a good
        // LockedToScu next to a numeric OffloadScu changes neither.
        Persisted p = persisted_;
        Status r = session ? read_bool(*root, "ReadyForUse", p.ReadyForUse)
                           : read_text(*root, "LockedToScu", p.LockedToScu);
        if (r && !session) r = read_text(*root, "OffloadScu", p.OffloadScu);
        json_decref(*root);
        if (!r) return fail(Error::wrap(std::move(r.error()), path + ": %w"));
        persisted_ = p;
        if (session) log().Debug("Read %+v from %s", SessionRecord{persisted_}, path);
        else log().Debug("Read %+v from %s", StateRecord{persisted_}, path);
        return {};
    };
    Status first = read_one(deps_.paths.session, true);
    Status second = read_one(deps_.paths.state, false);
    Status result = !second ? second : first;
    // A missing file is no reason for a warning; the defaults simply stay.
    if (!result && !storeutil::missing(result.error()))
        log().Warning("failed to read softlock status: %v", result.error());
}

// `change` runs with persisted_mu_ held, so it must not call a getter of this class: the mutex is
// not recursive. When read_only_ is set it is not run at all, which SetReadyForUse() relies on.
void SoftLock::persisted_change(const std::function<void(Persisted&)>& change)
{
    std::lock_guard lock(persisted_mu_);
    if (read_only_) return;
    change(persisted_);
    std::optional<Error> failure;
    auto write = [&](const std::string& path, const std::string& text) {
        auto w = safeio::WriteFileWithOwner(path, std::string_view(text), 0640, true, safeio::kUnchanged, safeio::kUnchanged);
        // A failed write does not stop the other one, and the first failure is the one logged. The
        // new values stay in memory either way.
        if (!w && !failure) failure = w.error();
    };
    log().Debug("Writing %+v to %s", StateRecord{persisted_}, deps_.paths.state);
    // Writing under the lock keeps the files in the same order as the changes when two setters run
    // at once.
    write(deps_.paths.state, encode_state(persisted_));
    log().Debug("Writing %+v to %s", SessionRecord{persisted_}, deps_.paths.session);
    write(deps_.paths.session, encode_session(persisted_));
    if (failure) log().Warning("failed to update softlock status: %v", *failure);
}

// The inner scope releases state_mu_ before update() locks it again; holding it across the call
// would deadlock.
void SoftLock::state_change(const std::function<void(bool&)>& change)
{
    {
        std::lock_guard lock(state_mu_);
        change(docked_);
    }
    update();
}

void SoftLock::update()
{
    bool docked, ready;
    {
        // state_mu_ before persisted_mu_, as in Locked(); a reversed order in one place could
        // deadlock.
        std::lock_guard s(state_mu_);
        std::lock_guard p(persisted_mu_);
        docked = docked_;
        ready = persisted_.ReadyForUse;
    }
    if (docked) {
        stop_indication();
    } else if (!ready) {
        start_indication();
    } else {
        stop_indication();
        (void)deps_.lights->SetLight(lightctl::kAllLedsOff);
        // This call may block for up to kChangeStateTimeoutMs with the default request, so no
        // mutex is held here.
        if (Status r = deps_.request_operation(); !r) {
            log().Error("Failed to request the operation state: %v", r.error());
            deps_.on_reboot_failure();
        }
    }
}

void SoftLock::Docked()
{
    log().Debug("Docked firing");
    {
        std::lock_guard lock(feedback_mu_);
        // Set before the re-evaluation, so a cycle that starts before the cancellation beeps
        // without vibrating.
        disable_vibrator_ = true;
    }
    state_change([](bool& d) { d = true; });
    log().Debug("Docked fired");
}

void SoftLock::Undocked()
{
    log().Debug("Undocked firing");
    {
        std::lock_guard lock(feedback_mu_);
        // Cleared before update() can start the indication, so its first cycle vibrates too.
        disable_vibrator_ = false;
    }
    state_change([](bool& d) { d = false; });
    log().Debug("Undocked fired");
}

void SoftLock::ConnectedToScu(const std::string& scu)
{
    if (scu.empty()) return;
    // The empty change leaves docked_ alone; the call is made for its re-evaluation.
    state_change([](bool&) {});
}

void SoftLock::DisconnectedFromScu() { state_change([](bool&) {}); }

void SoftLock::SetReadyForUse(bool ready, bool pending_checkout)
{
    // Stays false when the lock is read-only and the change is skipped; the user-assigned light is
    // then left alone, while the checkout light is still updated.
    bool shown = false;
    persisted_change([&](Persisted& p) {
        p.ReadyForUse = ready;
        shown = true;
    });
    if (shown) (void)deps_.lights->SetUserAssigned(ready);
    (void)deps_.lights->SetReadyForCheckout(ready && pending_checkout);
}

bool SoftLock::ReadyForUse() const
{
    std::lock_guard lock(persisted_mu_);
    return persisted_.ReadyForUse;
}

bool SoftLock::Locked() const
{
    std::lock_guard s(state_mu_);
    std::lock_guard p(persisted_mu_);
    return !persisted_.ReadyForUse;
}

void SoftLock::SetScuLock(const std::string& scu)
{
    persisted_change([&](Persisted& p) { p.LockedToScu = scu; });
}

std::string SoftLock::ScuLock() const
{
    std::lock_guard lock(persisted_mu_);
    return persisted_.LockedToScu;
}

void SoftLock::SetOffloadScu(const std::string& scu)
{
    persisted_change([&](Persisted& p) { p.OffloadScu = scu; });
}

std::string SoftLock::OffloadScu() const
{
    std::lock_guard lock(persisted_mu_);
    return persisted_.OffloadScu;
}

// The lock taken for an upload wins over the configured controller: locked to B with C configured
// gives B. Empty means neither is set.
std::string SoftLock::ScuOffloadLock() const
{
    std::lock_guard lock(persisted_mu_);
    return persisted_.LockedToScu.empty() ? persisted_.OffloadScu : persisted_.LockedToScu;
}

bool SoftLock::AcceptsOffloadFrom(const std::string& scu) const
{
    std::string lock = ScuOffloadLock();
    // With no lock at all, any controller is accepted.
    return lock.empty() || lock == scu;
}

// Turns false as soon as a stop is requested, possibly before the task has reset its LED state.
bool SoftLock::indicating() const
{
    std::lock_guard lock(feedback_mu_);
    return indicate_ != nullptr;
}

void SoftLock::start_indication()
{
    log().Debug("start feedback");
    {
        std::lock_guard lock(feedback_mu_);
        // A repeated call while indicating does nothing, so a connection event does not restart
        // the three cycles.
        if (!indicate_) {
            indicate_ = task::SessionContext::create(deps_.ex);
            asio::co_spawn(deps_.ex, indication(indicate_), asio::detached);
        }
    }
    log().Debug("started feedback");
}

void SoftLock::stop_indication()
{
    log().Debug("stopping feedback");
    {
        std::lock_guard lock(feedback_mu_);
        if (indicate_) {
            // Cancelling only signals the task, which holds its own reference to the context and
            // cleans up later on the executor.
            indicate_->cancel();
            indicate_.reset();
        }
    }
    log().Debug("stopped feedback");
}

asio::awaitable<void> SoftLock::indication(std::shared_ptr<task::SessionContext> stop)
{
    using namespace asio::experimental::awaitable_operators;
    // Keeps the object alive across the suspensions below, since the offloaded lambdas use `this`.
    auto self = shared_from_this();
    // The previous indication clears its LED state before this one sets it.
    co_await turn_.lock();
    // The stop may have come while waiting for the turn; such a task neither sets nor resets the
    // LED state.
    if (!stop->cancelled()) {
        co_await task::offload(deps_.pool, [this] { (void)deps_.lights->ReplaceLight({lightctl::kUnassignedTaken}, {}); });
        int cycles = 0;
        while (!stop->cancelled()) {
            // After the last cycle the loop keeps sleeping without playing, which holds the LED
            // state until the stop.
            if (cycles < kIndicationCycles) {
                bool sound, vibrator;
                {
                    std::lock_guard lock(feedback_mu_);
                    sound = !disable_sound_;
                    vibrator = !disable_vibrator_;
                }
                // Sound off silences the vibrator as well.
                if (sound) {
                    co_await task::offload(deps_.pool, [this, vibrator] {
                        if (vibrator) deps_.feedback->PerformFeedback(feedbackctl::kVibratorS2);
                        deps_.feedback->PerformFeedback(feedbackctl::kBeeperS2);
                    });
                }
                ++cycles;
            }
            auto period = std::chrono::duration_cast<task::Clock::duration>(kIndicationPeriod);
            (void)co_await (deps_.clock->sleep(period) || stop->wait());
        }
        // Has to finish before the turn is released, or this reset could undo the LED state set by
        // the next indication.
        co_await task::offload(deps_.pool, [this] { (void)deps_.lights->ResetSoftLocked(); });
    }
    turn_.unlock();
}

} // namespace bwc::softlock
