/*
 * Turns the command line and a few environment variables into ServiceOptions, or into one error
 * message. The table VALUE_OPTIONS drives the work: parse_options() registers its names with Qt's
 * parser, and apply_values() hands each value to the entry that checks and stores it. Because the
 * message must concern the first word that is wrong as typed, misplaced words and refused values
 * are gathered as Findings with their positions, sorted, and the earliest error is taken. Defaults
 * and the environment are consulted only once no error is left. The caller must look at show_help
 * and error before using the options.
 */
#include "server/options.h"

#include "core/env.h"
#include "server/request_guard.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

namespace quenor::server {
namespace {

// Takes the text only if all of it is one decimal number within min and max, both included. Each
// failure gives nullopt, and the caller words the message.
std::optional<long long> parse_integer(const std::string& text, long long min, long long max) {
    if (text.empty())
        return std::nullopt;
    // stoll stops at the first character it cannot use and reports how many it took. For "80x"
    // that is 2 of 3, so the size check below refuses it instead of reading 80.
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        // Covers both text without a number and a number too large for long long.
        return std::nullopt;
    }
    if (used != text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// Latin-1 maps every byte to one character and back, so a path that is not UTF-8 reaches the router
// byte for byte.
QString from_bytes(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The way back from from_bytes(). Use it only on text that began there: a character outside
// Latin-1 has no byte to return to.
std::string to_bytes(const QString& text) {
    return text.toLatin1().toStdString();
}

// Ceiling for both the starting credit and the rate, so that either figure fits an int.
constexpr long long MAX_CENTS = std::numeric_limits<int>::max();

// The figures are unsigned and tell who is busy when; they are for the machine's own scraper (or a
// tunnel to it), not for the network.
bool is_loopback_host(const std::string& host) {
    // Compared as text and not looked up. inet_pton below does not resolve names either, so any
    // other host name is refused, even one that points to this machine.
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // Only ::1 passes; an IPv4 loopback address written in IPv6 form does not.
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// HOST:PORT, an IPv6 host in brackets: [::1]:9100.
std::string apply_metrics_address(const std::string& v, ServiceOptions& o) {
    const char* form = "--metrics-address must be HOST:PORT (IPv6 in brackets: [::1]:9100)";
    std::string host;
    std::string port;
    if (!v.empty() && v.front() == '[') {
        const auto close = v.find(']');
        // The bracket must be followed by a colon, which also keeps the index within the text. In
        // [::1]:9100 the bracket closes at 4, so the host is the 3 characters from 1 and the port
        // starts at 6.
        if (close == std::string::npos || close + 1 >= v.size() || v[close + 1] != ':')
            return form;
        host = v.substr(1, close - 1);
        port = v.substr(close + 2);
    } else {
        const auto colon = v.rfind(':');
        // Exactly one colon is allowed without brackets. In ::1:9100 nothing tells where the
        // address ends and the port begins, so it is refused rather than split at a guess.
        if (colon == std::string::npos || v.find(':') != colon)
            return form;
        host = v.substr(0, colon);
        port = v.substr(colon + 1);
    }
    const auto n = parse_integer(port, 0, 65535);
    // Also catches an empty port, as in "localhost:", because parse_integer() refuses empty text.
    if (host.empty() || !n)
        return form;
    if (!is_loopback_host(host))
        return "--metrics-address must be a loopback address (127.0.0.1, [::1] or localhost): /metrics is "
               "unsigned";
    // Stored only after all checks, so a refused address leaves the options as they were.
    o.metrics_host = host;
    o.metrics_port = static_cast<int>(*n);
    return {};
}

// Every option but --help takes a value; apply() stores it or says why it is refused.
struct ValueOption {
    // Without the leading dashes, as Qt's parser wants it; messages add them again.
    const char* name;
    // An empty return means accepted and stored; other text is the message for the user. It is a
    // plain function pointer, so the entries' lambdas cannot capture anything.
    std::string (*apply)(const std::string& value, ServiceOptions& o);
};

// A new entry is enough for the option to be registered, matched and applied. usage_text() is
// written by hand and must be extended separately.
const ValueOption VALUE_OPTIONS[] = {
    {"host",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         if (v.empty())
             return "--host must not be empty";
         o.host = v;
         return {};
     }},
    {"port",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         const auto n = parse_integer(v, 0, 65535);
         if (!n)
             return "--port must be a whole number from 0 to 65535";
         o.port = static_cast<int>(*n);
         return {};
     }},
    {"data-dir",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         // Refused here because an empty data_dir means "not given" to parse_options(), which
         // would then quietly put the default in its place.
         if (v.empty())
             return "--data-dir must not be empty";
         o.data_dir = v;
         return {};
     }},
    {"starting-credit-cents",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         const auto n = parse_integer(v, 0, MAX_CENTS);
         if (!n)
             return "--starting-credit-cents must be a whole number of cents, 0 or more";
         o.starting_credit_cents = *n;
         return {};
     }},
    {"rate-cents-per-1k",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         // Unlike the starting credit, the rate starts at 1, so a price of zero cannot be set.
         const auto n = parse_integer(v, 1, MAX_CENTS);
         if (!n)
             return "--rate-cents-per-1k must be a whole number of cents, 1 or more";
         o.rate_cents_per_1k = *n;
         return {};
     }},
    {"public-base",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         // The comparison is case-sensitive and looks only at the start; the rest of the address
         // is not checked here.
         if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0)
             return "--public-base must start with http:// or https://";
         o.public_base = v;
         // Drops all slashes at the end, so a base ending in /r// is kept as /r.
         while (!o.public_base.empty() && o.public_base.back() == '/')
             o.public_base.pop_back();
         return {};
     }},
    {"workers",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         const auto n = parse_integer(v, 1, 64);
         if (!n)
             return "--workers must be a whole number from 1 to 64";
         o.workers = static_cast<int>(*n);
         return {};
     }},
    {"pbkdf2-iterations",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         // The message below spells its limits out as text, so a change to MIN_PBKDF2_ITERATIONS
         // or to the upper bound must be repeated there.
         const auto n = parse_integer(v, MIN_PBKDF2_ITERATIONS, 10'000'000);
         if (!n)
             return "--pbkdf2-iterations must be a whole number from 1000 to 10000000";
         o.pbkdf2_iterations = static_cast<int>(*n);
         return {};
     }},
    {"result-retention-days",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         const auto n = parse_integer(v, 0, MAX_RESULT_RETENTION_DAYS);
         if (!n)
             return "--result-retention-days must be a whole number from 0 to " +
                    std::to_string(MAX_RESULT_RETENTION_DAYS);
         o.result_retention_days = static_cast<int>(*n);
         return {};
     }},
    {"history-quota-mb",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         // The lowest quota is 1; 0 is refused here, while the two day limits accept it as "keep
         // for ever".
         const auto n = parse_integer(v, 1, MAX_HISTORY_QUOTA_MB);
         if (!n)
             return "--history-quota-mb must be a whole number from 1 to " +
                    std::to_string(MAX_HISTORY_QUOTA_MB);
         o.history_quota_mb = *n;
         return {};
     }},
    {"history-horizon-days",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         const auto n = parse_integer(v, 0, MAX_HISTORY_HORIZON_DAYS);
         if (!n)
             return "--history-horizon-days must be a whole number from 0 to " +
                    std::to_string(MAX_HISTORY_HORIZON_DAYS);
         o.history_horizon_days = static_cast<int>(*n);
         return {};
     }},
    {"database",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         if (v.empty())
             return "--database must not be empty";
         // Either spelling of the scheme is taken. parse_options() repeats this test for the
         // environment variable, so the two must be changed together.
         if (v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0)
             return "--database must be a postgresql:// address (without it the router keeps router.db in "
                    "the data folder)";
         o.database = v;
         return {};
     }},
    {"signing-key-file",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         if (v.empty())
             return "--signing-key-file must not be empty";
         // Naming a file also keeps parse_options() from reading the key from the environment.
         o.signing_key_file = v;
         return {};
     }},
    {"tiles-dir",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         if (v.empty())
             return "--tiles-dir must not be empty";
         o.tiles_dir = v;
         return {};
     }},
    {"job-lease-seconds",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         // JobWorker::lease() turns these seconds into milliseconds, so the bounds here limit how
         // long a claimed job stays with its worker unrenewed.
         const auto n = parse_integer(v, 2, MAX_JOB_LEASE_SECONDS);
         if (!n)
             return "--job-lease-seconds must be a whole number from 2 to " +
                    std::to_string(MAX_JOB_LEASE_SECONDS);
         o.job_lease_seconds = static_cast<int>(*n);
         return {};
     }},
    {"tokenizer-dir",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         if (v.empty())
             return "--tokenizer-dir must not be empty";
         o.tokenizer_dir = v;
         return {};
     }},
    {"trusted-proxy",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         // An empty result is treated as "not an address". What is stored is the normalised form,
         // not the text as typed.
         const std::string address = normal_address(v);
         if (address.empty())
             return "--trusted-proxy must be an IPv4 or IPv6 address";
         // Adds to the list where the other options overwrite, so repeating --trusted-proxy names
         // several proxies.
         o.trusted_proxies.push_back(address);
         return {};
     }},
    {"register-per-hour",
     [](const std::string& v, ServiceOptions& o) -> std::string {
         const auto n = parse_integer(v, 0, MAX_REGISTER_PER_HOUR);
         if (!n)
             return "--register-per-hour must be a whole number from 0 to " +
                    std::to_string(MAX_REGISTER_PER_HOUR);
         o.register_per_hour = static_cast<int>(*n);
         return {};
     }},
    {"metrics-address", apply_metrics_address},
};

