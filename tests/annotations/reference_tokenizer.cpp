/*
 * Splits English text into tokens by the application's rule files, in a direct way that serves as
 * the reference in comparisons. walk cuts the text into chunks at white space; chunk_tokens gives
 * each chunk's token lengths, from its cache or through split_chunk and then
 * apply_special_matcher. Lengths count UTF-16 units, and tokenize cuts the chunk by them from left
 * to right. load compiles all expressions first, because it already runs walk and split_chunk to
 * learn how the rules cut the special cases.
 */
#include "tests/annotations/reference_tokenizer.h"

#include "annotations/pane_text.h"
#include "annotations/tokenizer_rules.h"

#include <algorithm>
#include <stdexcept>

namespace quenor::annotations::reference {
namespace {

// Copies nothing, so the view is good only while the text behind s lives; as_u16 makes a copy that
// can be kept.
std::u16string_view as_view(QStringView s) {
    return {reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size())};
}
std::u16string as_u16(QStringView s) {
    return std::u16string(as_view(s));
}

QRegularExpression compile(const QString& pattern, const QString& file) {
    // With Unicode properties, classes such as \w and \d also match letters and digits outside
    // ASCII.
    QRegularExpression re(pattern, QRegularExpression::UseUnicodePropertiesOption);
    if (!re.isValid())
        throw std::runtime_error("bad pattern in tokenizer rules file " + file.toStdString() + ": " +
                                 re.errorString().toStdString());
    re.optimize();
    return re;
}

// Alternatives are tried in the order listed; the first that matches at a position wins.
QString alternation(const QStringList& pieces, const QString& before, const QString& after) {
    // Pieces a and b with "^" before them give "^(?:a)|^(?:b)". The group keeps a bar inside a
    // piece from cutting it loose from its anchor.
    QStringList parts;
    for (const QString& p : pieces)
        parts << before + QStringLiteral("(?:") + p + u')' + after;
    return parts.join(u'|');
}

} // namespace

// Hands sink each chunk in text order. "a b" gives "a" and "b"; "a  b", with two spaces, gives
// "a", " " and "b", since the first space belongs to "a". White space at the very start is a chunk
// of its own.
template <typename Sink> void EnglishTokenizer::walk(QStringView text, Sink&& sink) {
    const qsizetype n = text.size();
    if (n == 0)
        return;
    const char16_t* data = reinterpret_cast<const char16_t*>(text.utf16());
    qsizetype start = 0;
    bool in_ws = is_white_space(data[0]);
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = data[i];
        if (is_white_space(c) != in_ws) {
            if (start < i)
                sink(text.mid(start, i - start));
            // The one space after a token belongs to that token; any other white space is a token.
            start = c == u' ' ? i + 1 : i;
            in_ws = !in_ws;
        }
    }
    if (start < n)
        sink(text.mid(start));
}

