/*
 * Fetches one assistance file per hardware id and remembers the ETag of what was stored.
 * StartDownload checks both URLs and hands them to run(), which loads the saved ETags, then takes
 * the ids in order and calls download() until an attempt succeeds or the attempts are used up.
 * download() compares ETags with a HEAD and issues a GET only on a difference; both requests go
 * through send(). The data file is written before its ETag is recorded, so an interruption between
 * the two costs a repeated download instead of marking an unstored file as current.
 */
#include "controller/vistrel/vistrel.h"

#include "docked/common/safeio/safeio.h"

#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bwc::vistrel {

std::string JoinPath(const std::string& target, const std::string& id)
{
    // The query is set aside first so that the id lands in the path, not behind the '?'. For
    // "/a//b/../c?x=1" and "4E2" the segments become a, c, 4E2 and the result is "/a/c/4E2?x=1".
    std::string path = target, query;
    if (auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q);
        path.erase(q);
    }
    path += "/" + id;
    std::vector<std::string> segments;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        if (seg == "..") {
            // A ".." with nothing left to remove is ignored, so the result cannot climb above the
            // root.
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (out.empty()) out = "/";
    return out + query;
}

namespace {

Result<https::Url> parse_absolute(const std::string& text)
{
    auto u = https::ParseUrl(text);
    if (!u) return fail(Error::wrap(std::move(u.error()), "malformed URL: %w"));
    return u;
}

} // namespace

std::pair<bool, std::string> Downloader::StartDownload(const std::string& server_url, const std::string& proxy_url)
{
    if (server_url.empty()) return {false, "no server url provided"};
    auto server = parse_absolute(server_url);
    // Only https: the caller's URL is trusted with nothing else (no plain http, no other scheme).
    if (server && server->scheme != "https")
        server = fail(failf("malformed URL: unsupported protocol scheme \"%s\" (https only)",
                            server->scheme.c_str()).error());
    if (!server) return {false, Error::wrap(std::move(server.error()), "malformed server url: %w").message()};
    std::optional<https::Url> proxy;
    // An empty proxy_url leaves the proxy unset. Otherwise only an http proxy is accepted; a parse
    // error and another scheme give the same text.
    if (!proxy_url.empty()) {
        auto p = parse_absolute(proxy_url);
        if (!p || p->scheme != "http") return {false, "malformed proxy"};
        proxy = *p;
    }
    auto st = run(*server, proxy);
    if (!st) return {false, st.error().message()};
    return {true, ""};
}

