/*
 * Splits English text into tokens with rules read from a folder, and describes a chunk's tokens by
 * their lengths instead of copying them. For each chunk of the text, chunk_tokens asks the cache
 * first; on a miss the rules run and their result is stored. The rules peel off prefixes and
 * suffixes, cut the middle at infixes, and then put special cases back together. load must compile
 * the patterns and fill the special-case table before it prepares the multi-token patterns,
 * because it runs the splitter itself to do so.
 */
#include "annotations/tokenizer.h"

#include "annotations/pcre2_regex.h"
#include "annotations/tokenizer_rules.h"
#include "annotations/whitespace_scan.h"
#include "core/console.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

#ifndef QUENOR_TOKENIZER_INSTALL_DIR
#define QUENOR_TOKENIZER_INSTALL_DIR "/usr/local/share/quenor/tokenizer"
#endif

namespace quenor::annotations {
namespace {

// The view only borrows the characters of s, so it must not be kept longer than the text behind
// it.
std::u16string_view as_view(QStringView s) {
    return {reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size())};
}
std::u16string as_u16(QStringView s) {
    return std::u16string(as_view(s));
}

// Alternatives are tried in the order listed; the first that matches at a position wins.
QString alternation(const QStringList& pieces, const QString& before, const QString& after) {
    // The group keeps a piece's own bars under its anchor: "a|b" and "c" with "^" before them give
    // "^(?:a|b)|^(?:c)", whereas "^a|b" would leave b free to match anywhere.
    QStringList parts;
    for (const QString& p : pieces)
        parts << before + QStringLiteral("(?:") + p + u')' + after;
    return parts.join(u'|');
}

} // namespace

EnglishTokenizer::EnglishTokenizer() = default;
EnglishTokenizer::~EnglishTokenizer() = default;

// Throws when a pattern does not compile; the half-built tokenizer is then freed and the caller
// gets none.
std::unique_ptr<EnglishTokenizer> EnglishTokenizer::load(const QString& folder) {
    const TokenizerRuleFiles files(folder);
    std::unique_ptr<EnglishTokenizer> t(new EnglishTokenizer);
    const RulePatterns prefixes = files.prefixes();
    t->prefix_re_ =
        std::make_unique<Pcre2Regex>(alternation(prefixes.patterns, QStringLiteral("^"), {}), prefixes.file);
    t->prefix_re_->learn_first_units();
    const RulePatterns suffixes = files.suffixes();
    // Only the end is anchored, so the search takes the leftmost place from which an alternative
    // reaches the end. An earlier start therefore beats an earlier place in the list.
    t->suffix_re_ =
        std::make_unique<Pcre2Regex>(alternation(suffixes.patterns, {}, QStringLiteral("$")), suffixes.file);
    const RulePatterns infixes = files.infixes();
    t->infix_re_ = std::make_unique<Pcre2Regex>(alternation(infixes.patterns, {}, {}), infixes.file);
    const RulePatterns url = files.url();
    // The url pieces are consecutive parts of one pattern, not alternatives, so they are joined
    // without a bar.
    t->url_re_ = std::make_unique<Pcre2Regex>(url.patterns.join(QString()), url.file);

    // The table is keyed by the copy in owned_, since special.text does not outlive this loop. A
    // text listed twice keeps the lengths of its last entry.
    for (SpecialCase& special : files.special_cases())
        t->specials_[t->owned_.emplace_back(as_view(special.text))] = std::move(special.lengths);

    // Special cases that the affix rules would cut apart are looked for again among the tokens
    // of a chunk ("Mr.Smith" gives "Mr", ".", "Smith" before "Mr." is recognised).
    for (const auto& [key, lengths] : t->specials_) {
        const QStringView s(key.data(), static_cast<qsizetype>(key.size()));
        // A key that the rules leave whole is already found by the table lookups in split_chunk
        // and needs no token pattern.
        if (!t->find_prefix(s) && !t->find_suffix(s) && !t->has_infix(s) && !s.contains(u' '))
            continue;
        SpecialPattern pattern;
        pattern.key = key;
        scan::walk(s, [&](QStringView chunk) {
            // Special cases are off here because the pattern needs the tokens the plain rules make
            // of the key; with them on, the lookup would return the key's finished pieces.
            const Lengths plain = t->split_chunk(chunk, false);
            qsizetype at = 0;
            for (std::uint32_t n : plain) {
                pattern.tokens.push_back(as_u16(chunk.mid(at, n)));
                at += n;
            }
        });
        // Replacing one token by one piece would change nothing.
        if (pattern.tokens.empty() || (pattern.tokens.size() == 1 && lengths.size() == 1))
            continue;
        // The first token is copied into owned_ because the pattern holding it is moved away on
        // the next line.
        const std::u16string_view first = t->owned_.emplace_back(pattern.tokens.front());
        t->patterns_by_first_[first].push_back(std::move(pattern));
    }
    return t;
}