// Gives nullptr for "help", the one option the parser knows that is not in the table;
// apply_values() relies on this to skip it.
const ValueOption* find_value_option(const QString& name) {
    for (const ValueOption& option : VALUE_OPTIONS)
        if (name == QLatin1String(option.name))
            return &option;
    return nullptr;
}

// --name or --name=value: the inline value is split off only in the long form.
bool is_long_form_of(const std::string& word, const std::string& name) {
    // The character after the name decides: for "host", --host and --host=x match, but --hostname
    // has an n at index 6 and does not. The prefix test comes first and guarantees that this index
    // is within the word.
    return word.rfind("--" + name, 0) == 0 &&
           (word.size() == name.size() + 2 || word[name.size() + 2] == '=');
}

// What the parser found, placed back on the words as typed. The router has always read its words from
// left to right and stopped at the first it could not take; --help counts only when it comes first.
struct Finding {
    // Index into the words as typed, without the program's name; the findings are sorted by it.
    std::size_t at;
    std::string error; // empty: the help word
};

std::string stray_word_error(const std::vector<std::string>& args, std::size_t at) {
    const std::string& word = args[at];
    // Only a word with two dashes is cut at the equals sign, so --foo=1 is reported as --foo and
    // its value is not repeated in the message.
    const std::size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
    if (eq != std::string::npos)
        return "unknown option " + word.substr(0, eq);
    // Every option the router knows takes a value, so a stray last word reads as one without it.
    if (at + 1 == args.size())
        return "missing value for " + word;
    return "unknown option " + word;
}

