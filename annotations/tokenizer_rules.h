#pragma once
// Reading a tokenizer rules folder (see resources/tokenizer) into patterns and special cases.
// The tokenizer and the tests' oracle both load their rules through this, so that they can only
// differ in how they tokenize, never in what they read.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>
#include <vector>

namespace quenor::annotations {

// One rules file's patterns in the file's order, with the character classes written out.
struct RulePatterns {
    QString file;         // the file's name, for errors about its patterns
    QStringList patterns; // never empty
};

// A text the rules must not split as they would, and the lengths of the tokens it splits into
// instead; the tokens are the text's own characters, regrouped.
struct SpecialCase {
    QString text;
    std::vector<std::uint32_t> lengths;
};

// Each file is read only when asked for, so that a loader which compiles patterns as it goes
// reports the first bad file in the order it reads them. Everything here throws
// std::runtime_error naming the file that is missing or malformed.
class TokenizerRuleFiles {
  public:
    // Reads the character classes that the pattern files refer to.
    explicit TokenizerRuleFiles(const QString& folder);

    RulePatterns prefixes() const;
    RulePatterns suffixes() const;
    RulePatterns infixes() const;
    // Pieces of one pattern, to be joined rather than tried as alternatives.
    RulePatterns url() const;
    // In the file's order.
    std::vector<SpecialCase> special_cases() const;

  private:
    RulePatterns patterns(const QString& file) const;

    QString folder_;
    std::vector<std::pair<QString, QString>> classes_; // "{name}" and what it stands for
};

} // namespace quenor::annotations
