// Each user's synced history: a signed push of changes, a signed pull of the changes after a cursor,
// and the signed pages of the whole history for a machine that starts empty.
#include "server/database.h"
#include "server/routes_common.h"

namespace quenor::server {

namespace {

constexpr std::size_t MAX_CHANGES_PER_PUSH = 500;
constexpr int DEFAULT_PAGE = 500;
constexpr int MAX_PAGE = 2000;
// Keys are timestamps; anything much longer is not one of ours.
constexpr std::size_t MAX_KEY_BYTES = 128;
constexpr long long BYTES_PER_MB = 1024 * 1024;

// The page size asked for, or the default; nullopt when it is not a whole number in range.
std::optional<int> page_limit(const Json& body) {
    const auto it = body.find("limit");
    if (it == body.end())
        return DEFAULT_PAGE;
    if (!is_integer(*it) || *it < 1 || *it > MAX_PAGE)
        return std::nullopt;
    return it->get<int>();
}

} // namespace

void add_history_routes(HttpServer& http, RouterContext& ctx) {
    add_route(http, "POST", "/history/push", [&ctx](const HttpRequest& req, HttpResponse& res) {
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
        Json answers = Json::array();
        for (const PushedChange& c : pushed.changes)
            answers.push_back(Json{{"id", c.id}, {"seq", c.seq}, {"key", c.key}, {"repeated", c.repeated}});
        reply(res, 200, Json{{"changes", std::move(answers)}, {"last_seq", pushed.last_seq}});
    });

    add_route(http, "POST", "/history/pull", [&ctx](const HttpRequest& req, HttpResponse& res) {
        const auto signed_body = verified_json_body(ctx, req, res);
        if (!signed_body)
            return;
        const auto& [user, body] = *signed_body;
        const auto after = body.find("after");
        if (after == body.end() || !is_integer(*after) || *after < 0)
            return reply_error(res, 400, "after must be a seq, 0 or more");
        const auto limit = page_limit(body);
        if (!limit)
            return reply_error(res, 400,
                               "limit must be a whole number from 1 to " + std::to_string(MAX_PAGE));
        const HistoryPage page = ctx.db.storage().pull_history(user, after->get<long long>(), *limit);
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
        reply(res, 200,
              Json{{"records", std::move(records)}, {"last_seq", page.last_seq}, {"more", page.more}});
    });
}

} // namespace quenor::server