// Words the parser could not place: unknown options, bare words (the router takes none) and "--", which
// ends the options for the parser but means nothing here. -h is left unknown to the parser, which would
// otherwise also take --h and -hh for help; the word "-h" alone is help.
void find_words_out_of_place(const std::vector<std::string>& args, const QCommandLineParser& parser,
                             const QCommandLineOption& help, std::vector<Finding>& found) {
    const QStringList unknown = parser.unknownOptionNames();
    const auto unknown_name = [&unknown](const std::string& name) {
        return unknown.contains(from_bytes(name));
    };
    // A "--" may be an option's value, so those are counted first. In "--host -- --" the count is
    // 1: the first "--" is passed over as the value, the second is reported as the separator.
    // Later ones no longer equal the count and add nothing.
    qsizetype dashes_as_values = 0, dashes_seen = 0;
    for (const ValueOption& option : VALUE_OPTIONS)
        dashes_as_values += parser.values(QString::fromLatin1(option.name)).count(QStringLiteral("--"));
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The parser must have reported h as unknown too; otherwise this "-h" was the value of an
        // option, as in "--host -h", and is not a call for help.
        if (a == "-h" && unknown_name("h")) {
            found.push_back({i, {}});
        } else if (parser.isSet(help) && is_long_form_of(a, "help")) {
            // The isSet test keeps a "--help" that was merely an option's value from counting when
            // help was not asked for.
            found.push_back({i, {}});
        } else if (a == "--") {
            // Each "--" before the separator was some option's value.
            if (dashes_seen++ == dashes_as_values)
                found.push_back({i, stray_word_error(args, i)});
        } else if (a.rfind("--", 0) == 0) {
            // Cuts out the name between the dashes and the equals sign: --foo=1 has it at 5, so 3
            // characters from 2 give foo. Without one, find() returns npos and the count is large
            // enough to take the rest of the word.
            if (unknown_name(a.substr(2, a.find('=') - 2)))
                found.push_back({i, stray_word_error(args, i)});
        } else if (a.size() > 1 && a[0] == '-') {
            // The parser splits -abc into a, b and c.
            if (std::any_of(a.begin() + 1, a.end(), [&](char c) { return unknown_name(std::string(1, c)); }))
                found.push_back({i, stray_word_error(args, i)});
        }
    }
    // Only the first bare word is reported, since a later one could not be the earliest error.
    const QStringList bare = parser.positionalArguments();
    if (!bare.isEmpty()) {
        const std::string word = to_bytes(bare.first());
        // The same text may occur earlier as a value. In "--host x x" a plain search would stop at
        // index 1, which is the host; the single bare word is the last one, index 2, and gets the
        // message for a last word.
        const bool alone_at_end = bare.size() == 1 && args.back() == word;
        const std::size_t at =
            alone_at_end ? args.size() - 1
                         : static_cast<std::size_t>(std::find(args.begin(), args.end(), word) - args.begin());
        found.push_back({at, stray_word_error(args, at)});
    }
}

