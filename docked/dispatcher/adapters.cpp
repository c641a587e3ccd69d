/*
 * Connects the dispatcher's coroutine interfaces to the controller's modules. Apart from the link
 * write and the stored user id, the methods here pass a lambda to task::offload with the worker
 * pool and wait for it, so file and bus work does not block the session's executor. The lambdas
 * capture arguments by reference, which relies on the awaiting coroutine, and the caller's objects
 * behind its parameters, staying alive until the work ends. Where the module returns a result it
 * is passed back; otherwise a default Status is returned, which says nothing about how the work
 * went.
 */
#include "docked/dispatcher/adapters.h"

#include "docked/timesync/timesync.h"

namespace bwc::dispatcher {

asio::awaitable<Status> ClientLink::Write(const proto::Frame& frame)
{
    Status st = co_await client_.Write(frame);
    co_return st;
}

// Takes over the pool executor, the apply function and the paths, but keeps only references to the
// two readers and the manager, which must therefore outlive this object.
FileStores::FileStores(asio::any_io_executor pool, category::CategoryReader& categories,
                       feature::FeatureReader& features, ldx::LDXConfigMgr& ldx, policy::ApplyFn apply,
                       FileStorePaths paths)
    : pool_(std::move(pool)), categories_(categories), features_(features), ldx_(ldx), apply_(std::move(apply)),
      paths_(std::move(paths))
{
}

// The returned Status is the same whether or not the policy was accepted, so a caller cannot use
// it to detect a rejected one.
asio::awaitable<Status> FileStores::ApplyPolicy(const proto::StringMap& settings, const proto::Bytes& hash)
{
    // Apply logs its own failures.
    co_await task::offload(pool_, [&] { policy::Apply(hash, settings, ldx_, apply_, paths_.policy); });
    co_return Status{};
}

// Reads the user file directly on the calling thread, as the interface makes this a plain function
// and not a coroutine. A failed read and a user with an empty id both come back as an empty
// string.
std::string FileStores::StoredUserId()
{
    auto u = user::get(paths_.user);
    return u ? u->Id : std::string();
}

// An empty optional is handed on unchanged, so the user module decides what having no user means
// on disk.
asio::awaitable<Status> FileStores::SetUser(const std::optional<proto::User>& user)
{
    co_await task::offload(pool_, [&] { user::Set(user, paths_.user); });
    co_return Status{};
}

asio::awaitable<Status> FileStores::SetEncryptionKeyFile(const proto::Bytes& content, const proto::Bytes& hash)
{
    co_await task::offload(pool_, [&] { encryption::SetEncryptionKeyFile(content, hash, paths_.encryption); });
    co_return Status{};
}

asio::awaitable<Status> FileStores::SetCategoriesFile(const std::optional<std::vector<proto::Category>>& categories,
                                                      const proto::Bytes& hash)
{
    co_await task::offload(pool_, [&] { categories_.SetCategoriesFile(categories, hash); });
    co_return Status{};
}

asio::awaitable<Status> FileStores::SetFeaturesFile(const std::optional<std::vector<std::string>>& features,
                                                    const proto::Bytes& hash)
{
    co_await task::offload(pool_, [&] { features_.SetFeaturesFile(features, hash); });
    co_return Status{};
}

// Unlike the setters above, this passes on the manager's own Status. The dispatcher depends on it:
// a failed clear during user assignment stops the assignment.
asio::awaitable<Status> FileStores::SetConfig(const proto::Bytes& content)
{
    Status st = co_await task::offload(pool_, [&] { return ldx_.SetConfig(content); });
    co_return st;
}

asio::awaitable<Result<proto::Bytes>> FileStores::ReadStatus()
{
    Result<proto::Bytes> r = co_await task::offload(pool_, [&] { return ldx_.ReadStatus(); });
    co_return r;
}

asio::awaitable<Status> FileStores::DeleteStatus()
{
    Status st = co_await task::offload(pool_, [&] { return ldx_.DeleteStatus(); });
    co_return st;
}

asio::awaitable<void> SoftLockAdapter::SetReadyForUse(bool ready, bool pending_checkout)
{
    co_await task::offload(pool_, [&] { lock_.SetReadyForUse(ready, pending_checkout); });
}

asio::awaitable<void> SoftLockAdapter::ConnectedToScu(const std::string& scu_id)
{
    co_await task::offload(pool_, [&] { lock_.ConnectedToScu(scu_id); });
}

asio::awaitable<Status> SoftLockAdapter::SetScuLock(const std::string& scu_id)
{
    co_await task::offload(pool_, [&] { lock_.SetScuLock(scu_id); });
    co_return Status{};
}

asio::awaitable<Status> SoftLockAdapter::SetOffloadScu(const std::string& scu_id)
{
    co_await task::offload(pool_, [&] { lock_.SetOffloadScu(scu_id); });
    co_return Status{};
}

asio::awaitable<Status> HolsterAdapter::SetUserHolster(const std::optional<proto::User>& user)
{
    co_await task::offload(pool_, [&] { service_.SetUserHolster(user); });
    co_return Status{};
}

// Folds an absent result into an empty map, so the dispatcher can still answer the controller,
// with no fields.
asio::awaitable<proto::StringMap> HolsterAdapter::GetStatus()
{
    std::optional<holster::StatusMap> fields = co_await task::offload(pool_, [&] { return service_.GetStatus(); });
    if (!fields) co_return proto::StringMap{};
    co_return std::move(*fields);
}

asio::awaitable<Status> HolsterAdapter::ConfirmStatusReceived()
{
    co_await task::offload(pool_, [&] { service_.ConfirmStatusReceived(); });
    co_return Status{};
}

asio::awaitable<void> TimeAdapter::StopNTPClient()
{
    co_await task::offload(pool_, [] { timesync::stopNTPClient(); });
}

// The module's call yields no outcome here, so the Status cannot show whether the clock was
// changed.
asio::awaitable<Status> TimeAdapter::SetTime(int64_t time_utc, const std::string& time_zone)
{
    co_await task::offload(pool_, [&] { timeservice::SetTime(time_utc, time_zone); });
    co_return Status{};
}

asio::awaitable<void> TimeAdapter::StartNTPClient()
{
    co_await task::offload(pool_, [] { timesync::startNTPClient(); });
}

} // namespace bwc::dispatcher
