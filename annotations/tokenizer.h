#pragma once
// A rule-based English tokenizer, used only to count the tokens of selections.
//
// Text is split at white space; each piece is then looked up in a table of special cases
// (contractions, abbreviations, emoticons), stripped of prefixes and suffixes repeatedly and
// split at infixes, with URLs and e-mail addresses kept whole. The rules are data: a folder of
// plain files (see resources/tokenizer). White space other than the single space after a token
// is a token of its own. GUI thread only: the chunk cache is not shared between threads.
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

class EnglishTokenizer {
  public:
    // Reads the rules from folder; throws std::runtime_error naming the file that is missing or
    // holds a bad pattern.
    static std::unique_ptr<EnglishTokenizer> load(const QString& folder);
    ~EnglishTokenizer();

    std::vector<QString> tokenize(QStringView text);
    std::size_t count(QStringView text);

  private:
    // One compiled rule pattern with the match data every match reuses (tokenizer.cpp).
    class Pattern;
    struct SpecialPattern {
        std::vector<std::u16string> tokens; // the affix split of the special case's text
        std::u16string_view key;
    };
    using Lengths = std::vector<std::uint32_t>;

    // One cached chunk in 16 bytes, so that the slots of a text's common words stay in the
    // nearest cache. Keys and token lengths live in two arenas; key_len == 0 marks a free slot
    // (chunks are never empty). Chunks longer than MAX_CACHED_CHUNK run the rules every time.
    struct CacheSlot {
        std::uint32_t tag; // high half of the chunk's hash
        std::uint32_t key_at;
        std::uint32_t lengths_at;
        std::uint16_t key_len;
        std::uint16_t count;
    };
    static constexpr std::size_t MAX_CACHED_CHUNK = 0xFFFF;
    struct Tokens {
        const std::uint32_t* lengths;
        std::size_t count;
    };

    EnglishTokenizer();
    // Token lengths of one white-space-free (or all-white-space) chunk of a text ending at
    // text_end: from the cache, or from the rules on first sight. Valid until the next call.
    Tokens chunk_tokens(const char16_t* chunk, std::size_t size, const char16_t* text_end);
    // The rules' answer for a chunk not in the cache, stored in free slot at (chunks too long
    // for the cache are not stored).
    Tokens first_sight(const char16_t* chunk, std::size_t size, std::uint64_t hash, std::size_t at);
    void cache_clear();
    void cache_grow();
    template <typename Sink> static void walk(QStringView text, Sink&& sink);
    Lengths rules(QStringView chunk) const;

    Lengths split_chunk(QStringView chunk, bool with_special_cases) const;
    void apply_special_matcher(QStringView chunk, Lengths& lengths) const;
    const Lengths* special(QStringView s) const;
    qsizetype find_prefix(QStringView s) const;
    qsizetype find_suffix(QStringView s) const;
    bool has_infix(QStringView s) const;

    std::unique_ptr<Pattern> prefix_re_;
    std::unique_ptr<Pattern> suffix_re_;
    std::unique_ptr<Pattern> infix_re_;
    std::unique_ptr<Pattern> url_re_;
    // Keys are views into owned_, so lookups need no copy of the text looked up.
    std::deque<std::u16string> owned_;
    std::unordered_map<std::u16string_view, Lengths> specials_;
    std::unordered_map<std::u16string_view, std::vector<SpecialPattern>> patterns_by_first_;

    std::vector<CacheSlot> slots_;
    std::vector<char16_t> cache_keys_;
    std::vector<std::uint32_t> cache_lengths_;
    std::size_t cache_used_ = 0;
    Lengths uncached_;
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
