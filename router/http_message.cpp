/*
 * Parses an answer's body on request and turns the parser's exceptions into nullopt.
 */
#include "router/http_message.h"

#include <exception>

namespace quenor::http {

std::optional<Json> Response::json() const {
    if (body.empty())
        return std::nullopt;
    try {
        return json::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quenor::http
