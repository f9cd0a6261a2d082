// The wallet's balance, unsigned as the client's interface has it (see the README on loopback).
#include "server/database.h"
#include "server/routes_common.h"

namespace quenor::server {

void add_wallet_routes(HttpServer& http, RouterContext& ctx) {
    add_route(
        http, "GET", "/wallet/",
        [&ctx](const HttpRequest& req, HttpResponse& res) {
            const auto user = path_segment_after(req.raw_path(), "/wallet/");
            const auto balance = user ? ctx.db.balance(*user) : std::nullopt;
            if (!balance)
                return reply_error(res, 404, "unknown user");
            reply(res, 200,
                  Json{{"user_id", *user},
                       {"balance_cents", *balance},
                       {"rate_cents_per_1k", ctx.options.rate_cents_per_1k}});
        },
        true);
}

} // namespace quenor::server
