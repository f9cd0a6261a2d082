// Top-ups: the signed checkout, its status, and the stand-in payment page with its one form.
#include "core/text_util.h"
#include "server/accounts.h"
#include "server/database.h"
#include "server/router_service.h"
#include "server/routes_common.h"

namespace quenor::server {
namespace {

// Ids and tokens are written as hex digits, which never include this character, so the first one
// found in a ticket is the boundary between them.
constexpr char PAY_TICKET_SEPARATOR = '-';

} // namespace

void add_checkout_routes(HttpServer& http, RouterContext& ctx) {
    add_route(http, "POST", "/checkout", [&ctx](const HttpRequest& req, HttpResponse& res) {
        // The signature is checked before the body is parsed. A nullopt means the reply, 401 or
        // 400, is already written.
        const auto signed_body = verified_json_body(ctx, req, res);
        if (!signed_body)
            return;
        const auto& [user, body_object] = *signed_body;
        const Json* body = &body_object;
        if (!body->contains("user_id") || !(*body)["user_id"].is_string())
            return reply_error(res, 400, "user_id must be a text");
        // The comparison is exact, including case: the body must name the same user that the
        // signature was verified for, so one user cannot open a checkout in another's name.
        if ((*body)["user_id"].get<std::string>() != user)
            return reply_error(res, 403, "user_id does not match X-Qnr-User");
        // The type test comes first, so text or a fractional number is refused before any
        // conversion. Zero and negative amounts stop at the signed comparison, and the upper bound
        // is compared as unsigned so that a very large value is not misread as a small one. Only
        // after all this is the amount read as long long for the record.
        if (!body->contains("amount_cents") || !is_integer((*body)["amount_cents"]) ||
            ((*body)["amount_cents"].is_number_integer() && (*body)["amount_cents"].get<long long>() < 1) ||
            (*body)["amount_cents"].get<unsigned long long>() >
                static_cast<unsigned long long>(MAX_TOPUP_CENTS))
            return reply_error(
                res, 400, "amount_cents must be a whole number from 1 to " + std::to_string(MAX_TOPUP_CENTS));
        // An absent ref and an explicit null both leave this empty; any other value that is not a
        // text is an error.
        std::string ref;
        if (body->contains("ref") && !(*body)["ref"].is_null()) {
            if (!(*body)["ref"].is_string() || (*body)["ref"].get<std::string>().size() > MAX_REF_CHARS)
                return reply_error(res, 400,
                                   "ref must be a text of at most " + std::to_string(MAX_REF_CHARS) +
                                       " characters");
            ref = (*body)["ref"].get<std::string>();
        }
        // The fields are filled by position: sid, user, amount, ref, paid, pay token. The sid and
        // the token come from separate random draws, so knowing one tells nothing about the other.
        // The reply below gives out the sid but not the token, which appears only in the payment
        // page's form.
        CheckoutRecord c{
            to_hex(random_bytes(ID_BYTES)), user, (*body)["amount_cents"].get<long long>(), ref, false,
            to_hex(random_bytes(ID_BYTES))};
        ctx.db.create_checkout(c);
        reply(res, 200,
              Json{{"sid", c.sid},
                   {"checkout_url", ctx.public_base + "/checkout/pay?sid=" + c.sid},
                   {"status", "pending"},
                   {"amount_cents", c.amount_cents}});
    });

    add_route(http, "GET", "/checkout/status", [&ctx](const HttpRequest& req, HttpResponse& res) {
        const std::string sid = req.param("sid");
        if (sid.empty())
            return reply_error(res, 400, "sid is required");
        // A sid of the wrong shape never reaches the database and gets the same 404 as a
        // well-formed one that is not found. Only an empty sid is told apart, with a 400.
        const auto c = is_id(sid) ? ctx.db.checkout(sid) : std::nullopt;
        if (!c)
            return reply_error(res, 404, "unknown checkout");
        reply(res, 200,
              Json{{"sid", c->sid},
                   {"status", c->paid ? "paid" : "pending"},
                   {"amount_cents", c->amount_cents}});
    });

    // Viewing this page does not pay; it may at most store a missing token. The form then uses the
    // token assign_pay_token returns rather than the fresh random one, as that is what the store
    // holds for the checkout. Its relative action "pay" resolves to this same path, so it also
    // works when the public base has a path in front. Values from the record are escaped because
    // reply_page inserts the body as it is.
    add_route(http, "GET", "/checkout/pay", [&ctx](const HttpRequest& req, HttpResponse& res) {
        const std::string sid = req.param("sid");
        const auto c = is_id(sid) ? ctx.db.checkout(sid) : std::nullopt;
        if (!c)
            return reply_page(res, 404, "Checkout not found",
                              "<h1>Checkout not found</h1><p>No checkout has this id.</p>");
        // A paid checkout gets no form, so a reopened link offers nothing to submit.
        if (c->paid)
            return reply_page(res, 200, "Already paid",
                              "<h1>Already paid</h1><p>This top-up of " +
                                  html_escape(money_text(c->amount_cents)) +
                                  " was completed earlier. You can close this tab.</p>");
        // Checkouts made before pay tokens existed get theirs on first view.
        const std::string token = c->pay_token.empty()
                                      ? ctx.db.assign_pay_token(c->sid, to_hex(random_bytes(ID_BYTES)))
                                      : c->pay_token;
        // The form's one field carries the checkout id with the page's token: a page of another site
        // that learnt the id (it is in the link) still cannot post a payment, as it cannot read this page.
        reply_page(res, 200, "Quenor top-up",
                   "<h1>Quenor top-up</h1><p>Add <b>" + html_escape(money_text(c->amount_cents)) +
                       "</b> to the wallet of <b>" + html_escape(c->user_id) +
                       "</b>.</p><form method='post' action='pay'><input type='hidden' name='sid' value='" +
                       html_escape(c->sid + PAY_TICKET_SEPARATOR + token) + "'><button type='submit'>Pay " +
                       html_escape(money_text(c->amount_cents)) +
                       "</button></form><p class='note'>This is the local router's stand-in for a payment "
                       "provider: no money moves.</p>");
    });

    add_route(http, "POST", "/checkout/pay", [&ctx](const HttpRequest& req, HttpResponse& res) {
        const std::string ticket = req.param("sid");
        // The ticket is sid, separator, token. Without a separator split is npos, so substr(0,
        // split) takes the whole text as the sid and the token stays empty; the guard on the token
        // line matters because npos + 1 would wrap to 0 and copy the sid into the token.
        const std::size_t split = ticket.find(PAY_TICKET_SEPARATOR);
        const std::string sid = ticket.substr(0, split);
        const std::string token = split == std::string::npos ? std::string() : ticket.substr(split + 1);
        // The token is not compared here: pay_checkout receives both parts and reports the
        // outcome. A malformed sid skips the store and counts as Unknown.
        const PayOutcome outcome = is_id(sid) ? ctx.db.pay_checkout(sid, token) : PayOutcome::Unknown;
        switch (outcome) {
        case PayOutcome::Unknown:
            return reply_page(res, 404, "Checkout not found",
                              "<h1>Checkout not found</h1><p>No checkout has this id.</p>");
        case PayOutcome::WrongToken:
            return reply_page(res, 403, "Payment refused",
                              "<h1>Payment refused</h1><p>This payment was not sent from its checkout page. "
                              "Open the checkout link again and press Pay there.</p>");
        // A second press of the button or a reload of the result lands here, and is answered with
        // 200 because the payment did go through earlier.
        case PayOutcome::AlreadyPaid:
            return reply_page(
                res, 200, "Already paid",
                "<h1>Already paid</h1><p>Nothing was charged twice. You can close this tab.</p>");
        // The one outcome that leaves the switch; the other cases have returned, so the success
        // page below is reached after a payment alone.
        case PayOutcome::Paid:
            break;
        }
        reply_page(
            res, 200, "Payment complete",
            "<h1>Payment complete</h1><p>The wallet has been topped up. You can close this tab and return "
            "to Quenor.</p>");
    });
}

} // namespace quenor::server
