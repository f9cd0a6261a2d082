#include "router/router_base.h"

#include "core/text_util.h"

#include <cstdlib>

namespace quenor::router {
namespace {

constexpr const char* ENV_ROUTER_BASE = "QNR_ROUTER_BASE";
constexpr const char* ENV_ROUTER_BASE_URL = "QNR_ROUTER_BASE_URL";

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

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
    for (const char* name : {ENV_ROUTER_BASE, ENV_ROUTER_BASE_URL}) {
        std::string base = without_trailing_slashes(trim(env_value(name)));
        if (!base.empty())
            return base;
    }
    return DEFAULT_ROUTER_BASE;
}

// Blanks are kept on purpose (the login screen's own rule); only an unset, empty or
// all-slash value falls back to the default, since an empty base can reach no router.
std::string login_base_url() {
    std::string base = without_trailing_slashes(env_value(ENV_ROUTER_BASE_URL));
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

} // namespace quenor::router
