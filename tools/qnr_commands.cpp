/*
 * Runs the qnr subcommands: it looks the first word up in a table, lets Qt split the remaining
 * words into options and files, checks them against the command's entry, and only then calls its
 * function. The functions rely on those checks and read required options without testing for them.
 * They report failure by throwing, and run_qnr turns each exception into one line on err and an
 * exit code.
 */
#include "tools/qnr_commands.h"

#include "core/atomic_file.h"
#include "core/json_forms.h"
#include "router/signing.h"
#include "tiles/qnr_container.h"
#include "tools/image_info.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>

namespace quenor::tools {
namespace {

// The summary of sign in the command table spells this name out again, so both have to change
// together.
constexpr const char* SECRET_VARIABLE = "QNR_SECRET";

// For mistakes that only the command itself can see, such as two options that exclude each other.
// Unlike other exceptions it leads to the usage line and EXIT_USAGE.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One row of the command table. Options are spelled with their dashes, and the same spelling is
// the key in the map handed to run. The positional limits are inclusive and are checked before run
// is called.
struct Command {
    const char* usage;
    const char* summary;
    std::vector<std::string> value_options; // options that take a value
    std::size_t min_positional, max_positional;
    std::function<int(const std::vector<std::string>&, const std::map<std::string, std::string>&,
                      std::istream&, std::ostream&)>
        run;
};

// Error texts can hold line breaks (parser messages); the tool promises one line per error.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// Keeps an option that was not given (nullopt) apart from one given with an empty value.
std::optional<std::string> option(const std::map<std::string, std::string>& opts, const std::string& name) {
    const auto it = opts.find(name);
    if (it == opts.end())
        return std::nullopt;
    return it->second;
}

// "-" reads the stream to its end, so only one input of a run can come from it.
std::string read_input(const std::string& path, std::istream& in) {
    if (path == "-")
        return {std::istreambuf_iterator<char>(in), {}};
    return read_file(path);
}

// Prints the metadata first and then one line such as "image: PNG, 2048 bytes, 64x32 pixels". The
// pixel part is left out when the header gives no size.
int inspect(const std::vector<std::string>& pos, const std::map<std::string, std::string>&, std::istream&,
            std::ostream& out) {
    const tiles::QnrTile tile = tiles::read_qnr_file(pos[0]);
    const ImageInfo info = image_info(tile.image);
    out << json::indented(tile.metadata) << '\n';
    out << "image: " << info.media_type << ", " << tile.image.size() << " bytes";
    if (info.size)
        out << ", " << info.size->first << "x" << info.size->second << " pixels";
    out << '\n';
    return EXIT_OK;
}

int extract(const std::vector<std::string>& pos, const std::map<std::string, std::string>& opts,
            std::istream&, std::ostream&) {
    const tiles::QnrTile tile = tiles::read_qnr_file(pos[0]);
    write_file_atomic(*option(opts, "-o"), tile.image);
    return EXIT_OK;
}

// Image and metadata are both read and measured before the container is written, so a refused
// input leaves the output file untouched.
int pack(const std::vector<std::string>& pos, const std::map<std::string, std::string>& opts,
         std::istream& in, std::ostream&) {
    const std::string image = read_input(pos[0], in);
    // The reader refuses what the format's limits exclude, so the tool does not write it.
    if (image.empty())
        throw std::runtime_error("image is empty: " + pos[0]);
    if (image.size() > tiles::MAX_IMAGE_BYTES)
        throw std::runtime_error("image is larger than " + std::to_string(tiles::MAX_IMAGE_BYTES) + " bytes");
    Json metadata = Json::object();
    if (const auto meta = option(opts, "--meta"))
        metadata = json::parse(read_input(*meta, in));
    // The limit applies to the compact ASCII form, not to the size of the file the metadata came
    // from: blanks in that file do not count, while escaped characters count at their escaped
    // length.
    if (json::compact_ascii(metadata).size() > tiles::MAX_META_BYTES)
        throw std::runtime_error("metadata is larger than " + std::to_string(tiles::MAX_META_BYTES) +
                                 " bytes");
    tiles::_write_qnr_container(*option(opts, "-o"), image, metadata);
    return EXIT_OK;
}

int canon(const std::vector<std::string>& pos, const std::map<std::string, std::string>&, std::istream& in,
          std::ostream& out) {
    // No newline is added, so the output is exactly the canonical bytes and can be compared or
    // hashed as it is.
    out << json::canonical(json::parse(read_input(pos.empty() ? "-" : pos[0], in)));
    return EXIT_OK;
}

int sign(const std::vector<std::string>&, const std::map<std::string, std::string>& opts, std::istream& in,
         std::ostream& out) {
    router::TokenRequest request;
    request.method = *option(opts, "--method");
    request.path = *option(opts, "--path");
    const auto body_file = option(opts, "--body-file");
    const auto json_file = option(opts, "--json");
    if (body_file && json_file)
        throw UsageError("--body-file and --json exclude each other");
    if (body_file)
        request.body_bytes = read_input(*body_file, in);
    if (json_file)
        request.body = json::parse(read_input(*json_file, in));
    if (const auto ttl = option(opts, "--ttl")) {
        // stoll stops quietly at the first character it cannot use, so the count of used
        // characters is compared with the whole text: "60s" uses 2 of 3 and is refused. Text
        // without a number, or one too large, throws and ends up with used at 0.
        std::size_t used = 0;
        try {
            request.ttl_seconds = std::stoll(*ttl, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != ttl->size())
            throw UsageError("--ttl needs a whole number of seconds");
    }
    // An unset variable stays nullopt, while one that is set but empty is passed on as an empty
    // string.
    std::optional<std::string> secret;
    if (const char* value = std::getenv(SECRET_VARIABLE))
        secret = value;
    out << router::generate_auth_token(request, secret) << '\n';
    return EXIT_OK;
}

const std::map<std::string, Command>& commands() {
    // Built on the first call and kept for the whole run, so references into it stay valid. The
    // map sorts by name, which is why --help lists canon first.
    static const std::map<std::string, Command> table = {
        {"inspect",
         {"usage: qnr inspect FILE",
          "Print a tile container's metadata and describe its image.",
          {},
          1,
          1,
          inspect}},
        {"extract",
         {"usage: qnr extract FILE -o IMAGE",
          "Write a tile container's image bytes unchanged to IMAGE.",
          {"-o"},
          1,
          1,
          extract}},
        {"pack",
         {"usage: qnr pack IMAGE [--meta META.json] -o OUT.qnr",
          "Wrap an image and its metadata ({} when none is given) into a tile container.",
          {"--meta", "-o"},
          1,
          1,
          pack}},
        {"canon",
         {"usage: qnr canon [FILE]",
          "Print the canonical JSON (sorted keys, no blanks) of FILE or standard input, without a newline.",
          {},
          0,
          1,
          canon}},
        {"sign",
         {"usage: qnr sign --method M --path P [--body-file F | --json FILE] [--ttl N]",
          "Print a QNR1 token signed with the secret in the environment variable QNR_SECRET.",
          {"--method", "--path", "--body-file", "--json", "--ttl"},
          0,
          0,
          sign}},
    };
    return table;
}

// The names must match the spelling in the command table, since they are looked up in the same
// options map. Each command that dereferences option() without a test depends on its entry here.
const std::map<std::string, std::vector<std::string>> required_options = {
    {"extract", {"-o"}}, {"pack", {"-o"}}, {"sign", {"--method", "--path"}}};

// The command names are written out by hand, so a new table entry has to be added here too.
constexpr const char* MAIN_USAGE = "usage: qnr {inspect,extract,pack,canon,sign} ... (qnr COMMAND --help)";

// Latin-1 maps every byte to one character and back, so file names that are not UTF-8 reach the
// commands byte for byte.
QString from_bytes(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string to_bytes(const QString& text) {
    return text.toLatin1().toStdString();
}

// "-o" and "--meta" as the parser names them.
QString option_name(const std::string& spelled) {
    // QCommandLineOption refuses names that begin with a dash, so the dashes are removed. The
    // spelling must hold at least one other character, or substr throws.
    return from_bytes(spelled.substr(spelled.find_first_not_of('-')));
}

// How many times the parser took word as the value of one of the command's options.
std::ptrdiff_t taken_as_value(const QCommandLineParser& parser, const Command& command,
                              const std::string& word) {
    std::ptrdiff_t taken = 0;
    for (const std::string& spelled : command.value_options)
        taken += parser.values(option_name(spelled)).count(from_bytes(word));
    return taken;
}

} // namespace

// Help goes to out with EXIT_OK, while usage mistakes go to err with EXIT_USAGE. The help words
// are looked for before the parse result is judged, so a faulty line that asks for help still gets
// it.
int run_qnr(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << MAIN_USAGE << '\n';
        return EXIT_USAGE;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        out << MAIN_USAGE << '\n';
        for (const auto& [name, command] : commands())
            out << "  " << name << ": " << command.summary << '\n';
        return EXIT_OK;
    }
    const auto found = commands().find(args[0]);
    if (found == commands().end()) {
        err << MAIN_USAGE << '\n';
        return EXIT_USAGE;
    }
    const Command& command = found->second;
    const std::vector<std::string> words(args.begin() + 1, args.end());

    QCommandLineParser parser;
    // Only --help is given to the parser: it would also take --h, -hh and -xh for help, where the
    // tool has always wanted the word -h on its own.
    parser.addOption(QCommandLineOption(QStringLiteral("help")));
    for (const std::string& spelled : command.value_options)
        parser.addOption(QCommandLineOption(option_name(spelled), QString(), QStringLiteral("value")));
    // The parser skips the first entry as the program name, so the command name fills that place.
    QStringList line{QString::fromLatin1(args[0].c_str())};
    for (const std::string& word : words)
        line << from_bytes(word);
    // parse(), not process(): the tool prints its own usage lines and chooses its own exit codes.
    const bool parsed = parser.parse(line);

    // A help word anywhere, even after a mistake or after "--", shows the command's help, unless an
    // option took it as its value.
    const auto stands_alone = [&](const std::string& word) {
        // In "pack a.png -o --help" the word occurs once and is taken once, so 1 > 1 fails and it
        // stays a file name. In "pack --help" nothing took it, and 1 > 0 shows the help.
        return std::count(words.begin(), words.end(), word) > taken_as_value(parser, command, word);
    };
    const bool help_word = stands_alone("--help") || stands_alone("-h");
    if (help_word) {
        out << command.usage << '\n' << command.summary << '\n';
        return EXIT_OK;
    }

    std::vector<std::string> positional;
    for (const QString& word : parser.positionalArguments())
        positional.push_back(to_bytes(word));
    std::map<std::string, std::string> opts;
    // The word count below works like this: "pack a.png -o b.qnr" has one option and one file, 2 *
    // 1 + 1 = 3, which matches the three words. "-ob.qnr" gives the same sum from only two words
    // and is refused.
    bool usage_ok =
        parsed && positional.size() >= command.min_positional && positional.size() <= command.max_positional;
    // Each option once, written as its own word with its value in the next one: the parser would also
    // take -oFILE, --meta=FILE, --o and "--" before the files, which the usage lines never offered.
    usage_ok = usage_ok &&
               static_cast<std::size_t>(2 * parser.optionNames().size()) + positional.size() == words.size();
    for (const std::string& spelled : command.value_options) {
        const QStringList values = parser.values(option_name(spelled));
        if (values.isEmpty())
            continue;
        opts[spelled] = to_bytes(values.last());
        const auto typed = std::count(words.begin(), words.end(), spelled);
        // An option's spelling may also occur as the value of another. In "sign --method --path
        // --path /x" the word --path is typed twice and taken once as a value, so 2 == 1 + 1
        // holds. "--o FILE" parses as -o, but -o was typed 0 times, so it is refused.
        usage_ok = usage_ok && values.size() == 1 && typed == 1 + taken_as_value(parser, command, spelled);
    }
    if (const auto req = required_options.find(args[0]); req != required_options.end())
        for (const auto& name : req->second)
            usage_ok = usage_ok && opts.count(name) == 1;
    if (!usage_ok) {
        err << command.usage << '\n';
        return EXIT_USAGE;
    }

    // Handlers are tried in order, so UsageError has to come before std::exception, its base. The
    // last two only print and then fall through to EXIT_ERROR.
    try {
        return command.run(positional, opts, in, out);
    } catch (const UsageError& e) {
        err << command.usage << " (" << e.what() << ")\n";
        return EXIT_USAGE;
    } catch (const tiles::QnrFileNotFound& e) {
        err << "file not found: " << one_line(e.what()) << '\n';
    } catch (const std::exception& e) {
        err << one_line(e.what()) << '\n';
    }
    return EXIT_ERROR;
}

} // namespace quenor::tools
