// What Prometheus scrapes. Unsigned like the health routes, and answered on a worker: the scrape reads
// the store for the figures only it knows.
#include "server/metrics.h"
#include "server/routes_common.h"

namespace quenor::server {

void add_metrics_route(HttpServer& http, RouterMetrics& metrics) {
    add_route(http, "GET", METRICS_PATH, [&metrics](const HttpRequest&, HttpResponse& res) {
        res.status = 200;
        res.content_type = METRICS_TYPE;
        res.set_header("Cache-Control", "no-store");
        res.body = metrics.exposition();
    });
}

std::function<void(const AnsweredRequest&)> answer_counter(RouterMetrics& metrics) {
    return [&metrics](const AnsweredRequest& a) {
        metrics.count_request(a.route, a.method, a.status, std::chrono::duration<double>(a.took).count());
        // A job post is refused by its handler or before it runs (too large, too slow, the queue full);
        // the answer is the one place that sees them all.
        if (a.route == JOB_PATH && a.method == "POST")
            if (const auto reason = job_refusal_of(a.status))
                metrics.job_refused(*reason);
    };
}

} // namespace quenor::server
