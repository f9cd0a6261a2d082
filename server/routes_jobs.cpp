// Jobs: the signed post that charges and queues one, the result poll, and the tiles.
#include "core/atomic_file.h"
#include "core/billing.h"
#include "router/signing.h"
#include "server/accounts.h"
#include "server/database.h"
#include "server/job_checks.h"
#include "server/job_worker.h"
#include "server/metrics.h"
#include "server/router_service.h"
#include "server/routes_common.h"

namespace fs = std::filesystem;

namespace quenor::server {
namespace {

// The answer to an accepted post, and to every repeat of it: the first job's session id and where it
// stands now. 202 while it runs, 200 once finished, so the client polls /result either way.
void reply_accepted(RouterContext& ctx, HttpResponse& res, const JobRecord& job, bool repeated) {
    Json answer{{"session_id", job.sid},
                {"status", status_word(job)},
                {"total_tokens", job.total_tokens},
                {"cost_cents", job.cost_cents},
                {"balance_cents", ctx.db.balance(job.user_id).value_or(0)},
                {"rate_cents_per_1k", ctx.options.rate_cents_per_1k}};
    if (repeated)
        answer["repeated"] = true; // nothing was charged for this post
    reply(res, job.status == JobStatus::Processing ? 202 : 200, answer);
}

} // namespace

void add_job_routes(HttpServer& http, RouterContext& ctx) {
    add_route(http, "POST", JOB_PATH, [&ctx](const HttpRequest& req, HttpResponse& res) {
        const auto signed_body = verified_json_body(ctx, req, res);
        if (!signed_body)
            return;
        const auto& [user, body_object] = *signed_body;
        const Json* body = &body_object;
        const auto checked = check_job(*body, ctx.tokens);
        if (std::holds_alternative<std::string>(checked))
            return reply_error(res, 400, std::get<std::string>(checked));
        const ParsedJob& job = std::get<ParsedJob>(checked);
        if (job.user_id != user)
            return reply_error(res, 403, "user_id does not match X-Qnr-User");
        const auto ref = job_ref_of(*body);
        if (!ref)
            return reply_error(res, 400, "billing.ref must be \"job:\" followed by 32 hex digits");
        const long long rate = ctx.options.rate_cents_per_1k;
        const long long cost = quenor::cost_cents(job.total_tokens, rate);
        JobRecord record;
        record.sid = to_hex(random_bytes(ID_BYTES));
        record.user_id = user;
        record.cost_cents = cost;
        record.total_tokens = job.total_tokens;
        record.request_json = body->dump();
        // Canonical form, so a retry is recognised whatever spacing or member order it was sent with.
        const JobKey key{*ref, router::sha256_hex(json::canonical(*body))};
        JobRecord first;
        switch (ctx.db.create_job(record, key, &first)) {
        case CreateJobOutcome::Repeated:
            return reply_accepted(ctx, res, first, true);
        case CreateJobOutcome::RefConflict:
            return reply_error(res, 409,
                               "billing.ref " + key.ref +
                                   " already names another job of this user; a new job needs a new ref");
        case CreateJobOutcome::UnknownUser:
            return reply_error(res, 404, "unknown user");
        case CreateJobOutcome::InsufficientFunds: {
            const long long balance = ctx.db.balance(user).value_or(0);
            return reply(res, 402,
                         Json{{"error", "Insufficient funds: this job costs " + money_text(cost) +
                                            ", the balance is " + money_text(balance) + ". Top up first."},
                              {"cost_cents", cost},
                              {"balance_cents", balance},
                              {"rate_cents_per_1k", rate}});
        }
        case CreateJobOutcome::Created:
            break;
        }
        // Refusals are counted from the answer, with those the HTTP front makes before this runs.
        ctx.metrics.job_accepted();
        ctx.jobs.enqueue(record.sid, record.user_id);
        reply_accepted(ctx, res, record, false);
    });

    add_route(
        http, "GET", "/result/",
        [&ctx](const HttpRequest& req, HttpResponse& res) {
            const auto sid = path_segment_after(req.raw_path(), "/result/");
            if (!sid)
                return reply_error(res, 404, "unknown session");
            const std::string user = req.header(USER_HEADER);
            if (user.empty())
                return reply_error(res, 401, "missing X-Qnr-User header");
            if (req.header_count(AUTH_HEADER) > 0)
                if (const auto why = verify_signature(ctx, req, user))
                    return reply_error(res, 401, *why);
            const auto job = is_id(*sid) ? ctx.db.job(*sid) : std::nullopt;
            // Another user's session answers as unknown, so ids cannot be probed.
            if (!job || job->user_id != user)
                return reply_error(res, 404, "unknown session");
            // 404 like an unknown session, so the application stops polling, but saying why.
            if (job->status == JobStatus::Expired)
                return reply(res, 404,
                             Json{{"error", "this result was removed: finished results are kept " +
                                                std::to_string(ctx.options.result_retention_days) + " days"},
                                  {"status", "expired"},
                                  {"session_id", job->sid}});
            if (job->status == JobStatus::Processing)
                return reply(res, 202, Json{{"status", "pending"}, {"session_id", job->sid}});
            if (job->status == JobStatus::Failed)
                return reply(res, 200, Json{{"status", "failed"}, {"session_id", job->sid}});
            reply(res, 200,
                  Json{{"status", "done"},
                       {"session_id", job->sid},
                       {"selections", json::parse(job->result_json)},
                       {"balance_cents", ctx.db.balance(job->user_id).value_or(0)},
                       {"rate_cents_per_1k", ctx.options.rate_cents_per_1k}});
        },
        true);

    add_route(
        http, "GET", "/qnr/",
        [&ctx](const HttpRequest& req, HttpResponse& res) {
            const auto name = path_segment_after(req.raw_path(), "/qnr/");
            // Only names this router makes are served, so no name can reach outside the tile folder.
            if (!name || !is_tile_name(*name))
                return reply_error(res, 400, "invalid tile name");
            std::optional<std::string> bytes = ctx.db.storage().tile(*name);
            // A file an earlier version left, until the import at start has moved it; asked of the
            // store again after the folder, since the import removes a file once it is stored.
            if (!bytes) {
                const fs::path old_file = ctx.tiles_dir / *name;
                std::error_code ec;
                try {
                    if (fs::is_regular_file(old_file, ec))
                        bytes = read_file(old_file.string());
                } catch (const std::exception&) {
                    // Moved away between the look and the read.
                }
                if (!bytes)
                    bytes = ctx.db.storage().tile(*name);
            }
            if (!bytes)
                return reply_error(res, 404, "tile not found");
            res.status = 200;
            res.content_type = "application/octet-stream";
            res.body = std::move(*bytes);
        },
        true);
}

} // namespace quenor::server
