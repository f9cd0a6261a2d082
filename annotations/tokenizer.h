#pragma once
// A rule-based English tokenizer, used only to count the tokens of selections.
//
// Text is split at white space; each piece is then looked up in a table of special cases
// (contractions, abbreviations, emoticons), stripped of prefixes and suffixes repeatedly and
// split at infixes, with URLs and e-mail addresses kept whole. The rules are data: a folder of
// plain files (see resources/tokenizer). White space other than the single space after a token
// is a token of its own. GUI thread only: the chunk cache is not shared between threads.
#include "annotations/chunk_cache.h"

#include <QString>
#include <QStringView>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenor::annotations {

// Name of the rules folder inside the resource directory.
inline constexpr char TOKENIZER_FOLDER[] = "tokenizer";
// Above this many cached chunks the cache starts afresh, so that memory stays bounded.
inline constexpr std::size_t TOKENIZER_CACHE_LIMIT = 200000;

class Pcre2Regex;

class EnglishTokenizer {
  public:
    // Reads the rules from folder; throws std::runtime_error naming the file that is missing or
    // holds a bad pattern.
    static std::unique_ptr<EnglishTokenizer> load(const QString& folder);
    ~EnglishTokenizer();

    std::vector<QString> tokenize(QStringView text);
    std::size_t count(QStringView text);

  private:
    struct SpecialPattern {
        std::vector<std::u16string> tokens; // the affix split of the special case's text
        std::u16string_view key;
    };
    using Lengths = std::vector<std::uint32_t>;

    EnglishTokenizer();
    // Token lengths of one white-space-free (or all-white-space) chunk of a text ending at
    // text_end: from the cache, or from the rules on first sight. Valid until the next call.
    ChunkTokens chunk_tokens(const char16_t* chunk, std::size_t size, const char16_t* text_end);
    // The rules' answer for a chunk the cache missed, handed to the cache with where it missed.
    ChunkTokens first_sight(const char16_t* chunk, std::size_t size, std::uint64_t hash, std::size_t at);
    Lengths rules(QStringView chunk) const;

    Lengths split_chunk(QStringView chunk, bool with_special_cases) const;
    void apply_special_matcher(QStringView chunk, Lengths& lengths) const;
    const Lengths* special(QStringView s) const;
    qsizetype find_prefix(QStringView s) const;
    qsizetype find_suffix(QStringView s) const;
    bool has_infix(QStringView s) const;

    // Compiled rules (pcre2_regex.h); behind pointers so that pcre2.h stays out of this header.
    std::unique_ptr<Pcre2Regex> prefix_re_;
    std::unique_ptr<Pcre2Regex> suffix_re_;
    std::unique_ptr<Pcre2Regex> infix_re_;
    std::unique_ptr<Pcre2Regex> url_re_;
    // Keys are views into owned_, so lookups need no copy of the text looked up.
    std::deque<std::u16string> owned_;
    std::unordered_map<std::u16string_view, Lengths> specials_;
    std::unordered_map<std::u16string_view, std::vector<SpecialPattern>> patterns_by_first_;

    ChunkCache cache_{TOKENIZER_CACHE_LIMIT};
};

// The process's tokenizer: loaded on first use from <resource_dir>/tokenizer, else from the
// installed data folder, and kept. Throws std::runtime_error when neither loads; nothing is
// remembered then, so the next call tries again.
EnglishTokenizer& get_nlp(const QString& resource_dir);

// The same with an explicit installed folder and slot, so that the search order can be tried.
EnglishTokenizer& get_nlp(std::unique_ptr<EnglishTokenizer>& slot, const QString& resource_dir,
                          const QString& installed_dir);

// Folder searched after the resource directory.
QString installed_tokenizer_dir();

} // namespace quenor::annotations