// The first value that is refused or missing, in the order given; values that pass are stored, so the
// last of a repeated option wins.
std::optional<Finding> apply_values(const std::vector<std::string>& args, const QCommandLineParser& parser,
                                    ServiceOptions& o) {
    // optionNames() lists a repeated option once for each time it was given, and values() holds
    // its values in the same order. Counting the occurrences pairs each mention with its own
    // value.
    std::map<QString, qsizetype> seen;
    for (const QString& name : parser.optionNames()) {
        const ValueOption* option = find_value_option(name);
        if (option == nullptr)
            continue; // help
        const QStringList values = parser.values(name);
        const qsizetype occurrence = seen[name]++;
        // Fewer values than mentions means the last mention had none. In "--port 80 --port" the
        // second mention is occurrence 1 but there is one value, and the fault lies at the last
        // word, since only there can a value be lacking.
        if (occurrence >= values.size())
            return Finding{args.size() - 1, "missing value for --" + std::string(option->name)};
        // Writes straight into o, so after a refusal the options given earlier are already stored;
        // parsed.error tells the caller not to use them.
        std::string why = option->apply(to_bytes(values[occurrence]), o);
        if (why.empty())
            continue;
        // Counts down to the mention that was refused. In "--port 80 --port x" occurrence is 1:
        // the first --port lowers it to 0, the second matches, and the finding points at index 2.
        qsizetype word = occurrence;
        const auto typed = std::find_if(args.begin(), args.end(), [&](const std::string& a) {
            return is_long_form_of(a, option->name) && word-- == 0;
        });
        return Finding{static_cast<std::size_t>(typed - args.begin()), std::move(why)};
    }
    return std::nullopt;
}

} // namespace

// An empty variable counts as not set. With neither variable the folder is relative, so it depends
// on the directory the router is started from.
std::string default_data_dir() {
    const std::string xdg = env_text("XDG_DATA_HOME");
    if (!xdg.empty())
        return xdg + "/quenor-router";
    const std::string home = env_text("HOME");
    if (!home.empty())
        return home + "/.local/share/quenor-router";
    return "router-data";
}

