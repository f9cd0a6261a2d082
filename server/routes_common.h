#pragma once
// What every route file uses: the router's shared parts, the answers in the router's forms, and the
// readers of paths and bodies.
#include "core/json_forms.h"
#include "server/http_server.h"
#include "server/http_types.h"
#include "server/options.h"
#include "server/request_guard.h"
#include "server/storage.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quenor::server {

class Database;
class TokenCounter;
class TokenVerifier;
class JobWorker;
class RouterMetrics;

inline constexpr const char* USER_HEADER = "X-Qnr-User";
inline constexpr const char* AUTH_HEADER = "X-Qnr-Auth";
inline constexpr const char* JSON_TYPE = "application/json";
inline constexpr const char* FORM_TYPE = "application/x-www-form-urlencoded";
inline constexpr const char* PAY_PATH = "/checkout/pay";
inline constexpr const char* JOB_PATH = "/route";
inline constexpr std::size_t ID_BYTES = 16; // session, checkout and tile ids: 128 random bits

// The parts of a running router the routes share; owned by the service, alive while it serves.
struct RouterContext {
    const ServiceOptions& options;
    Database& db;
    TokenCounter& tokens;
    TokenVerifier& verifier;
    JobWorker& jobs;
    std::string public_base;
    std::filesystem::path tiles_dir; // where an earlier version kept tile files; emptied at start
    UserRecord dummy_user;           // keeps failed logins of unknown names as slow as wrong passwords
    WindowLimiter failed_logins_by_address;
    WindowLimiter failed_logins_by_name;
    WindowLimiter registrations_by_address;
    RouterMetrics& metrics;
};

long long unix_now();
std::string lower_ascii(std::string text);

void reply(HttpResponse& res, int status, const Json& body);
void reply_error(HttpResponse& res, int status, const std::string& why);
// A refusal the client may retry after `seconds`.
void reply_retry_later(HttpResponse& res, int status, const std::string& why, long long seconds);
void reply_page(HttpResponse& res, int status, const std::string& title, const std::string& body_html);

// The one path segment after prefix, percent-decoded; nullopt when it is missing, holds a further
// "/" (the client encodes "/" inside ids), or carries a broken escape.
std::optional<std::string> path_segment_after(const std::string& path, const std::string& prefix);
// The body as a JSON object; nullopt once the 400 is answered.
std::optional<Json> json_object_body(const HttpRequest& req, HttpResponse& res);
// The signing user and the JSON object body of a signed call; nullopt once the refusal is answered.
std::optional<std::pair<std::string, Json>> verified_json_body(RouterContext& ctx, const HttpRequest& req,
                                                               HttpResponse& res);
// nullopt when the request's QNR1 token is good for user.
std::optional<std::string> verify_signature(RouterContext& ctx, const HttpRequest& req,
                                            const std::string& user);

std::string money_text(long long cents);
bool is_integer(const Json& v);
bool is_tile_name(const std::string& name);
bool is_id(const std::string& id);

// The Host header values a router bound to host:port (and linked as public_base) answers to.
std::vector<std::string> served_hosts(const std::string& host, int port, const std::string& public_base);
// Refuses, before any body is read, what a page of another site can send: a request that does not name
// this router in its Host (421), and a body that is not JSON (415; the checkout page's form excepted).
std::function<bool(const HttpRequest&, HttpResponse&)> make_head_check(std::vector<std::string> allowed_hosts,
                                                                       int bound_port, bool any_ip_host);

// A route answered on the worker pool.
void add_route(HttpServer& http, const char* method, const char* path,
               std::function<void(const HttpRequest&, HttpResponse&)> handler, bool prefix = false);

void add_auth_routes(HttpServer& http, RouterContext& ctx);
void add_job_routes(HttpServer& http, RouterContext& ctx);
void add_wallet_routes(HttpServer& http, RouterContext& ctx);
void add_history_routes(HttpServer& http, RouterContext& ctx);
void add_checkout_routes(HttpServer& http, RouterContext& ctx);
void add_health_routes(HttpServer& http, RouterContext& ctx);
// GET /metrics, unsigned: on the router's port, or alone on a listener of its own.
void add_metrics_route(HttpServer& http, RouterMetrics& metrics);
// What every answer adds to the figures: the request counts and times, and the refused job posts.
std::function<void(const AnsweredRequest&)> answer_counter(RouterMetrics& metrics);

} // namespace quenor::server