Result<EtagState> Downloader::readEtagFromDisk() const
{
    EtagState state;
    std::ifstream in(path(kStateFile), std::ios::binary);
    if (!in) {
        // No file yet means nothing was stored so far: the empty map makes run() treat each known
        // ETag as empty. Other open errors stop the run.
        if (errno == ENOENT) return state;
        return failf("open %s: %s", kStateFile, std::strerror(errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return failf("read %s: %s", kStateFile, std::strerror(errno));
    std::string text = ss.str();
    json_error_t err;
    json_t* root = json_loadb(text.data(), text.size(), 0, &err);
    if (!root) return failf("%s", err.text);
    json_t* map = json_object_get(root, "Map");
    // json_object_get returns null for a root that is not an object, so the root's type can still
    // be checked here. A missing or null Map passes, and the loop below then has no entries to
    // visit.
    if (!json_is_object(root) || (map && !json_is_object(map) && !json_is_null(map))) {
        json_decref(root);
        return fail("state is not an object of the form {\"Map\": {...}}");
    }
    const char* key;
    json_t* value;
    json_object_foreach(map, key, value)
    {
        if (!json_is_string(value)) {
            json_decref(root);
            return failf("ETag of %s is not a text", key);
        }
        state.Map[key] = json_string_value(value);
    }
    json_decref(root);
    return state;
}

Status Downloader::writeEtagToDisk(const EtagState& state) const
{
    json_t* map = json_object();
    // The _new setters take over the reference they are given, so releasing root later frees the
    // map and its strings too.
    for (const auto& [id, etag] : state.Map) json_object_set_new(map, id.c_str(), json_string(etag.c_str()));
    json_t* root = json_object();
    json_object_set_new(root, "Map", map);
    char* text = json_dumps(root, JSON_COMPACT | JSON_SORT_KEYS);
    json_decref(root);
    if (!text) return fail("encode state");
    std::string data(text);
    free(text);
    return safeio::WriteFile(path(kStateFile), std::string_view(data), 0600, true);
}

Status Downloader::run(const https::Url& server, const std::optional<https::Url>& proxy)
{
    log_.Debug("Using server: '%v'", server.scheme + "://" + server.authority + server.target);
    log_.Debug("Using proxy: '%v'", proxy ? proxy->scheme + "://" + proxy->authority : std::string());
    auto state = readEtagFromDisk();
    if (!state) return fail(Error::wrap(std::move(state.error()), "failed to read estate: %w"));
    // Ids are handled in order and the first one that uses up its attempts ends the run; ETags
    // recorded for ids before it are already on disk.
    for (const auto& id : kHardwareIds) {
        https::Url url = server;
        url.target = JoinPath(server.target, id);
        std::string known = state->Map.count(id) ? state->Map[id] : std::string();
        Status last;
        bool done = false;
        for (int attempt = 0; attempt < config_.attempts && !done; ++attempt) {
            auto etag = download(url, proxy, id, known);
            if (!etag) {
                last = fail(etag.error());
                std::this_thread::sleep_for(config_.retry_pause);
                continue;
            }
            // download() hands back the known ETag for an unchanged file, so there is nothing to
            // record.
            if (*etag == known) {
                done = true;
                break;
            }
            state->Map[id] = *etag;
            auto written = writeEtagToDisk(*state);
            if (written) {
                // known moves on only after the state file is written. After a failed write it
                // keeps the old ETag, so the next attempt sees a difference and downloads again.
                known = *etag;
                done = true;
            } else {
                // Counted as a failed attempt, without the pause; the data file is newer than its
                // recorded ETag and is fetched again next time.
                last = fail(Error::wrap(std::move(written.error()), "failed to write estate: %w"));
            }
        }
        if (!done) return last;
    }
    return {};
}

Result<std::unique_ptr<https::Response>> Downloader::send(https::Method m, const https::Url& url,
                                                          const std::optional<https::Url>& proxy)
{
    https::Options opt;
    opt.method = m;
    opt.proxy = proxy;
    opt.system_roots = true;
    opt.connect_timeout = config_.connect_limit;
    opt.handshake_timeout = config_.handshake_limit;
    // A new connection for every request; the deadline bounds the whole exchange, body included.
    auto resp = https::Send(url, std::nullopt, {{"Accept", "application/octet-stream"}},
                            std::chrono::steady_clock::now() + config_.request_limit, opt);
    if (!resp) return fail(resp.error());
    // Exactly 200 counts as success; a 204, for example, is an error and uses up one attempt in
    // run().
    if ((*resp)->Status() != 200) return failf("request failed with status code %s", (*resp)->StatusLine().c_str());
    return resp;
}

Result<Downloader::Head> Downloader::HeadRequest(const https::Url& url, const std::optional<https::Url>& proxy)
{
    auto resp = send(https::Method::Head, url, proxy);
    if (!resp) return fail(resp.error());
    return Head{(*resp)->Header("Etag")};
}

Result<Downloader::Got> Downloader::GetRequest(const https::Url& url, const std::optional<https::Url>& proxy)
{
    auto resp = send(https::Method::Get, url, proxy);
    if (!resp) return fail(resp.error());
    Got g;
    g.etag = (*resp)->Header("Etag");
    g.content_length = (*resp)->Header("Content-Length");
    // Checked before the body is read, so "12a" fails early. An empty value is accepted: the
    // length is only logged, and max_body is what limits the read.
    if (!g.content_length.empty() && g.content_length.find_first_not_of("0123456789") != std::string::npos)
        return failf("invalid Content-Length \"%s\"", g.content_length.c_str());
    auto body = (*resp)->ReadAll(config_.max_body);
    if (!body) return fail(body.error());
    g.body = std::move(*body);
    return g;
}

Result<std::string> Downloader::download(const https::Url& url, const std::optional<https::Url>& proxy,
                                         const std::string& id, const std::string& known)
{
    auto head = HeadRequest(url, proxy);
    if (!head) return fail(Error::wrap(std::move(head.error()), "failed to HEAD hwid " + id + ": %w"));
    // Unchanged, also when neither side has an ETag: such a server never gets a first download.
    if (head->etag == known) return known;
    auto got = GetRequest(url, proxy);
    if (!got) return fail(Error::wrap(std::move(got.error()), "failed to GET hwid " + id + ": %w"));
    log_.Debug("Downloaded file for %s with etag %v and content length %v", id, got->etag, got->content_length);
    auto st = safeio::WriteFile(path(id + kDataSuffix), std::string_view(got->body), 0644, true);
    if (!st) return fail(Error::wrap(std::move(st.error()), "failed to store file for hwid " + id + ": %w"));
    // The GET's own ETag is returned, not the HEAD's, because the file may change between the two
    // requests and this one came with the stored body.
    return got->etag;
}

} // namespace bwc::vistrel