const EnglishTokenizer::Lengths* EnglishTokenizer::special(QStringView s) const {
    const auto it = specials_.find(as_view(s));
    return it == specials_.end() ? nullptr : &it->second;
}

qsizetype EnglishTokenizer::find_prefix(QStringView s) const {
    // Every alternative starts with "^", so the pattern is anchored by itself. Asking for an
    // anchored match here as well would make PCRE2 give up its compiled (JIT) form and
    // interpret the long alternation instead, for the same answer.
    const Pcre2Regex::Span m = prefix_re_->find_at_start(s);
    // Without a match both ends are -1, so the length is 0, which callers read as "no prefix".
    return m.end - m.start;
}

qsizetype EnglishTokenizer::find_suffix(QStringView s) const {
    const Pcre2Regex::Span m = suffix_re_->find(s);
    return m.end - m.start;
}

bool EnglishTokenizer::has_infix(QStringView s) const {
    return infix_re_->find(s).start >= 0;
}

// Callers cut the chunk by adding up the returned lengths, so these must cover it in text order
// without gaps. with_special_cases is false only while load prepares its patterns, and then the
// special-case table is not consulted at all.
EnglishTokenizer::Lengths EnglishTokenizer::split_chunk(QStringView chunk, bool with_special_cases) const {
    if (with_special_cases)
        if (const Lengths* sp = special(chunk))
            return *sp;
    auto is_special = [&](QStringView s) { return with_special_cases && special(s) != nullptr; };

    Lengths prefixes;
    Lengths suffixes;
    QStringView s = chunk;
    // The loop ends once a round takes nothing off; -1 lets the first round run.
    qsizetype last_size = -1;
    while (!s.isEmpty() && s.size() != last_size) {
        if (is_special(s))
            break;
        last_size = s.size();
        const qsizetype pre_len = find_prefix(s);
        if (pre_len != 0) {
            // If "(" is a prefix and "Mr." a special case, "(Mr." stops here with "Mr." whole,
            // before its full stop can be taken as a suffix.
            const QStringView minus_pre = s.mid(pre_len);
            if (!minus_pre.isEmpty() && is_special(minus_pre)) {
                s = minus_pre;
                prefixes.push_back(static_cast<std::uint32_t>(pre_len));
                break;
            }
        }
        // The suffix is looked for behind the prefix so that the two cannot claim the same
        // characters.
        const qsizetype suf_len = find_suffix(s.mid(pre_len));
        if (suf_len != 0) {
            // The prefix is still on here, so a special case that begins with one survives: with
            // "'" a prefix, "," a suffix and "'em" a special case, "'em," loses only its comma.
            const QStringView minus_suf = s.left(s.size() - suf_len);
            if (!minus_suf.isEmpty() && is_special(minus_suf)) {
                s = minus_suf;
                suffixes.push_back(static_cast<std::uint32_t>(suf_len));
                break;
            }
        }
        if (pre_len && suf_len && pre_len + suf_len <= s.size()) {
            s = s.mid(pre_len, s.size() - pre_len - suf_len);
            prefixes.push_back(static_cast<std::uint32_t>(pre_len));
            suffixes.push_back(static_cast<std::uint32_t>(suf_len));
        } else if (pre_len) {
            s = s.mid(pre_len);
            prefixes.push_back(static_cast<std::uint32_t>(pre_len));
        } else if (suf_len) {
            s = s.left(s.size() - suf_len);
            suffixes.push_back(static_cast<std::uint32_t>(suf_len));
        }
        if (!s.isEmpty() && is_special(s))
            break;
    }

    Lengths out = std::move(prefixes);
    // Nothing is left when the affixes used up the whole chunk; then only their lengths come out.
    if (!s.isEmpty()) {
        const Lengths* sp = with_special_cases ? special(s) : nullptr;
        if (sp) {
            out.insert(out.end(), sp->begin(), sp->end());
        } else if (url_re_->find(s).start >= 0) {
            out.push_back(static_cast<std::uint32_t>(s.size()));
        } else {
            // start is where the token not yet written begins, offset where the next search
            // begins. With "-" as an infix, "ab-cd" matches at 2 to 3 and gives the lengths 2, 1
            // and 2.
            qsizetype start = 0;
            qsizetype offset = 0;
            while (offset < s.size()) {
                const Pcre2Regex::Span m = infix_re_->find(s, offset);
                if (m.start < 0)
                    break;
                const qsizetype infix_start = m.start;
                const qsizetype infix_end = m.end;
                // An empty match would be found again at the same place for ever, so the search
                // moves on by one unit. Such a match still cuts the text but adds no token of its
                // own.
                offset = infix_end > infix_start ? infix_end : infix_start + 1;
                // An infix at the very start does not split.
                if (infix_start == 0)
                    continue;
                if (infix_start != start)
                    out.push_back(static_cast<std::uint32_t>(infix_start - start));
                if (infix_start != infix_end)
                    out.push_back(static_cast<std::uint32_t>(infix_end - infix_start));
                start = infix_end;
            }
            if (start < s.size())
                out.push_back(static_cast<std::uint32_t>(s.size() - start));
        }
    }
    // Suffixes were collected from the outside in: "x)." gives up "." and then ")", so reversing
    // them restores text order.
    out.insert(out.end(), suffixes.rbegin(), suffixes.rend());
    return out;
}

