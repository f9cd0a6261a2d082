#include "router/router_base.h"

#include "core/env.h"
#include "core/text_util.h"

namespace quenor::router {
namespace {

constexpr const char* ENV_ROUTER_BASE = "QNR_ROUTER_BASE";
constexpr const char* ENV_ROUTER_BASE_URL = "QNR_ROUTER_BASE_URL";

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

std::string percent_encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

} // namespace

// The variables are read as an "A or B or default" chain: a variable that is set but empty
// counts as unset. A value that is nothing but blanks or slashes would leave an empty base
// (every call then fails without reaching any router), so it also falls through to the next.
std::string main_window_base_url() {
    const std::string base = first_env_text({ENV_ROUTER_BASE, ENV_ROUTER_BASE_URL}, [](std::string value) {
        return without_trailing_slashes(trim(value));
    });
    return base.empty() ? std::string(DEFAULT_ROUTER_BASE) : base;
}

// Blanks are kept on purpose (the login screen's own rule); only an unset, empty or
// all-slash value falls back to the default, since an empty base can reach no router.
std::string login_base_url() {
    std::string base = without_trailing_slashes(env_text(ENV_ROUTER_BASE_URL));
    return base.empty() ? std::string(DEFAULT_ROUTER_BASE) : base;
}

std::string path_segment(std::string_view value) {
    // "." and ".." are unreserved but, as a whole segment, would be collapsed by the URL
    // parser and ask for a parent resource instead.
    if (value == "." || value == "..")
        return value.size() == 1 ? "%2E" : "%2E%2E";
    return percent_encode(value);
}

std::string query_value(std::string_view value) {
    return percent_encode(value);
}

std::string url_path(std::string_view url) {
    std::size_t start = 0;
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos && url.find_first_of("/?#") >= scheme)
        start = scheme + 3;
    // Skip the authority (host and port) up to the first "/", "?" or "#".
    const std::size_t path_start = url.find_first_of("/?#", start);
    if (path_start == std::string_view::npos || url[path_start] != '/')
        return {};
    const std::size_t path_end = url.find_first_of("?#", path_start);
    return std::string(
        url.substr(path_start, path_end == std::string_view::npos ? url.npos : path_end - path_start));
}

Json answer_body(const std::string& body) {
    return body.empty() ? Json::object() : json::parse(body);
}

Json answer_body(const std::string& body, const Json& unreadable) {
    try {
        return answer_body(body);
    } catch (const std::exception&) {
        return unreadable;
    }
}

Json invalid_json_answer(const std::string& body, std::size_t raw_head_chars) {
    Json invalid = Json::object();
    invalid["error"] = INVALID_JSON;
    if (raw_head_chars > 0)
        invalid["raw_head"] = utf8_prefix(body, raw_head_chars);
    return invalid;
}

bool falsy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
        return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
    case Json::value_t::boolean:
        return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return value.get<long long>() == 0;
    case Json::value_t::number_float:
        return value.get<double>() == 0.0;
    default:
        return false;
    }
}

const Json* answer_reason(const Json& answer, bool truthy_only) {
    if (!answer.is_object())
        return nullptr;
    for (const char* key : {"error", "why"}) {
        const auto it = answer.find(key);
        if (it == answer.end())
            continue;
        const bool unset = it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
        if (!unset && !(truthy_only && falsy(*it)))
            return &*it;
    }
    return nullptr;
}

} // namespace quenor::router