// The defaults and limits quoted here are plain text, not read from ServiceOptions or
// VALUE_OPTIONS, and must be kept in step by hand. The same text goes to standard output for help
// and to standard error after a bad option.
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
           "  --result-retention-days N    days a finished result stays ready to collect; then its payload\n"
           "                               and tiles are removed (default 7; 0 keeps them for ever)\n"
           "  --history-quota-mb N         room for each user's synced history, in MB (default 1024)\n"
           "  --history-horizon-days N     days a synced change stays in its user's log; a machine away\n"
           "                               longer reads the whole history again (default 90; 0 keeps\n"
           "                               them for ever)\n"
           "  --tokenizer-dir PATH         tokenizer rules that price jobs (default: resources/tokenizer\n"
           "                               beside the executable or above it, else the installed ones)\n"
           "  --database URL               postgresql://... : keep everything in a PostgreSQL database\n"
           "                               that several router processes share (default: router.db in\n"
           "                               the data folder; also read from $QNR_ROUTER_DATABASE)\n"
           "  --signing-key-file PATH      with --database: the key from which sign-in secrets are\n"
           "                               derived, the same for every router (at least 32 bytes; also\n"
           "                               read from $QNR_ROUTER_SIGNING_KEY)\n"
           "  --tiles-dir PATH             a folder of tile files from routers before tiles were kept in\n"
           "                               the database, moved into it at start (default "
           "DATA-DIR/qnr_tiles)\n"
           "  --job-lease-seconds N        with --database: how long a job stays with the router that\n"
           "                               took it after that router stops answering (default 30)\n"
           "  --trusted-proxy ADDRESS      a load balancer in front of the router: on its connections the\n"
           "                               client's address is read from X-Forwarded-For (repeatable)\n"
           "  --register-per-hour N        new accounts one client address may open per hour (default 20;\n"
           "                               0: no limit)\n"
           "  --metrics-address HOST:PORT  serve the Prometheus figures (/metrics) there alone, on a\n"
           "                               loopback address; the router's port then answers 404 for them\n"
           "                               (default: /metrics on the router's port)\n"
           "  --help                       show this text\n";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    ServiceOptions& o = parsed.options;

    QCommandLineParser parser;
    const QCommandLineOption help(QStringLiteral("help"));
    parser.addOption(help);
    // Giving a value name is what makes the parser treat the option as taking a value, either
    // inline or as the next word.
    for (const ValueOption& option : VALUE_OPTIONS)
        parser.addOption(
            QCommandLineOption(QString::fromLatin1(option.name), QString(), QStringLiteral("value")));
    QStringList line{QStringLiteral("quenor-router")};
    for (const std::string& arg : args)
        line << from_bytes(arg);
    // parse(), not process(): the router prints its own messages and chooses its own exit codes, so the
    // parser's verdict is read from what it found rather than from its error text.
    parser.parse(line);

    std::vector<Finding> found;
    find_words_out_of_place(args, parser, help, found);
    if (std::optional<Finding> refused = apply_values(args, parser, o))
        found.push_back(std::move(*refused));
    // Puts the two passes into the order typed. Being stable, the sort leaves a misplaced word
    // ahead of a refused value at the same position.
    std::stable_sort(found.begin(), found.end(),
                     [](const Finding& a, const Finding& b) { return a.at < b.at; });
    // Help wins when no fault precedes it: "--port 80 --help" shows the help, "--bogus --help"
    // reports the unknown option. In "--help --bogus" both show_help and error are set, so the
    // caller must test show_help first, as main() does.
    parsed.show_help = !found.empty() && found.front().error.empty();
    const auto first_error =
        std::find_if(found.begin(), found.end(), [](const Finding& f) { return !f.error.empty(); });
    if (first_error != found.end()) {
        parsed.error = first_error->error;
        return parsed;
    }
    if (o.data_dir.empty())
        o.data_dir = default_data_dir();
    // The command line wins: the variable is read only when --database was not given.
    if (o.database.empty()) {
        const std::string from_env = env_text(DATABASE_ENV);
        if (!from_env.empty()) {
            if (from_env.rfind("postgresql://", 0) != 0 && from_env.rfind("postgres://", 0) != 0) {
                // The environment's value did not pass through VALUE_OPTIONS, so it is checked
                // here. The message names the variable and not its content, since a database
                // address may carry a password.
                parsed.error = std::string("$") + DATABASE_ENV + " must be a postgresql:// address";
                return parsed;
            }
            o.database = from_env;
        }
    }
    // A key file named on the command line takes precedence; the environment's key is not even
    // read then.
    if (o.signing_key_file.empty())
        o.signing_key = env_text(SIGNING_KEY_ENV);
    return parsed;
}

} // namespace quenor::server
