/*
 * Keeps the assistance file up to date for as long as a session lasts. Each round of the `syncer`
 * coroutine hands one blocking conditional request to the pool, waits for it and passes the
 * returned tag on to the next round. A failed round returns the tag it was given, so it is logged
 * and simply tried again after the usual period. The loop ends when the session's sleep reports
 * that the session is over.
 */
#include "docked/gnssassist/agnss.h"

#include "docked/common/logger/logger.h"
#include "docked/common/safeio/safeio.h"
#include "docked/https/https.h"
#include "docked/upload/ctx.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

namespace bwc::gnssassist {

namespace asio = boost::asio;

namespace {
logger::Logger& log()
{
    static logger::Logger l("main:");
    return l;
}
// Held over both the cancelled check and the write, so that downloads of two sessions cannot mix
// these steps.
std::mutex g_write_lock;

std::string percent_encode(const std::string& s)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: `isalnum` does not accept negative values, and the shift below
    // must give an index from 0 to 15. A "/" is 0x2F, so it becomes "%2F" from indexes 2 and 15.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace

std::string SourceUrl(const std::string& secure_endpoint, const std::string& hwid)
{
    return "https://" + secure_endpoint + "/gnss-assist/" + percent_encode(hwid);
}

Download downloadAGNSSFile(const websocket::TLSConfig& tls, const std::string& url, const std::string& etag,
                           const std::shared_ptr<task::SessionContext>& session, const Options& opt)
{
    auto u = https::ParseUrl(url);
    if (!u) return {etag, fail(u.error())};
    https::Headers headers;
    if (!etag.empty()) headers.emplace_back("If-None-Match", etag);
    auto resp = https::Get(*u, tls, headers, std::chrono::steady_clock::now() + opt.timeout);
    if (!resp) return {etag, fail(resp.error())};
    auto& r = **resp;
    if (r.Status() == 304) return {etag, {}};
    if (r.Status() != 200) return {etag, fail("status: " + r.StatusLine())};
    auto body = r.ReadAll(kMaxBody);
    if (!body) return {etag, fail(body.error())};
    std::lock_guard lock(g_write_lock);
    if (session && session->cancelled()) return {etag, fail("session ended before the file was written")};
    // If the write fails, the old tag is returned. Returning the new one would bring a 304 next
    // time for contents that were never stored.
    if (auto st = safeio::WriteFile(opt.target, std::string_view(*body), 0644, true); !st) return {etag, st};
    return {r.Header("Etag"), {}};
}

namespace {
asio::awaitable<void> syncer(std::shared_ptr<task::SessionContext> session, asio::any_io_executor pool,
                             websocket::TLSConfig tls, std::string url, Options opt)
{
    std::string etag;
    for (;;) {
        // Refers to the coroutine's locals, so its frame must stay alive until the job has
        // finished on the pool.
        auto job = [&] { return downloadAGNSSFile(tls, url, etag, session, opt); };
        Download d = co_await transfer::blocking(pool, job);
        etag = d.etag;
        if (!d.result) log().Info("failed to download AGNSS file: %v", d.result.error());
        if (!co_await session->sleep(opt.period)) co_return;
    }
}
} // namespace

void startAgnssSyncer(std::shared_ptr<task::SessionContext> session, asio::any_io_executor pool,
                      websocket::TLSConfig tls, std::string secure_endpoint, std::string hwid, Options opt)
{
    // Fetched first because `session` is moved away in the call below.
    auto ex = session->get_executor();
    std::string url = SourceUrl(secure_endpoint, hwid);
    asio::co_spawn(ex, syncer(std::move(session), std::move(pool), std::move(tls), std::move(url), std::move(opt)),
                   asio::detached);
}

} // namespace bwc::gnssassist