// Replaces each run of tokens that equals the plain split of a special case by that case's own
// pieces. "Mr.Smith" split as 2, 1, 5 matches the pattern "Mr", "." at tokens 0 and 1, and with
// "Mr." kept as one piece it becomes 3, 5.
void EnglishTokenizer::apply_special_matcher(QStringView chunk, Lengths& lengths) const {
    if (patterns_by_first_.empty() || lengths.size() < 2)
        return;
    std::vector<std::u16string_view> tokens;
    std::vector<qsizetype> starts;
    qsizetype at = 0;
    for (std::uint32_t n : lengths) {
        tokens.push_back(as_view(chunk.mid(at, n)));
        starts.push_back(at);
        at += n;
    }
    struct Match {
        std::size_t start, end;
        const Lengths* pieces;
    };
    std::vector<Match> matches;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto it = patterns_by_first_.find(tokens[i]);
        if (it == patterns_by_first_.end())
            continue;
        for (const SpecialPattern& p : it->second) {
            if (i + p.tokens.size() > tokens.size())
                continue;
            bool same = true;
            // Starts at 1 because the map lookup has already compared the first token.
            for (std::size_t k = 1; k < p.tokens.size() && same; ++k)
                same = tokens[i + k] == p.tokens[k];
            if (same)
                matches.push_back({i, i + p.tokens.size(), &specials_.at(p.key)});
        }
    }
    if (matches.empty())
        return;
    // Longest first, then leftmost; a match may not overlap one already taken.
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.end - a.start != b.end - b.start)
            return a.end - a.start > b.end - b.start;
        return a.start < b.start;
    });
    std::vector<bool> seen(tokens.size(), false);
    std::vector<Match> taken;
    for (const Match& m : matches) {
        // Testing the two ends is enough: matches come longest first, so one already taken cannot
        // lie strictly inside this one, and any overlap must cover an end.
        if (seen[m.start] || seen[m.end - 1])
            continue;
        taken.push_back(m);
        for (std::size_t k = m.start; k < m.end; ++k)
            seen[k] = true;
    }
    // The copying below only moves forward through the tokens, so the matches must be back in text
    // order.
    std::sort(taken.begin(), taken.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
    Lengths out;
    std::size_t i = 0;
    for (const Match& m : taken) {
        for (; i < m.start; ++i)
            out.push_back(lengths[i]);
        out.insert(out.end(), m.pieces->begin(), m.pieces->end());
        i = m.end;
    }
    for (; i < lengths.size(); ++i)
        out.push_back(lengths[i]);
    lengths = std::move(out);
}

