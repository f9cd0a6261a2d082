/*
 * Turns a folder of plain rule files into patterns and special cases. The constructor reads the
 * character classes and keeps them as macro and value pairs; each pattern getter then opens its
 * own file on every call and writes those values into its lines. Special cases come from JSON and
 * use no classes. Only the classes and the folder are kept, so a later call reads its file as it
 * is at that moment.
 */
#include "annotations/tokenizer_rules.h"

#include "core/json_forms.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace quenor::annotations {
namespace {

const QString CHAR_CLASSES_FILE = QStringLiteral("char_classes.txt");
const QString PREFIXES_FILE = QStringLiteral("prefixes.txt");
const QString SUFFIXES_FILE = QStringLiteral("suffixes.txt");
const QString INFIXES_FILE = QStringLiteral("infixes.txt");
const QString URL_FILE = QStringLiteral("url_match.txt");
const QString SPECIALS_FILE = QStringLiteral("special_cases.json");

QByteArray read_rules_file(const QString& folder, const QString& name) {
    QFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read tokenizer rules file " + file.fileName().toStdString());
    return file.readAll();
}

} // namespace

TokenizerRuleFiles::TokenizerRuleFiles(const QString& folder) : folder_(folder) {
    if (!QFileInfo(folder).isDir())
        throw std::runtime_error("no tokenizer rules folder at " + folder.toStdString());
    const QString text = QString::fromUtf8(read_rules_file(folder, CHAR_CLASSES_FILE));
    for (const QString& line : text.split(u'\n')) {
        const qsizetype eq = line.indexOf(QLatin1String(" = "));
        if (line.trimmed().isEmpty())
            continue;
        // Refuses a line with no separator (-1) and one with an empty name (0). The first " = "
        // splits the line, so a value may contain another.
        if (eq <= 0)
            throw std::runtime_error("bad character class line in " + CHAR_CLASSES_FILE.toStdString() + ": " +
                                     line.toStdString());
        classes_.emplace_back(u'{' + line.left(eq).trimmed() + u'}', line.mid(eq + 3));
    }
}

RulePatterns TokenizerRuleFiles::prefixes() const {
    return patterns(PREFIXES_FILE);
}

RulePatterns TokenizerRuleFiles::suffixes() const {
    return patterns(SUFFIXES_FILE);
}

RulePatterns TokenizerRuleFiles::infixes() const {
    return patterns(INFIXES_FILE);
}

RulePatterns TokenizerRuleFiles::url() const {
    return patterns(URL_FILE);
}

RulePatterns TokenizerRuleFiles::patterns(const QString& file) const {
    RulePatterns out{file, {}};
    const QString text = QString::fromUtf8(read_rules_file(folder_, file));
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        // Classes are applied in their file's order: a value that mentions a class defined further
        // down is expanded in turn, while a mention of an earlier one stays as written.
        for (const auto& [macro, value] : classes_)
            line.replace(macro, value);
        out.patterns << line;
    }
    if (out.patterns.isEmpty())
        throw std::runtime_error("no patterns in tokenizer rules file " + file.toStdString());
    return out;
}

std::vector<SpecialCase> TokenizerRuleFiles::special_cases() const {
    Json specials;
    try {
        // The read is inside the try, so a failure to open the file is rethrown with this prefix
        // too.
        specials = json::parse(read_rules_file(folder_, SPECIALS_FILE).toStdString());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("bad tokenizer rules file " + SPECIALS_FILE.toStdString() + ": " + e.what());
    }
    if (!specials.is_object())
        throw std::runtime_error("tokenizer rules file " + SPECIALS_FILE.toStdString() + " is not an object");
    std::vector<SpecialCase> cases;
    for (const auto& [key, pieces] : specials.items()) {
        SpecialCase special{QString::fromStdString(key), {}};
        QString joined;
        if (pieces.is_array())
            for (const Json& piece : pieces) {
                // Stopping early leaves fewer lengths than pieces, which the size check below
                // refuses. For key "ab" with ["ab", 1] the joined text matches, and only the
                // counts, 1 against 2, give it away.
                if (!piece.is_string())
                    break;
                const QString p = QString::fromStdString(piece.get<std::string>());
                // Lengths count UTF-16 code units: "don't" split as ["do", "n't"] gives 2 and 3.
                special.lengths.push_back(static_cast<std::uint32_t>(p.size()));
                joined += p;
            }
        // A special case may only regroup its own characters, never change them.
        if (special.text.isEmpty() || joined != special.text || special.lengths.size() != pieces.size())
            throw std::runtime_error("special case " + key + " does not split into its own text");
        cases.push_back(std::move(special));
    }
    return cases;
}

} // namespace quenor::annotations
