/*
 * Picks requests apart for the routes: path and query out of the target, headers by name,
 * parameters out of form-encoded text. param() builds on the rest, running decode_form() over the
 * query and then, if needed, the body. Nothing is cached, so each call parses again.
 */
#include "server/http_types.h"

#include "core/text_util.h"

#include <strings.h>

namespace quenor::server {
namespace {

std::string decode_component(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
            continue;
        }
        // Both digits must lie inside the text: "%21" gives 2 * 16 + 1 = 33, an exclamation mark,
        // while in "x%2" the bound fails and the percent sign is copied as it stands.
        const int hi = c == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            out += c;
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> decode_form(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        // Splitting comes before decoding, so an escaped & or = stays inside its name or value.
        // "a=1&&b" gives a with "1" and b with an empty value; the empty piece between them is
        // dropped.
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            out.emplace_back(decode_component(piece.substr(0, eq)),
                             eq == std::string::npos ? std::string()
                                                     : decode_component(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

std::string HttpRequest::raw_path() const {
    return target.substr(0, target.find('?'));
}

std::string HttpRequest::query() const {
    const std::size_t mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::string HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

std::size_t HttpRequest::header_count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers)
        n += strcasecmp(key.c_str(), name.c_str()) == 0 ? 1 : 0;
    return n;
}

std::string HttpRequest::param(const std::string& name) const {
    // The first match wins even when its value is empty, so "?a=" hides an a in the body.
    for (const auto& [key, value] : decode_form(query()))
        if (key == name)
            return value;
    const std::string type = header("Content-Type");
    // 33 is the length of the type's name, so a trailing "; charset=utf-8" still matches.
    if (strncasecmp(type.c_str(), "application/x-www-form-urlencoded", 33) == 0)
        for (const auto& [key, value] : decode_form(body))
            if (key == name)
                return value;
    return {};
}

void HttpResponse::set_header(std::string name, std::string value) {
    // Replaces only the first match and keeps the spelling its name already had.
    for (auto& [key, old] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            old = std::move(value);
            return;
        }
    headers.emplace_back(std::move(name), std::move(value));
}

} // namespace quenor::server