EnglishTokenizer::Lengths EnglishTokenizer::rules(QStringView chunk) const {
    Lengths lengths = split_chunk(chunk, true);
    apply_special_matcher(chunk, lengths);
    return lengths;
}

ChunkTokens EnglishTokenizer::chunk_tokens(const char16_t* chunk, std::size_t size,
                                           const char16_t* text_end) {
    ChunkTokens found;
    ChunkCache::Miss miss;
    if (cache_.find(chunk, size, text_end, found, miss))
        return found;
    // The hash and at of the failed lookup are handed on to store, so they must come from the
    // lookup just made for this same chunk.
    return first_sight(chunk, size, miss.hash, miss.at);
}

// Kept out of chunk_tokens, so that a cache hit (nearly every chunk) does not pay for the
// registers and stack that running the rules and inserting need.
Q_NEVER_INLINE ChunkTokens EnglishTokenizer::first_sight(const char16_t* chunk, std::size_t size,
                                                         std::uint64_t hash, std::size_t at) {
    return cache_.store(chunk, size, hash, at, rules(QStringView(chunk, static_cast<qsizetype>(size))));
}

std::vector<QString> EnglishTokenizer::tokenize(QStringView text) {
    std::vector<QString> tokens;
    // The end passed along is that of the whole text, not of the chunk.
    const auto* end = reinterpret_cast<const char16_t*>(text.utf16()) + text.size();
    scan::walk(text, [&](QStringView chunk) {
        const ChunkTokens found = chunk_tokens(reinterpret_cast<const char16_t*>(chunk.utf16()),
                                               static_cast<std::size_t>(chunk.size()), end);
        // Lengths become tokens by a running sum: 2, 1, 5 are cut at 0, 2 and 3.
        qsizetype at = 0;
        for (std::size_t k = 0; k < found.count; ++k) {
            tokens.push_back(chunk.mid(at, found.lengths[k]).toString());
            at += found.lengths[k];
        }
    });
    return tokens;
}

// Gives the size of what tokenize would return without copying any token, and shares its cache.
std::size_t EnglishTokenizer::count(QStringView text) {
    std::size_t n = 0;
    const auto* end = reinterpret_cast<const char16_t*>(text.utf16()) + text.size();
    scan::walk(text, [&](QStringView chunk) {
        n += chunk_tokens(reinterpret_cast<const char16_t*>(chunk.utf16()),
                          static_cast<std::size_t>(chunk.size()), end)
                 .count;
    });
    return n;
}

QString installed_tokenizer_dir() {
    return QStringLiteral(QUENOR_TOKENIZER_INSTALL_DIR);
}

// slot owns the tokenizer and is filled only when a load succeeds, so after an exception the next
// call tries again. Once it is filled, both folder arguments are ignored.
EnglishTokenizer& get_nlp(std::unique_ptr<EnglishTokenizer>& slot, const QString& resource_dir,
                          const QString& installed_dir) {
    if (slot)
        return *slot;
    const QString own = QDir(resource_dir).filePath(QString::fromLatin1(TOKENIZER_FOLDER));
    if (QFileInfo(own).isDir()) {
        try {
            slot = EnglishTokenizer::load(own);
            console("[NLP] Loaded the English tokenizer rules from the resource directory: ",
                    own.toStdString());
            return *slot;
        } catch (const std::exception& e) {
            // A resource folder that fails to load is reported but is not final; the installed
            // rules are tried next.
            console("[NLP] Could not load the tokenizer rules from the resource directory: ", e.what());
        }
    }
    try {
        slot = EnglishTokenizer::load(installed_dir);
        console("[NLP] Loaded the installed English tokenizer rules: ", installed_dir.toStdString());
        return *slot;
    } catch (const std::exception&) {
    }
    throw std::runtime_error("English tokenizer rules were found neither in the resource directory (" +
                             own.toStdString() + ") nor among the installed models (" +
                             installed_dir.toStdString() + ")");
}

EnglishTokenizer& get_nlp(const QString& resource_dir) {
    // One tokenizer serves the whole program: the first call that succeeds settles which rules are
    // used, whatever resource_dir later calls pass.
    static std::unique_ptr<EnglishTokenizer> slot;
    return get_nlp(slot, resource_dir, installed_tokenizer_dir());
}

} // namespace quenor::annotations
