// What a load balancer or a supervisor asks: is the process serving (/healthz), and can it do its work
// (/readyz: the database answers and holds the schema this router writes). Unsigned and small.
#include "server/database.h"
#include "server/routes_common.h"

namespace quenor::server {

void add_health_routes(HttpServer& http, RouterContext& ctx) {
    Route health;
    health.method = "GET";
    health.path = "/healthz";
    // Answered on the I/O thread: it must say the process serves even while every worker is busy.
    health.precheck = [](const HttpRequest&, HttpResponse& res) {
        reply(res, 200, Json{{"status", "ok"}});
        return true;
    };
    http.add_route(std::move(health));

    add_route(http, "GET", "/readyz", [&ctx](const HttpRequest&, HttpResponse& res) {
        const std::string problem = ctx.db.storage().readiness_problem();
        if (problem.empty())
            return reply(res, 200, Json{{"status", "ready"}});
        reply(res, 503, Json{{"status", "not ready"}, {"error", problem}});
    });
}

} // namespace quenor::server
