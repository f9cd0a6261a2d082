/*
 * Gives the route handlers their common ground: building replies, reading and verifying request
 * bodies, checking ids, and refusing requests with a wrong host or content type. A signed request
 * goes from verified_json_body through verify_signature and then json_object_body, so nothing is
 * parsed before the signature holds. Helpers that take a response write the error themselves and
 * signal it by nullopt, or by true in the head check; the caller must then return without replying
 * again. served_hosts prepares the list of names that make_head_check compares with the Host
 * header.
 */
#include "server/routes_common.h"

#include "core/billing.h"
#include "core/text_util.h"
#include "server/token_verifier.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>

namespace quenor::server {
namespace {

constexpr const char* HTML_TYPE = "text/html; charset=utf-8";

// The title is escaped here but body_html goes in as markup, so callers must escape every value
// they put into it.
std::string page(const std::string& title, const std::string& body_html) {
    return "<!doctype html><html><head><meta charset='utf-8'><title>" + html_escape(title) +
           "</title><style>body{font-family:sans-serif;max-width:32rem;margin:3rem auto;color:#222}"
           "button{font-size:1.1rem;padding:.6rem 1.4rem;border-radius:6px;border:1px solid #1C6B2A;"
           "background:#1C6B2A;color:#fff;cursor:pointer}.note{color:#666;font-size:.9rem}</style></"
           "head><body>" +
           body_html + "</body></html>";
}

// "application/json; charset=utf-8" -> "application/json".
std::string media_type(const std::string& content_type) {
    // Without a semicolon find gives npos and the whole text is kept. Parameters are dropped and
    // case is folded, so the result can be compared directly with the expected type.
    return lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
}

// An IPv6 literal counts only in square brackets, the form a Host header uses; the brackets are
// cut off before parsing. The buffer is sized for IPv6 and so also holds the four bytes of IPv4.
// Names such as localhost fail, as inet_pton resolves nothing.
bool is_ip_literal(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer) == 1;
    return inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

} // namespace

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Only A to Z change, whatever the locale, so the bytes of UTF-8 letters pass through untouched.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// JSON replies can carry secrets and balances, hence no-store on each of them.
void reply(HttpResponse& res, int status, const Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.content_type = JSON_TYPE;
    res.body = body.dump();
}

void reply_error(HttpResponse& res, int status, const std::string& why) {
    reply(res, status, Json{{"error", why}});
}

// The wait is given twice, in the body for clients that read the JSON and in the standard header
// for those that follow HTTP.
void reply_retry_later(HttpResponse& res, int status, const std::string& why, long long seconds) {
    reply(res, status, Json{{"error", why}, {"retry_after_seconds", seconds}});
    res.set_header("Retry-After", std::to_string(seconds));
}

void reply_page(HttpResponse& res, int status, const std::string& title, const std::string& body_html) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // The page is the router's own; nothing else may frame it, script it or receive its form.
    res.set_header(
        "Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.content_type = HTML_TYPE;
    res.body = page(title, body_html);
}

// Returns the single decoded segment behind prefix: with prefix "/a/", the path "/a/x%41" gives
// "xA". An empty rest, a further slash, a broken escape or a NUL gives nullopt. Slashes are looked
// for before decoding, so an encoded one counts as part of the segment's text, and callers still
// have to check the result's form.
std::optional<std::string> path_segment_after(const std::string& path, const std::string& prefix) {
    if (path.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string raw = path.substr(prefix.size());
    if (raw.empty() || raw.find('/') != std::string::npos)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // An escape cut off by the end of the text yields -1 and is refused like a bad digit,
        // without reading past the end. For "%41" the digits are 4 and 1, giving 4 * 16 + 1 = 65,
        // the letter A.
        const int hi = i + 1 < raw.size() ? hex_digit_value(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? hex_digit_value(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step moves past the percent sign.
        i += 2;
    }
    // A decoded %00 would end the text early wherever it is later used as a C string.
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

// Every body the router reads goes through the project's reader, whose nesting limit turns a
// hostile document into the same 400 as unreadable JSON.
std::optional<Json> json_object_body(const HttpRequest& req, HttpResponse& res) {
    Json body;
    try {
        body = json::parse(req.body);
    } catch (const std::exception&) {
        reply_error(res, 400, "request body is not valid JSON");
        return std::nullopt;
    }
    // Arrays, texts and bare numbers are valid JSON too, but callers look up members by name and
    // need an object.
    if (!body.is_object()) {
        reply_error(res, 400, "request body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// Here nullopt means success and a value is the reason for refusal, the reverse of the body
// readers. The body is passed as received, since parsing and writing it again could change bytes
// the signature covers.
std::optional<std::string> verify_signature(RouterContext& ctx, const HttpRequest& req,
                                            const std::string& user) {
    SignedRequest s{user, req.header(AUTH_HEADER), req.method, req.raw_path(), req.body};
    return ctx.verifier.verify(s, unix_now());
}

std::optional<std::pair<std::string, Json>> verified_json_body(RouterContext& ctx, const HttpRequest& req,
                                                               HttpResponse& res) {
    // Until the check below passes, this is only the name the client claims.
    std::string user = req.header(USER_HEADER);
    if (const auto why = verify_signature(ctx, req, user)) {
        reply_error(res, 401, *why);
        return std::nullopt;
    }
    auto body = json_object_body(req, res);
    if (!body)
        return std::nullopt;
    return std::make_pair(std::move(user), std::move(*body));
}

std::string money_text(long long cents) {
    return "$" + cents_text(cents);
}

bool is_integer(const Json& v) {
    return v.is_number_integer() || v.is_number_unsigned();
}

// Exactly 32 lowercase hex digits and the extension; regex_match needs the whole name to fit, so
// no slash or extra dot gets through. The pattern is compiled once, on first use.
bool is_tile_name(const std::string& name) {
    static const std::regex pattern("^[0-9a-f]{32}\\.qnr$");
    return std::regex_match(name, pattern);
}

bool is_id(const std::string& id) {
    static const std::regex pattern("^[0-9a-f]{32}$");
    return std::regex_match(id, pattern);
}

// Lists the Host values to accept, in lower case. Host "box" on port 8080 gives "box:8080" and
// "localhost:8080"; on port 80 the bare names are added as well, because clients leave out the
// default port.
std::vector<std::string> served_hosts(const std::string& host, int port, const std::string& public_base) {
    std::vector<std::string> out;
    auto add = [&out](std::string name, int on_port, int default_port) {
        name = lower_ascii(name);
        // A colon in a bare name means IPv6, which needs brackets to keep its own colons apart
        // from the port's.
        if (name.find(':') != std::string::npos && name.front() != '[')
            name = "[" + name + "]";
        out.push_back(name + ":" + std::to_string(on_port));
        if (on_port == default_port)
            out.push_back(name);
    };
    add(host, port, 80);
    add("localhost", port, 80);
    if (const auto start = public_base.find("://"); start != std::string::npos) {
        const bool tls = lower_ascii(public_base.substr(0, start)) == "https";
        const std::string authority =
            lower_ascii(public_base.substr(start + 3, public_base.find('/', start + 3) - (start + 3)));
        const auto colon = authority.rfind(':');
        // A closing bracket after the last colon means the colon belongs to an IPv6 literal and is
        // not followed by a port.
        const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
        // Both spellings of a default port are accepted: under https, "shop:443" also admits
        // "shop", and "shop" also admits "shop:443". Any other explicit port is accepted only as
        // written.
        if (has_port) {
            out.push_back(authority);
            if (authority.substr(colon + 1) == (tls ? "443" : "80"))
                out.push_back(authority.substr(0, colon));
        } else {
            out.push_back(authority);
            out.push_back(authority + (tls ? ":443" : ":80"));
        }
    }
    return out;
}

// The returned function owns its list and answers true when it has refused the request. The list
// must not be empty, as the 421 text quotes its first entry; served_hosts puts in at least two.
std::function<bool(const HttpRequest&, HttpResponse&)> make_head_check(std::vector<std::string> allowed_hosts,
                                                                       int bound_port, bool any_ip_host) {
    return [allowed_hosts = std::move(allowed_hosts), bound_port, any_ip_host](const HttpRequest& req,
                                                                               HttpResponse& res) {
        auto is_served_host = [&](const std::string& value) {
            const std::string host = lower_ascii(trim(value));
            if (std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end())
                return true;
            // With any_ip_host set, any IP literal followed by the bound port passes even if it is
            // not listed. The port must be spelled out, and the size test ensures something stands
            // before it.
            const std::string suffix = ":" + std::to_string(bound_port);
            return any_ip_host && host.size() > suffix.size() &&
                   host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                   is_ip_literal(host.substr(0, host.size() - suffix.size()));
        };
        // A page of another site, by a form or through a name that resolves to loopback (DNS
        // rebinding), names its own host and cannot send JSON without the browser asking for leave
        // first, which this router never gives.
        if (req.header_count("Host") != 1 || !is_served_host(req.header("Host"))) {
            reply_error(res, 421,
                        "this router answers only requests addressed to it (Host " + allowed_hosts.front() +
                            ")");
            return true;
        }
        // GET, HEAD and OPTIONS skip the content type check. Other methods must send JSON, apart
        // from the payment form, which a browser posts as form data.
        if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
            const bool pay_form = req.method == "POST" && req.raw_path() == PAY_PATH;
            const std::string wanted = pay_form ? FORM_TYPE : JSON_TYPE;
            // A missing or unreadable length converts to 0, and a chunked body has no length at
            // all, so Transfer-Encoding is tested too.
            const bool has_body = std::strtoull(req.header("Content-Length").c_str(), nullptr, 10) > 0 ||
                                  req.header_count("Transfer-Encoding") > 0;
            const std::string type = media_type(req.header("Content-Type"));
            // A request with neither body nor type passes, so a bare POST is possible. A body
            // without a type is refused, since the empty type differs from the wanted one.
            if ((has_body || !type.empty()) && type != wanted) {
                reply_error(res, 415, "request body must be " + wanted);
                return true;
            }
        }
        return false;
    };
}

// Leaves the pool and precheck at Route's defaults; routes that need either, such as sign-in, fill
// in a Route themselves.
void add_route(HttpServer& http, const char* method, const char* path,
               std::function<void(const HttpRequest&, HttpResponse&)> handler, bool prefix) {
    Route r;
    r.method = method;
    r.path = path;
    r.prefix = prefix;
    r.handler = std::move(handler);
    http.add_route(std::move(r));
}

} // namespace quenor::server
