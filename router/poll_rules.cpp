/*
 * Turns the HTTP status and the body of a router answer into one decision about a job, with
 * separate rules for ordinary polls and for the watchdog's last look. Each kind has its own
 * parser, and its classifier takes the parsed body together with the HTTP status. No state is kept
 * between calls.
 */
#include "router/poll_rules.h"

#include "core/text_util.h"
#include "router/router_base.h"

#include <QString>

namespace quenor::pipeline {
namespace {

constexpr long HTTP_OK = 200;
constexpr long HTTP_ACCEPTED = 202;
constexpr long HTTP_UNAUTHORIZED = 401;
constexpr long HTTP_FORBIDDEN = 403;
constexpr long HTTP_NOT_FOUND = 404;

} // namespace

Json parse_poll_body(const std::string& body) {
    return router::answer_body(body, Json::object());
}

Json parse_final_check_body(const std::string& body) {
    return router::answer_body(body, router::invalid_json_answer(body, FINAL_CHECK_RAW_HEAD_CHARS));
}

// Lower-casing lets "PENDING" match the lower-case words that both classifiers compare with.
std::string status_of(const Json& body) {
    if (!body.is_object())
        return {};
    auto it = body.find("status");
    if (it == body.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>()).toLower().toStdString();
}

PollAction classify_poll(long http_status, const Json& body) {
    if (http_status == HTTP_ACCEPTED)
        return PollAction::Pending;
    if (http_status == HTTP_NOT_FOUND)
        return PollAction::NotFound;
    if (http_status != HTTP_OK || !body.is_object())
        return PollAction::Unexpected;
    const std::string status = status_of(body);
    if (status == "pending")
        return PollAction::Pending;
    if (status == "failed")
        return PollAction::Failed;
    // A 200 object with no status, or with one that is neither pending nor failed, ends up here.
    return PollAction::Finished;
}

FinalCheckAction classify_final_check(long http_status, const Json& body) {
    // Tested before the 200 rule, which would otherwise report a 401 as NotFound and hide a
    // credential problem.
    if (http_status == HTTP_UNAUTHORIZED || http_status == HTTP_FORBIDDEN)
        return FinalCheckAction::AuthRefused;
    if (http_status != HTTP_OK || !body.is_object())
        return FinalCheckAction::NotFound;
    const std::string status = status_of(body);
    if (status == "pending")
        return FinalCheckAction::Pending;
    if (status == "failed")
        return FinalCheckAction::Failed;
    return FinalCheckAction::Recovered;
}

} // namespace quenor::pipeline
