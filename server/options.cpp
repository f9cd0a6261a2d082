#include "server/options.h"

#include <cstdlib>
#include <limits>

namespace quenor::server {
namespace {

std::optional<long long> parse_integer(const std::string& text, long long min, long long max) {
    if (text.empty())
        return std::nullopt;
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::string default_data_dir() {
    const std::string xdg = env_or_empty("XDG_DATA_HOME");
    if (!xdg.empty())
        return xdg + "/quenor-router";
    const std::string home = env_or_empty("HOME");
    if (!home.empty())
        return home + "/.local/share/quenor-router";
    return "router-data";
}

std::string usage_text() {
    return "Usage: quenor-router [options]\n"
           "The local router of Quenor Browser: accounts, wallets, jobs and tiles over HTTP.\n\n"
           "  --host ADDRESS               address to bind (default 127.0.0.1; keep loopback unless you\n"
           "                               know why: /wallet, /qnr and the checkout page are unsigned)\n"
           "  --port N                     port to listen on (default 8787; 0 picks a free one)\n"
           "  --data-dir PATH              folder for router.db and the tiles\n"
           "                               (default $XDG_DATA_HOME/quenor-router or\n"
           "                               $HOME/.local/share/quenor-router)\n"
           "  --starting-credit-cents N    wallet balance of a new account (default 500)\n"
           "  --rate-cents-per-1k N        price in cents per 1,000 tokens (default 50)\n"
           "  --public-base URL            base address used in checkout links\n"
           "                               (default http://HOST:PORT)\n"
           "  --workers N                  job worker threads (default 2)\n"
           "  --pbkdf2-iterations N        work factor of new password hashes (default 600000)\n"
           "  --tokenizer-dir PATH         tokenizer rules that price jobs (default: resources/tokenizer\n"
           "                               beside the executable or above it, else the installed ones)\n"
           "  --help                       show this text\n";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    ServiceOptions& o = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--help" || name == "-h") {
            parsed.show_help = true;
            continue;
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inline_value)
                return inline_value;
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        auto fail = [&](const std::string& why) {
            parsed.error = why;
            return parsed;
        };
        const std::optional<std::string> v = value();
        if (!v)
            return fail("missing value for " + name);
        constexpr long long MAX_CENTS = std::numeric_limits<int>::max();
        if (name == "--host") {
            if (v->empty())
                return fail("--host must not be empty");
            o.host = *v;
        } else if (name == "--port") {
            const auto n = parse_integer(*v, 0, 65535);
            if (!n)
                return fail("--port must be a whole number from 0 to 65535");
            o.port = static_cast<int>(*n);
        } else if (name == "--data-dir") {
            if (v->empty())
                return fail("--data-dir must not be empty");
            o.data_dir = *v;
        } else if (name == "--starting-credit-cents") {
            const auto n = parse_integer(*v, 0, MAX_CENTS);
            if (!n)
                return fail("--starting-credit-cents must be a whole number of cents, 0 or more");
            o.starting_credit_cents = *n;
        } else if (name == "--rate-cents-per-1k") {
            const auto n = parse_integer(*v, 1, MAX_CENTS);
            if (!n)
                return fail("--rate-cents-per-1k must be a whole number of cents, 1 or more");
            o.rate_cents_per_1k = *n;
        } else if (name == "--public-base") {
            if (v->rfind("http://", 0) != 0 && v->rfind("https://", 0) != 0)
                return fail("--public-base must start with http:// or https://");
            o.public_base = *v;
            while (!o.public_base.empty() && o.public_base.back() == '/')
                o.public_base.pop_back();
        } else if (name == "--workers") {
            const auto n = parse_integer(*v, 1, 64);
            if (!n)
                return fail("--workers must be a whole number from 1 to 64");
            o.workers = static_cast<int>(*n);
        } else if (name == "--pbkdf2-iterations") {
            const auto n = parse_integer(*v, MIN_PBKDF2_ITERATIONS, 10'000'000);
            if (!n)
                return fail("--pbkdf2-iterations must be a whole number from 1000 to 10000000");
            o.pbkdf2_iterations = static_cast<int>(*n);
        } else if (name == "--tokenizer-dir") {
            if (v->empty())
                return fail("--tokenizer-dir must not be empty");
            o.tokenizer_dir = *v;
        } else {
            return fail("unknown option " + name);
        }
    }
    if (o.data_dir.empty())
        o.data_dir = default_data_dir();
    return parsed;
}

} // namespace quenor::server
