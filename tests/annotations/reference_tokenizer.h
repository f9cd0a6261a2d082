#pragma once
// The English tokenizer as it was before its counting path was made faster, kept unchanged as
// the oracle that tests compare the application's tokenizer with. Not built into the application.
// Only its tokenizing is its own: it reads the rules folder with the application's loader
// (annotations/tokenizer_rules.h).
//
// Original description:
// Text is split at white space; each piece is then looked up in a table of special cases
// (contractions, abbreviations, emoticons), stripped of prefixes and suffixes repeatedly and
// split at infixes, with URLs and e-mail addresses kept whole. The rules are data: a folder of
// plain files (see resources/tokenizer). White space other than the single space after a token
// is a token of its own. GUI thread only: the chunk cache is not shared between threads.
#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenor::annotations::reference {

inline constexpr std::size_t TOKENIZER_CACHE_LIMIT = 200000;

class EnglishTokenizer {
  public:
    // Reads the rules from folder; throws std::runtime_error naming the file that is missing or
    // holds a bad pattern.
    static std::unique_ptr<EnglishTokenizer> load(const QString& folder);

    std::vector<QString> tokenize(QStringView text);
    std::size_t count(QStringView text);

  private:
    struct SpecialPattern {
        std::vector<std::u16string> tokens; // the affix split of the special case's text
        std::u16string key;
    };
    using Lengths = std::vector<std::uint32_t>;

    EnglishTokenizer() = default;
    // Token lengths of one white-space-free (or all-white-space) chunk, from the cache.
    const Lengths& chunk_tokens(QStringView chunk);
    template <typename Sink> void walk(QStringView text, Sink&& sink);

    Lengths split_chunk(QStringView chunk, bool with_special_cases) const;
    void apply_special_matcher(QStringView chunk, Lengths& lengths) const;
    const Lengths* special(QStringView s) const;
    qsizetype find_prefix(QStringView s) const;
    qsizetype find_suffix(QStringView s) const;
    bool has_infix(QStringView s) const;

    QRegularExpression prefix_re_;
    QRegularExpression suffix_re_;
    QRegularExpression infix_re_;
    QRegularExpression url_re_;
    std::unordered_map<std::u16string, Lengths> specials_;
    std::unordered_map<std::u16string, std::vector<SpecialPattern>> patterns_by_first_;

    std::deque<std::u16string> cache_keys_;
    std::unordered_map<std::u16string_view, Lengths> cache_;
};

} // namespace quenor::annotations::reference
