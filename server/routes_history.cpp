// Each user's synced history: a signed push of changes, a signed pull of the changes after a cursor,
// the signed pages of the whole history for a machine that starts empty (or is behind the log's
// horizon), and a signed long poll that answers as soon as the log grows.
#include "server/database.h"
#include "server/routes_common.h"

#include <optional>
#include <tuple>

#include <chrono>
#include <memory>

namespace quenor::server {

namespace {

constexpr std::size_t MAX_CHANGES_PER_PUSH = 500;
constexpr int DEFAULT_PAGE = 500;
constexpr int MAX_PAGE = 2000;
// Keys are timestamps; anything much longer is not one of ours.
constexpr std::size_t MAX_KEY_BYTES = 128;
constexpr long long BYTES_PER_MB = 1024 * 1024;
// How long /history/news holds a request when nothing happens: well inside the idle time-outs of the
// proxies and NATs between a machine and its router.
constexpr int NEWS_WAIT_MS = 25'000;

// The page size asked for, or the default; nullopt when it is not a whole number in range.
std::optional<int> page_limit(const Json& body) {
    const auto it = body.find("limit");
    if (it == body.end())
        return DEFAULT_PAGE;
    if (!is_integer(*it) || *it < 1 || *it > MAX_PAGE)
        return std::nullopt;
    return it->get<int>();
}

// The cursor a pull or a wait for news starts after; nullopt when it is not a seq.
std::optional<long long> after_seq(const Json& body) {
    const auto after = body.find("after");
    if (after == body.end() || !is_integer(*after) || *after < 0)
        return std::nullopt;
    return after->get<long long>();
}

// A signed call that reads from a cursor: (user, body, after), or nothing once it has been answered
// (an unsigned call, or no cursor).
std::optional<std::tuple<std::string, Json, long long>>
signed_after(RouterContext& ctx, const HttpRequest& req, HttpResponse& res) {
    auto signed_body = verified_json_body(ctx, req, res);
    if (!signed_body)
        return std::nullopt;
    const auto after = after_seq(signed_body->second);
    if (!after) {
        reply_error(res, 400, "after must be a seq, 0 or more");
        return std::nullopt;
    }
    return std::make_tuple(std::move(signed_body->first), std::move(signed_body->second), *after);
}

} // namespace

void add_history_routes(HttpServer& http, RouterContext& ctx) {
    // Lives with the routes, so it stops with the HTTP server, before the store closes.
    Storage& store = ctx.db.storage();
    auto news = std::make_shared<HistoryNews>(
        [&store](const std::string& user) { return store.history_head(user).last_seq; },
        store.shared() ? HistoryNews::Await([&store](std::chrono::milliseconds timeout) {
            return store.await_history_notices(timeout);
        })
                       : HistoryNews::Await());

    add_route(http, "POST", "/history/push", [&ctx, news](const HttpRequest& req, HttpResponse& res) {
        const auto signed_body = verified_json_body(ctx, req, res);
        if (!signed_body)
            return;
        const auto& [user, body] = *signed_body;
        const auto list = body.find("changes");
        if (list == body.end() || !list->is_array() || list->empty() || list->size() > MAX_CHANGES_PER_PUSH)
            return reply_error(res, 400,
                               "changes must be a list of 1 to " + std::to_string(MAX_CHANGES_PER_PUSH) +
                                   " changes");
        std::vector<sync::Change> changes;
        changes.reserve(list->size());
        for (const Json& item : *list) {
            std::string why;
            auto change = sync::change_from_json(item, &why);
            if (!change)
                return reply_error(res, 400, "change " + std::to_string(changes.size()) + ": " + why);
            if (change->key.size() > MAX_KEY_BYTES)
                return reply_error(res, 400,
                                   "change " + std::to_string(changes.size()) + ": key is too long");
            // The router numbers changes; a seq sent along means nothing.
            change->seq = 0;
            changes.push_back(std::move(*change));
        }
        const long long quota = ctx.options.history_quota_mb * BYTES_PER_MB;
        const HistoryPushResult pushed = ctx.db.storage().push_history(user, std::move(changes), quota);
        if (pushed.quota_full)
            return reply_error(res, 507,
                               "the history is full: this account keeps up to " +
                                   std::to_string(ctx.options.history_quota_mb) + " MB of results");
        if (logged_new(pushed))
            news->logged(user, pushed.last_seq);
        Json answers = Json::array();
        for (const PushedChange& c : pushed.changes)
            answers.push_back(Json{{"id", c.id}, {"seq", c.seq}, {"key", c.key}, {"repeated", c.repeated}});
        reply(res, 200, Json{{"changes", std::move(answers)}, {"last_seq", pushed.last_seq}});
    });

    add_route(http, "POST", "/history/pull", [&ctx](const HttpRequest& req, HttpResponse& res) {
        const auto asked = signed_after(ctx, req, res);
        if (!asked)
            return;
        const auto& [user, body, after] = *asked;
        const auto limit = page_limit(body);
        if (!limit)
            return reply_error(res, 400,
                               "limit must be a whole number from 1 to " + std::to_string(MAX_PAGE));
        const HistoryPage page = ctx.db.storage().pull_history(user, after, *limit);
        // Changes after the cursor have left the log: only the whole history brings it up to date.
        if (after < page.compacted_through)
            return reply(res, 200, Json{{"reconcile", true}, {"last_seq", page.last_seq}});
        Json changes = Json::array();
        for (const std::string& text : page.changes)
            changes.push_back(Json::parse(text));
        reply(res, 200,
              Json{{"changes", std::move(changes)}, {"last_seq", page.last_seq}, {"more", page.more}});
    });

    add_route(http, "POST", "/history/records", [&ctx](const HttpRequest& req, HttpResponse& res) {
        const auto signed_body = verified_json_body(ctx, req, res);
        if (!signed_body)
            return;
        const auto& [user, body] = *signed_body;
        std::string after_key;
        if (const auto it = body.find("after_key"); it != body.end()) {
            if (!it->is_string() || it->get_ref<const std::string&>().size() > MAX_KEY_BYTES)
                return reply_error(res, 400, "after_key must be a record key");
            after_key = it->get<std::string>();
        }
        const auto limit = page_limit(body);
        if (!limit)
            return reply_error(res, 400,
                               "limit must be a whole number from 1 to " + std::to_string(MAX_PAGE));
        const RecordPage page = ctx.db.storage().history_records(user, after_key, *limit);
        Json records = Json::array();
        for (const auto& [key, state] : page.records)
            records.push_back(Json{{"key", key}, {"state", Json::parse(state)}});
        Json answer{{"records", std::move(records)}, {"last_seq", page.last_seq}, {"more", page.more}};
        if (page.total >= 0)
            answer["total"] = page.total;
        reply(res, 200, answer);
    });

    Route wait_for_news;
    wait_for_news.method = "POST";
    wait_for_news.path = "/history/news";
    wait_for_news.deferring_handler = [&ctx, news](const HttpRequest& req, HttpResponse& res,
                                                   Deferrer& deferrer) {
        const auto asked = signed_after(ctx, req, res);
        if (!asked)
            return;
        const auto& [user, body, after] = *asked;
        int wait_ms = NEWS_WAIT_MS;
        if (const auto it = body.find("wait_ms"); it != body.end()) {
            if (!is_integer(*it) || *it < 1 || *it > NEWS_WAIT_MS)
                return reply_error(
                    res, 400, "wait_ms must be a whole number from 1 to " + std::to_string(NEWS_WAIT_MS));
            wait_ms = it->get<int>();
        }
        const long long from = after;
        const auto answer = [](long long last_seq) {
            HttpResponse out;
            reply(out, 200, Json{{"last_seq", last_seq}});
            return out;
        };
        long long last_seq = ctx.db.storage().history_head(user).last_seq;
        if (last_seq > from)
            return reply(res, 200, Json{{"last_seq", last_seq}});
        const auto later = deferrer.defer(std::chrono::milliseconds(wait_ms), answer(last_seq));
        if (!later)
            return reply_retry_later(res, 503, "too many requests wait for news; try again shortly", 1);
        news->wait(user, HistoryNews::Waiter{
                             from, [later, answer](long long seq) { return later->send(answer(seq)); },
                             [later] { return later->waiting(); }});
        // Read again now that the wait is known: a push logged between the first look and the wait
        // told nobody.
        last_seq = ctx.db.storage().history_head(user).last_seq;
        if (last_seq > from)
            later->send(answer(last_seq));
    };
    http.add_route(std::move(wait_for_news));
}

} // namespace quenor::server
