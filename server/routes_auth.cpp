// Registration and sign-in. Both hash a password (PBKDF2, hundreds of milliseconds of CPU by design),
// so they run on the hashing pool, whose bounded queue turns a flood into quick 503s instead of a wait
// for every other request; failed sign-ins and registrations are limited per client before any
// hashing is queued.
#include "server/accounts.h"
#include "server/database.h"
#include "server/metrics.h"
#include "server/routes_common.h"
#include "server/token_verifier.h"

namespace quenor::server {
namespace {

// The user name and password of a register or login body; nullopt once the error is answered.
std::optional<std::pair<std::string, std::string>> credentials_body(const HttpRequest& req,
                                                                    HttpResponse& res) {
    // A nullopt from json_object_body means the error reply is already in res, so this returns at
    // once and must not write another one.
    const auto body = json_object_body(req, res);
    if (!body)
        return std::nullopt;
    const auto username = body->find("username");
    const auto password = body->find("password");
    // The two end() tests come before the type tests, because dereferencing a missing member's
    // iterator would be undefined. A number or null in either place gets the same 400 as an absent
    // member.
    if (username == body->end() || !username->is_string() || password == body->end() ||
        !password->is_string()) {
        reply_error(res, 400, "username and password are required");
        return std::nullopt;
    }
    return std::make_pair(username->get<std::string>(), password->get<std::string>());
}

// A nullopt wait means no limit applies, and false lets the caller go on. Otherwise the 429 is
// written and true tells the caller to stop. A wait of 30 gives "Too many failed sign-ins; try
// again in 30 s", with 30 passed on for the retry fields too.
bool refuse_if_limited(HttpResponse& res, std::optional<long long> wait, const std::string& why) {
    if (!wait)
        return false;
    reply_retry_later(res, 429, why + "; try again in " + std::to_string(*wait) + " s", *wait);
    return true;
}

constexpr const char* TOO_MANY_FAILURES = "Too many failed sign-ins";
constexpr const char* TOO_MANY_REGISTRATIONS = "Too many new accounts from this address";

} // namespace

// The stored lambdas hold ctx by reference, so ctx must outlive the server they are registered
// with.
void add_auth_routes(HttpServer& http, RouterContext& ctx) {
    Route reg;
    reg.method = "POST";
    reg.path = "/auth/register";
    reg.pool = RoutePool::Hashing;
    // This asks only whether the address is blocked now and counts nothing; the handler does the
    // counting with take().
    reg.precheck = [&ctx](const HttpRequest& req, HttpResponse& res) {
        return refuse_if_limited(
            res, ctx.registrations_by_address.blocked_for(req.client_address, GuardClock::now()),
            TOO_MANY_REGISTRATIONS);
    };
    reg.handler = [&ctx](const HttpRequest& req, HttpResponse& res) {
        const auto credentials = credentials_body(req, res);
        if (!credentials)
            return;
        const auto& [username, password] = *credentials;
        // These checks come before take(), so a request refused for its form neither uses up the
        // address's allowance nor costs a hash.
        if (username.empty() || password.empty())
            return reply_error(res, 400, "Username and password cannot be empty.");
        if (!is_valid_username(username))
            return reply_error(res, 400, USERNAME_RULE);
        if (!is_valid_password(password))
            return reply_error(res, 400, PASSWORD_RULE);
        // Counted here, where the hashing starts, so a burst queued before the limit was reached stops too.
        if (refuse_if_limited(res, ctx.registrations_by_address.take(req.client_address, GuardClock::now()),
                              TOO_MANY_REGISTRATIONS))
            return;
        // From here the request has been counted, so a name that turns out to be taken still costs
        // one registration and one hash. The record is complete before create_user runs, and
        // create_user alone decides whether the name is free, without a separate lookup first.
        const UserRecord user = make_user_record(username, password, ctx.options.pbkdf2_iterations);
        if (ctx.db.create_user(user, ctx.options.starting_credit_cents) == CreateUserOutcome::Exists)
            return reply_error(res, 409, "Username already taken.");
        reply(res, 201,
              Json{{"ok", true},
                   {"user_id", username},
                   {"balance_cents", ctx.options.starting_credit_cents},
                   {"rate_cents_per_1k", ctx.options.rate_cents_per_1k}});
    };
    http.add_route(std::move(reg));

    Route login;
    login.method = "POST";
    login.path = "/auth/login";
    login.pool = RoutePool::Hashing;
    // Only the address can be checked at this point; the limit by name needs the body, which the
    // handler reads.
    login.precheck = [&ctx](const HttpRequest& req, HttpResponse& res) {
        return refuse_if_limited(
            res, ctx.failed_logins_by_address.blocked_for(req.client_address, GuardClock::now()),
            TOO_MANY_FAILURES);
    };
    login.handler = [&ctx](const HttpRequest& req, HttpResponse& res) {
        const auto credentials = credentials_body(req, res);
        if (!credentials)
            return;
        const auto& [username, password] = *credentials;
        if (username.empty() || password.empty())
            return reply_error(res, 400, "Username and password are required.");
        // One reading of the clock serves both block checks below. They repeat the address check
        // because other sign-ins may have failed while this request waited in the queue.
        const auto now = GuardClock::now();
        // Names compare without regard to case, and so do their limits.
        const std::string name_key = lower_ascii(username);
        if (refuse_if_limited(res, ctx.failed_logins_by_address.blocked_for(req.client_address, now),
                              TOO_MANY_FAILURES) ||
            refuse_if_limited(res, ctx.failed_logins_by_name.blocked_for(name_key, now),
                              std::string(TOO_MANY_FAILURES) + " for this user"))
            return;
        // Every refusal of the credentials goes through here, so an overlong field, an unknown
        // name and a wrong password get the same 401 and count against both address and name. The
        // clock is read again because hashing may have taken a while since now was set.
        auto failed = [&] {
            ctx.metrics.failed_signin();
            ctx.failed_logins_by_address.record(req.client_address, GuardClock::now());
            ctx.failed_logins_by_name.record(name_key, GuardClock::now());
            reply_error(res, 401, "Invalid username or password.");
        };
        // Input over the length limits is turned away before the lookup and the hash, but still
        // counts as a failed sign-in.
        if (username.size() > MAX_USERNAME_CHARS || password.size() > MAX_PASSWORD_BYTES)
            return failed();
        const auto user = ctx.db.find_user(username);
        // With no such user, the password is checked against dummy_user and the comma operator
        // discards the result for false. An unknown name thus also costs a password check and does
        // not stand out by a quick answer.
        const bool good =
            user ? verify_password(*user, password) : (verify_password(ctx.dummy_user, password), false);
        if (!good)
            return failed();
        // The stored user_id is used from here on, not the name as typed, since the two may differ
        // in case.
        const std::string secret = ctx.verifier.issue_secret(user->user_id);
        reply(res, 200,
              Json{{"user_id", user->user_id},
                   {"hmac_secret", secret},
                   {"balance_cents", ctx.db.balance(user->user_id).value_or(0)},
                   {"rate_cents_per_1k", ctx.options.rate_cents_per_1k}});
    };
    http.add_route(std::move(login));
}

} // namespace quenor::server