// The files are read by the application's own loader: what is compared is the tokenizing, and
// a second reader of the same files would only be a second place to keep in step.
std::unique_ptr<EnglishTokenizer> EnglishTokenizer::load(const QString& folder) {
    const TokenizerRuleFiles files(folder);
    std::unique_ptr<EnglishTokenizer> t(new EnglishTokenizer);
    const RulePatterns prefixes = files.prefixes();
    t->prefix_re_ = compile(alternation(prefixes.patterns, QStringLiteral("^"), {}), prefixes.file);
    const RulePatterns suffixes = files.suffixes();
    t->suffix_re_ = compile(alternation(suffixes.patterns, {}, QStringLiteral("$")), suffixes.file);
    const RulePatterns infixes = files.infixes();
    t->infix_re_ = compile(alternation(infixes.patterns, {}, {}), infixes.file);
    const RulePatterns url = files.url();
    // The URL pieces are parts of one expression and are joined end to end, not tried as
    // alternatives.
    t->url_re_ = compile(url.patterns.join(QString()), url.file);

    for (SpecialCase& special : files.special_cases())
        t->specials_[as_u16(special.text)] = std::move(special.lengths);

    // Special cases that the affix rules would cut apart are looked for again among the tokens
    // of a chunk ("Mr.Smith" gives "Mr", ".", "Smith" before "Mr." is recognised).
    for (const auto& [key, lengths] : t->specials_) {
        const QStringView s(key.data(), static_cast<qsizetype>(key.size()));
        if (!t->find_prefix(s) && !t->find_suffix(s) && !t->has_infix(s) && !s.contains(u' '))
            continue;
        SpecialPattern pattern;
        pattern.key = key;
        t->walk(s, [&](QStringView chunk) {
            // Special cases are switched off here; otherwise the key would be found as itself, and
            // not as the pieces the rules make of it.
            const Lengths plain = t->split_chunk(chunk, false);
            qsizetype at = 0;
            for (std::uint32_t n : plain) {
                pattern.tokens.push_back(as_u16(chunk.mid(at, n)));
                at += n;
            }
        });
        // One token that stays one token would only be replaced by itself.
        if (pattern.tokens.empty() || (pattern.tokens.size() == 1 && lengths.size() == 1))
            continue;
        // Copied first, because the next line moves the pattern away.
        const std::u16string first = pattern.tokens.front();
        t->patterns_by_first_[first].push_back(std::move(pattern));
    }
    return t;
}

const EnglishTokenizer::Lengths* EnglishTokenizer::special(QStringView s) const {
    const auto it = specials_.find(as_u16(s));
    return it == specials_.end() ? nullptr : &it->second;
}

qsizetype EnglishTokenizer::find_prefix(QStringView s) const {
    // The match must begin at offset 0, so the engine does not search the rest of the text for a
    // prefix.
    const auto m = prefix_re_.match(s, 0, QRegularExpression::NormalMatch,
                                    QRegularExpression::AnchorAtOffsetMatchOption);
    return m.hasMatch() ? m.capturedLength() : 0;
}

qsizetype EnglishTokenizer::find_suffix(QStringView s) const {
    const auto m = suffix_re_.match(s);
    return m.hasMatch() ? m.capturedLength() : 0;
}

bool EnglishTokenizer::has_infix(QStringView s) const {
    return infix_re_.match(s).hasMatch();
}

EnglishTokenizer::Lengths EnglishTokenizer::split_chunk(QStringView chunk, bool with_special_cases) const {
    if (with_special_cases)
        if (const Lengths* sp = special(chunk))
            return *sp;
    auto is_special = [&](QStringView s) { return with_special_cases && special(s) != nullptr; };

    Lengths prefixes;
    Lengths suffixes;
    QStringView s = chunk;
    // Remembers the size before each pass; a pass that cuts nothing leaves it unchanged and ends
    // the loop.
    qsizetype last_size = -1;
    while (!s.isEmpty() && s.size() != last_size) {
        if (is_special(s))
            break;
        last_size = s.size();
        const qsizetype pre_len = find_prefix(s);
        if (pre_len != 0) {
            const QStringView minus_pre = s.mid(pre_len);
            // If cutting the prefix alone uncovers a special case, the loop stops there, before a
            // suffix rule can take its last character, such as the full stop of an abbreviation.
            if (!minus_pre.isEmpty() && is_special(minus_pre)) {
                s = minus_pre;
                prefixes.push_back(static_cast<std::uint32_t>(pre_len));
                break;
            }
        }
        // The suffix is looked for only behind the prefix, so the same character is never taken as
        // both.
        const qsizetype suf_len = find_suffix(s.mid(pre_len));
        if (suf_len != 0) {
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
    if (!s.isEmpty()) {
        const Lengths* sp = with_special_cases ? special(s) : nullptr;
        if (sp) {
            out.insert(out.end(), sp->begin(), sp->end());
        } else if (url_re_.match(s).hasMatch()) {
            out.push_back(static_cast<std::uint32_t>(s.size()));
        } else {
            // Cuts at each infix: if "-" is one, "ab-c" gives 2, 1 and 1.
            qsizetype start = 0;
            qsizetype offset = 0;
            while (offset < s.size()) {
                const auto m = infix_re_.match(s, offset);
                if (!m.hasMatch())
                    break;
                const qsizetype infix_start = m.capturedStart();
                const qsizetype infix_end = m.capturedEnd();
                // An empty match moves the search on by one character, or the loop would find it
                // again for ever.
                offset = infix_end > infix_start ? infix_end : infix_start + 1;
                // An infix at the very start does not split.
                if (infix_start == 0)
                    continue;
                if (infix_start != start)
                    out.push_back(static_cast<std::uint32_t>(infix_start - start));
                // An empty infix splits the text but adds no token of its own.
                if (infix_start != infix_end)
                    out.push_back(static_cast<std::uint32_t>(infix_end - infix_start));
                start = infix_end;
            }
            if (start < s.size())
                out.push_back(static_cast<std::uint32_t>(s.size() - start));
        }
    }
    // Suffixes were collected from the outside in: for "hi)." first the full stop, then the
    // bracket. Reversed, they stand in text order.
    out.insert(out.end(), suffixes.rbegin(), suffixes.rend());
    return out;
}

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
        // Patterns are filed under their first token, so the comparison below can begin at the
        // second.
        const auto it = patterns_by_first_.find(std::u16string(tokens[i]));
        if (it == patterns_by_first_.end())
            continue;
        for (const SpecialPattern& p : it->second) {
            if (i + p.tokens.size() > tokens.size())
                continue;
            bool same = true;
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
        // Looking at both ends is enough: matches taken earlier are at least as long, so none can
        // lie wholly inside this one without touching an end.
        if (seen[m.start] || seen[m.end - 1])
            continue;
        taken.push_back(m);
        for (std::size_t k = m.start; k < m.end; ++k)
            seen[k] = true;
    }
    // Back in text order, as the lengths are rebuilt in one forward pass.
    std::sort(taken.begin(), taken.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
    Lengths out;
    std::size_t i = 0;
    for (const Match& m : taken) {
        for (; i < m.start; ++i)
            out.push_back(lengths[i]);
        // Puts the special case's own lengths in place of the matched tokens: 2, 1, 5 for "Mr",
        // ".", "Smith" becomes 3, 5 if "Mr." is kept whole.
        out.insert(out.end(), m.pieces->begin(), m.pieces->end());
        i = m.end;
    }
    for (; i < lengths.size(); ++i)
        out.push_back(lengths[i]);
    lengths = std::move(out);
}

// The result refers into the cache, which a later call may empty, so callers use it before they
// ask for the next chunk.
const EnglishTokenizer::Lengths& EnglishTokenizer::chunk_tokens(QStringView chunk) {
    const auto found = cache_.find(as_view(chunk));
    if (found != cache_.end())
        return found->second;
    if (cache_.size() >= TOKENIZER_CACHE_LIMIT) {
        // The cache's keys are views of the strings in cache_keys_, so the two are emptied
        // together, the views first.
        cache_.clear();
        cache_keys_.clear();
    }
    Lengths lengths = split_chunk(chunk, true);
    apply_special_matcher(chunk, lengths);
    // The chunk is only a view of the caller's text, so the key needs a copy that lasts as long as
    // the cache entry.
    cache_keys_.push_back(as_u16(chunk));
    return cache_.emplace(std::u16string_view(cache_keys_.back()), std::move(lengths)).first->second;
}

std::vector<QString> EnglishTokenizer::tokenize(QStringView text) {
    std::vector<QString> tokens;
    walk(text, [&](QStringView chunk) {
        qsizetype at = 0;
        for (std::uint32_t n : chunk_tokens(chunk)) {
            tokens.push_back(chunk.mid(at, n).toString());
            at += n;
        }
    });
    return tokens;
}

std::size_t EnglishTokenizer::count(QStringView text) {
    std::size_t n = 0;
    // Adds up the numbers of lengths without building a string for any token.
    walk(text, [&](QStringView chunk) { n += chunk_tokens(chunk).size(); });
    return n;
}

} // namespace quenor::annotations::reference
