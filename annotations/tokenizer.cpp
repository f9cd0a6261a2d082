#include "annotations/tokenizer.h"

#include "annotations/pane_text.h"
#include "core/console.h"
#include "core/json_forms.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef QUENOR_TOKENIZER_INSTALL_DIR
#define QUENOR_TOKENIZER_INSTALL_DIR "/usr/local/share/quenor/tokenizer"
#endif

namespace quenor::annotations {
namespace {

const QString CHAR_CLASSES_FILE = QStringLiteral("char_classes.txt");
const QString PREFIXES_FILE = QStringLiteral("prefixes.txt");
const QString SUFFIXES_FILE = QStringLiteral("suffixes.txt");
const QString INFIXES_FILE = QStringLiteral("infixes.txt");
const QString URL_FILE = QStringLiteral("url_match.txt");
const QString SPECIALS_FILE = QStringLiteral("special_cases.json");

std::u16string_view as_view(QStringView s) {
    return {reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size())};
}
std::u16string as_u16(QStringView s) {
    return std::u16string(as_view(s));
}

QByteArray read_rules_file(const QString& folder, const QString& name) {
    QFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read tokenizer rules file " + file.fileName().toStdString());
    return file.readAll();
}

std::vector<std::pair<QString, QString>> read_char_classes(const QString& folder) {
    std::vector<std::pair<QString, QString>> classes;
    const QString text = QString::fromUtf8(read_rules_file(folder, CHAR_CLASSES_FILE));
    for (const QString& line : text.split(u'\n')) {
        const qsizetype eq = line.indexOf(QLatin1String(" = "));
        if (line.trimmed().isEmpty())
            continue;
        if (eq <= 0)
            throw std::runtime_error("bad character class line in " + CHAR_CLASSES_FILE.toStdString() + ": " +
                                     line.toStdString());
        classes.emplace_back(u'{' + line.left(eq).trimmed() + u'}', line.mid(eq + 3));
    }
    return classes;
}

QStringList read_patterns(const QString& folder, const QString& name,
                          const std::vector<std::pair<QString, QString>>& classes) {
    QStringList patterns;
    const QString text = QString::fromUtf8(read_rules_file(folder, name));
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        for (const auto& [macro, value] : classes)
            line.replace(macro, value);
        patterns << line;
    }
    if (patterns.isEmpty())
        throw std::runtime_error("no patterns in tokenizer rules file " + name.toStdString());
    return patterns;
}

// Alternatives are tried in the order listed; the first that matches at a position wins.
QString alternation(const QStringList& pieces, const QString& before, const QString& after) {
    QStringList parts;
    for (const QString& p : pieces)
        parts << before + QStringLiteral("(?:") + p + u')' + after;
    return parts.join(u'|');
}

} // namespace

namespace {

// is_white_space is false from '!' (U+0021) to U+0084, where nearly all of a text's code units
// lie; only the others need the full test.
bool maybe_white(char16_t c) {
    return static_cast<char16_t>(c - 0x21) >= 0x64;
}
// The plain space first: it ends nearly every chunk.
inline bool white(char16_t c) {
    if (c == u' ')
        return true;
    return maybe_white(c) && is_white_space(c);
}

// The white-space code units of a text as bits, 64 units to a block, each block worked out once
// with SSE2 (units outside U+0021..U+0084, the only ones that can be white space, get the full
// test). Finding a chunk's end is then a shift and a bit scan rather than a scan call per chunk;
// a text's chunks are mostly a word long, so one block serves about a dozen of them.
class WhiteBits {
  public:
    WhiteBits(const char16_t* d, qsizetype n) : d_(d), n_(n) {}

    // The first white (or, for next_non_white, non-white) code unit at or after i, or n.
    qsizetype next_white(qsizetype i) { return next(i, 0); }
    qsizetype next_non_white(qsizetype i) { return next(i, ~std::uint64_t{0}); }

  private:
    qsizetype next(qsizetype i, std::uint64_t flip) {
        while (i < n_) {
            // Bits past the text's end are clear: as white, they stop the non-white search at n.
            const std::uint64_t ahead = (block(i >> 6) ^ flip) >> (i & 63);
            if (ahead != 0)
                return std::min(i + static_cast<qsizetype>(__builtin_ctzll(ahead)), n_);
            i = (i | 63) + 1;
        }
        return n_;
    }

    std::uint64_t block(qsizetype b) {
        if (b != block_at_) {
            block_at_ = b;
            block_bits_ = white_bits(b << 6);
        }
        return block_bits_;
    }

    std::uint64_t white_bits(qsizetype base) const {
        const char16_t* d = d_ + base;
        const qsizetype size = std::min<qsizetype>(64, n_ - base);
        std::uint64_t white = 0;
        std::uint64_t maybe = 0;
#if defined(__SSE2__)
        if (size == 64) {
            const __m128i space = _mm_set1_epi16(0x20);
            const __m128i bias = _mm_set1_epi16(0x21);
            const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
            const __m128i limit = _mm_set1_epi16(static_cast<short>(0x8064)); // 0x64, flipped like the units
            for (int at = 0; at < 64; at += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at + 8));
                // Unsigned (c - 0x21) < 0x64, as a signed compare after flipping the top bit.
                const __m128i in_a = _mm_cmplt_epi16(_mm_xor_si128(_mm_sub_epi16(a, bias), flip), limit);
                const __m128i in_b = _mm_cmplt_epi16(_mm_xor_si128(_mm_sub_epi16(b, bias), flip), limit);
                const auto spaces = static_cast<std::uint32_t>(
                    _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, space), _mm_cmpeq_epi16(b, space))));
                const auto inside =
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(in_a, in_b)));
                white |= static_cast<std::uint64_t>(spaces) << at;
                maybe |= static_cast<std::uint64_t>(~inside & 0xFFFFu) << at;
            }
            maybe &= ~white;
        } else
#endif
        {
            for (qsizetype k = 0; k < size; ++k) {
                if (d[k] == u' ')
                    white |= std::uint64_t{1} << k;
                else if (maybe_white(d[k]))
                    maybe |= std::uint64_t{1} << k;
            }
        }
        for (; maybe != 0; maybe &= maybe - 1) {
            const int k = __builtin_ctzll(maybe);
            if (is_white_space(d[k]))
                white |= std::uint64_t{1} << k;
        }
        return white;
    }

    const char16_t* d_;
    qsizetype n_;
    qsizetype block_at_ = -1;
    std::uint64_t block_bits_ = 0;
};

// Chunks of up to eight code units (most words and all punctuation) are read as two 8-byte words
// with the units past the chunk masked off: hashing and comparing them takes no loop and no
// branch on the length, which in running text changes from one chunk to the next.
constexpr std::size_t SHORT_CHUNK = 8;
// Units kept after the cache's last key so that any key can be read as two words.
constexpr std::size_t KEY_PADDING = SHORT_CHUNK;

struct Words {
    std::uint64_t lo; // units 0..3
    std::uint64_t hi; // units 4..7
};

constexpr std::uint64_t units_mask(std::size_t units) {
    return units >= 4 ? ~std::uint64_t{0} : (std::uint64_t{1} << (16 * units)) - 1;
}
constexpr std::array<Words, SHORT_CHUNK + 1> SHORT_MASKS = [] {
    std::array<Words, SHORT_CHUNK + 1> masks{};
    for (std::size_t size = 0; size <= SHORT_CHUNK; ++size)
        masks[size] = {units_mask(size), units_mask(size > 4 ? size - 4 : 0)};
    return masks;
}();

// The first size (at most eight) units at p; p must be readable for eight units.
inline Words short_words(const char16_t* p, std::size_t size) {
    Words w;
    std::memcpy(&w.lo, p, 8);
    std::memcpy(&w.hi, p + 4, 8);
    w.lo &= SHORT_MASKS[size].lo;
    w.hi &= SHORT_MASKS[size].hi;
    return w;
}

// The same for a chunk that may end within eight units of its text's end.
inline Words short_words(const char16_t* p, std::size_t size, const char16_t* text_end) {
    if (text_end - p >= static_cast<std::ptrdiff_t>(SHORT_CHUNK))
        return short_words(p, size);
    char16_t copy[SHORT_CHUNK] = {};
    std::memcpy(copy, p, size * sizeof(char16_t));
    return short_words(copy, size);
}

inline std::uint64_t finish_hash(std::uint64_t h) {
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

inline std::uint64_t short_hash(Words w, std::size_t size) {
    std::uint64_t h = (0x9E3779B97F4A7C15ull ^ size ^ w.lo) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    return finish_hash((h ^ w.hi) * 0xBF58476D1CE4E5B9ull);
}

// Longer chunks: eight bytes at a time, the tail read with one load that overlaps the words
// before it rather than byte by byte.
inline std::uint64_t long_hash(const char16_t* p, std::size_t size) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    const std::size_t bytes = size * sizeof(char16_t);
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
    std::uint64_t w;
    for (std::size_t at = 0; at + 8 < bytes; at += 8) {
        std::memcpy(&w, b + at, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    std::memcpy(&w, b + bytes - 8, 8);
    return finish_hash((h ^ w) * 0xBF58476D1CE4E5B9ull);
}

// For chunks longer than SHORT_CHUNK.
inline bool same_units(const char16_t* a, const char16_t* b, std::size_t size) {
    // Eight bytes at a time, the last load overlapping the one before, as in long_hash.
    const std::size_t bytes = size * sizeof(char16_t);
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    std::uint64_t u, v;
    for (std::size_t at = 0; at + 8 < bytes; at += 8) {
        std::memcpy(&u, x + at, 8);
        std::memcpy(&v, y + at, 8);
        if (u != v)
            return false;
    }
    std::memcpy(&u, x + bytes - 8, 8);
    std::memcpy(&v, y + bytes - 8, 8);
    return u == v;
}

constexpr std::size_t FIRST_CACHE_SLOTS = 4096;

} // namespace

// The rules' patterns are matched by PCRE2 itself rather than through QRegularExpression, which
// allocates a match object, a match context and match data for every match: on a text's first
// pass that bookkeeping was a quarter of the rules' cost. The patterns are compiled as
// QRegularExpression compiles them with UseUnicodePropertiesOption (UTF and UCP, no compile
// context) and matched with the same options, so subjects that are not valid UTF-16 (lone
// surrogates) still fail to match rather than being read as something else.
class EnglishTokenizer::Pattern {
  public:
    struct Span {
        qsizetype start = -1; // -1: no match
        qsizetype end = -1;
    };

    Pattern(const QString& pattern, const QString& file) {
        int error = 0;
        PCRE2_SIZE error_at = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.utf16()),
                                  static_cast<PCRE2_SIZE>(pattern.size()), PCRE2_UTF | PCRE2_UCP, &error,
                                  &error_at, nullptr));
        if (!code_) {
            PCRE2_UCHAR message[256];
            if (pcre2_get_error_message(error, message, std::size(message)) < 0)
                message[0] = 0;
            throw std::runtime_error(
                "bad pattern in tokenizer rules file " + file.toStdString() + ": " +
                QString::fromUtf16(reinterpret_cast<const char16_t*>(message)).toStdString() + " at offset " +
                std::to_string(error_at));
        }
        // Without JIT code (no JIT on this machine) pcre2_match interprets, with the same answers.
        pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
        data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
        context_.reset(pcre2_match_context_create(nullptr));
        // QRegularExpression lets the compiled code grow its stack to 512 KiB before giving up.
        stack_.reset(pcre2_jit_stack_create(32 * 1024, 512 * 1024, nullptr));
        if (!data_ || !context_ || !stack_)
            throw std::bad_alloc();
        pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
    }

    // For a pattern whose every alternative starts with "^": learns which code units below 255 can
    // begin a match, by asking PCRE2 whether the unit alone is a match or the start of one
    // (a hard partial match). PCRE2 tries an anchored alternation's alternatives one by one,
    // and most chunks begin with a letter that no prefix can begin with.
    void learn_first_units() {
        for (unsigned c = 0; c < 255; ++c) {
            const PCRE2_UCHAR unit = static_cast<PCRE2_UCHAR>(c);
            if (pcre2_match(code_.get(), &unit, 1, 0, PCRE2_PARTIAL_HARD, data_.get(), context_.get()) !=
                PCRE2_ERROR_NOMATCH)
                first_units_[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
        }
        first_units_[255 / 8] |= 1u << (255 % 8); // 255 and every unit above it: not worked out
        has_first_units_ = true;
    }

    // The match at the start of s, for a pattern anchored by its alternatives.
    Span find_at_start(QStringView s) const {
        if (has_first_units_ && !s.isEmpty()) {
            // Code units above 255 share the table's last bit, as in PCRE2.
            const unsigned c = std::min<unsigned>(s.front().unicode(), 255);
            if ((first_units_[c / 8] & (1u << (c % 8))) == 0)
                return {};
        }
        return find(s);
    }

    // The first match in s starting at or after offset; look-behinds see s before offset too.
    // One match at a time: the match data is reused (the tokenizer is used on one thread).
    Span find(QStringView s, qsizetype offset = 0) const {
        static const PCRE2_UCHAR none = 0; // PCRE2 refuses a null subject even when empty
        const PCRE2_SPTR subject = s.utf16() ? reinterpret_cast<PCRE2_SPTR>(s.utf16()) : &none;
        if (pcre2_match(code_.get(), subject, static_cast<PCRE2_SIZE>(s.size()),
                        static_cast<PCRE2_SIZE>(offset), 0, data_.get(), context_.get()) < 0)
            return {};
        const PCRE2_SIZE* at = pcre2_get_ovector_pointer(data_.get());
        return {static_cast<qsizetype>(at[0]), static_cast<qsizetype>(at[1])};
    }

  private:
    template <auto Free> struct Deleter {
        template <typename T> void operator()(T* p) const { Free(p); }
    };
    std::unique_ptr<pcre2_code, Deleter<pcre2_code_free>> code_;
    std::unique_ptr<pcre2_match_data, Deleter<pcre2_match_data_free>> data_;
    std::unique_ptr<pcre2_match_context, Deleter<pcre2_match_context_free>> context_;
    std::unique_ptr<pcre2_jit_stack, Deleter<pcre2_jit_stack_free>> stack_;
    std::array<std::uint8_t, 32> first_units_{};
    bool has_first_units_ = false;
};

EnglishTokenizer::EnglishTokenizer() = default;
EnglishTokenizer::~EnglishTokenizer() = default;

// Chunks are the runs of white space and of other text; the one space after a token belongs to
// that token, any other white space is a chunk (a token) of its own.
template <typename Sink> void EnglishTokenizer::walk(QStringView text, Sink&& sink) {
    const qsizetype n = text.size();
    const char16_t* d = reinterpret_cast<const char16_t*>(text.utf16());
    WhiteBits bits(d, n);
    qsizetype i = 0;
    if (n > 0 && white(d[0])) { // white space before the first token keeps its first space
        i = bits.next_non_white(1);
        sink(QStringView(d, i));
    }
    while (i < n) {
        const qsizetype end = bits.next_white(i);
        sink(QStringView(d + i, end - i));
        if (end == n)
            return;
        const qsizetype start = d[end] == u' ' ? end + 1 : end;
        i = bits.next_non_white(end + 1);
        if (start < i)
            sink(QStringView(d + start, i - start));
    }
}

std::unique_ptr<EnglishTokenizer> EnglishTokenizer::load(const QString& folder) {
    if (!QFileInfo(folder).isDir())
        throw std::runtime_error("no tokenizer rules folder at " + folder.toStdString());
    std::unique_ptr<EnglishTokenizer> t(new EnglishTokenizer);
    t->cache_clear();
    const auto classes = read_char_classes(folder);
    t->prefix_re_ = std::make_unique<Pattern>(
        alternation(read_patterns(folder, PREFIXES_FILE, classes), QStringLiteral("^"), {}), PREFIXES_FILE);
    t->prefix_re_->learn_first_units();
    t->suffix_re_ = std::make_unique<Pattern>(
        alternation(read_patterns(folder, SUFFIXES_FILE, classes), {}, QStringLiteral("$")), SUFFIXES_FILE);
    t->infix_re_ = std::make_unique<Pattern>(
        alternation(read_patterns(folder, INFIXES_FILE, classes), {}, {}), INFIXES_FILE);
    t->url_re_ =
        std::make_unique<Pattern>(read_patterns(folder, URL_FILE, classes).join(QString()), URL_FILE);

    Json specials;
    try {
        specials = json::parse(read_rules_file(folder, SPECIALS_FILE).toStdString());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("bad tokenizer rules file " + SPECIALS_FILE.toStdString() + ": " + e.what());
    }
    if (!specials.is_object())
        throw std::runtime_error("tokenizer rules file " + SPECIALS_FILE.toStdString() + " is not an object");
    for (const auto& [key, pieces] : specials.items()) {
        const QString orth = QString::fromStdString(key);
        Lengths lengths;
        QString joined;
        if (pieces.is_array())
            for (const Json& piece : pieces) {
                if (!piece.is_string())
                    break;
                const QString p = QString::fromStdString(piece.get<std::string>());
                lengths.push_back(static_cast<std::uint32_t>(p.size()));
                joined += p;
            }
        // A special case may only regroup its own characters, never change them.
        if (orth.isEmpty() || joined != orth || lengths.size() != pieces.size())
            throw std::runtime_error("special case " + key + " does not split into its own text");
        t->specials_[t->owned_.emplace_back(as_view(orth))] = std::move(lengths);
    }

    // Special cases that the affix rules would cut apart are looked for again among the tokens
    // of a chunk ("Mr.Smith" gives "Mr", ".", "Smith" before "Mr." is recognised).
    for (const auto& [key, lengths] : t->specials_) {
        const QStringView s(key.data(), static_cast<qsizetype>(key.size()));
        if (!t->find_prefix(s) && !t->find_suffix(s) && !t->has_infix(s) && !s.contains(u' '))
            continue;
        SpecialPattern pattern;
        pattern.key = key;
        t->walk(s, [&](QStringView chunk) {
            const Lengths plain = t->split_chunk(chunk, false);
            qsizetype at = 0;
            for (std::uint32_t n : plain) {
                pattern.tokens.push_back(as_u16(chunk.mid(at, n)));
                at += n;
            }
        });
        if (pattern.tokens.empty() || (pattern.tokens.size() == 1 && lengths.size() == 1))
            continue;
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
    const Pattern::Span m = prefix_re_->find_at_start(s);
    return m.end - m.start;
}

qsizetype EnglishTokenizer::find_suffix(QStringView s) const {
    const Pattern::Span m = suffix_re_->find(s);
    return m.end - m.start;
}

bool EnglishTokenizer::has_infix(QStringView s) const {
    return infix_re_->find(s).start >= 0;
}

EnglishTokenizer::Lengths EnglishTokenizer::split_chunk(QStringView chunk, bool with_special_cases) const {
    if (with_special_cases)
        if (const Lengths* sp = special(chunk))
            return *sp;
    auto is_special = [&](QStringView s) { return with_special_cases && special(s) != nullptr; };

    Lengths prefixes;
    Lengths suffixes;
    QStringView s = chunk;
    qsizetype last_size = -1;
    while (!s.isEmpty() && s.size() != last_size) {
        if (is_special(s))
            break;
        last_size = s.size();
        const qsizetype pre_len = find_prefix(s);
        if (pre_len != 0) {
            const QStringView minus_pre = s.mid(pre_len);
            if (!minus_pre.isEmpty() && is_special(minus_pre)) {
                s = minus_pre;
                prefixes.push_back(static_cast<std::uint32_t>(pre_len));
                break;
            }
        }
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
        } else if (url_re_->find(s).start >= 0) {
            out.push_back(static_cast<std::uint32_t>(s.size()));
        } else {
            qsizetype start = 0;
            qsizetype offset = 0;
            while (offset < s.size()) {
                const Pattern::Span m = infix_re_->find(s, offset);
                if (m.start < 0)
                    break;
                const qsizetype infix_start = m.start;
                const qsizetype infix_end = m.end;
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
        const auto it = patterns_by_first_.find(tokens[i]);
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
        if (seen[m.start] || seen[m.end - 1])
            continue;
        taken.push_back(m);
        for (std::size_t k = m.start; k < m.end; ++k)
            seen[k] = true;
    }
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

void EnglishTokenizer::cache_clear() {
    slots_.assign(FIRST_CACHE_SLOTS, CacheSlot{});
    cache_keys_.assign(KEY_PADDING, 0);
    cache_lengths_.clear();
    cache_used_ = 0;
}

void EnglishTokenizer::cache_grow() {
    std::vector<CacheSlot> old(slots_.size() * 2, CacheSlot{});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const CacheSlot& slot : old) {
        if (slot.key_len == 0)
            continue;
        const char16_t* key = cache_keys_.data() + slot.key_at;
        const std::uint64_t hash = slot.key_len <= SHORT_CHUNK
                                       ? short_hash(short_words(key, slot.key_len), slot.key_len)
                                       : long_hash(key, slot.key_len);
        std::size_t at = hash & mask;
        while (slots_[at].key_len != 0)
            at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

EnglishTokenizer::Tokens EnglishTokenizer::chunk_tokens(const char16_t* chunk, std::size_t size,
                                                        const char16_t* text_end) {
    const std::size_t mask = slots_.size() - 1;
    if (size <= SHORT_CHUNK) {
        const Words words = short_words(chunk, size, text_end);
        const std::uint64_t hash = short_hash(words, size);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const CacheSlot& slot = slots_[at];
            if (slot.key_len == 0)
                return first_sight(chunk, size, hash, at);
            if (slot.tag == tag && slot.key_len == size) {
                const Words key = short_words(cache_keys_.data() + slot.key_at, size);
                if (((key.lo ^ words.lo) | (key.hi ^ words.hi)) == 0)
                    return {cache_lengths_.data() + slot.lengths_at, slot.count};
            }
        }
    }
    if (size > MAX_CACHED_CHUNK)
        return first_sight(chunk, size, 0, 0);
    const std::uint64_t hash = long_hash(chunk, size);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const CacheSlot& slot = slots_[at];
        if (slot.key_len == 0)
            return first_sight(chunk, size, hash, at);
        if (slot.tag == tag && slot.key_len == size &&
            same_units(cache_keys_.data() + slot.key_at, chunk, size))
            return {cache_lengths_.data() + slot.lengths_at, slot.count};
    }
}

// Kept out of chunk_tokens, so that a cache hit (nearly every chunk) does not pay for the
// registers and stack that running the rules and inserting need.
Q_NEVER_INLINE EnglishTokenizer::Tokens EnglishTokenizer::first_sight(const char16_t* chunk, std::size_t size,
                                                                      std::uint64_t hash, std::size_t at) {
    if (size > MAX_CACHED_CHUNK) {
        uncached_ = rules(QStringView(chunk, static_cast<qsizetype>(size)));
        return {uncached_.data(), uncached_.size()};
    }
    const Lengths lengths = rules(QStringView(chunk, static_cast<qsizetype>(size)));
    std::size_t mask = slots_.size() - 1;
    if (cache_used_ >= TOKENIZER_CACHE_LIMIT || cache_keys_.size() + size > UINT32_MAX ||
        cache_lengths_.size() + lengths.size() > UINT32_MAX) {
        cache_clear();
        mask = slots_.size() - 1;
        at = hash & mask;
    } else if ((cache_used_ + 1) * 4 > slots_.size() * 3) {
        cache_grow();
        mask = slots_.size() - 1;
        at = hash & mask;
        while (slots_[at].key_len != 0)
            at = (at + 1) & mask;
    }
    CacheSlot& slot = slots_[at];
    slot.tag = static_cast<std::uint32_t>(hash >> 32);
    slot.key_at = static_cast<std::uint32_t>(cache_keys_.size() - KEY_PADDING);
    slot.lengths_at = static_cast<std::uint32_t>(cache_lengths_.size());
    slot.key_len = static_cast<std::uint16_t>(size);
    slot.count = static_cast<std::uint16_t>(lengths.size()); // at most one token per code unit
    cache_keys_.insert(cache_keys_.end() - KEY_PADDING, chunk, chunk + size);
    cache_lengths_.insert(cache_lengths_.end(), lengths.begin(), lengths.end());
    ++cache_used_;
    return {cache_lengths_.data() + slot.lengths_at, slot.count};
}

std::vector<QString> EnglishTokenizer::tokenize(QStringView text) {
    std::vector<QString> tokens;
    const auto* end = reinterpret_cast<const char16_t*>(text.utf16()) + text.size();
    walk(text, [&](QStringView chunk) {
        const Tokens found = chunk_tokens(reinterpret_cast<const char16_t*>(chunk.utf16()),
                                          static_cast<std::size_t>(chunk.size()), end);
        qsizetype at = 0;
        for (std::size_t k = 0; k < found.count; ++k) {
            tokens.push_back(chunk.mid(at, found.lengths[k]).toString());
            at += found.lengths[k];
        }
    });
    return tokens;
}

std::size_t EnglishTokenizer::count(QStringView text) {
    std::size_t n = 0;
    const auto* end = reinterpret_cast<const char16_t*>(text.utf16()) + text.size();
    walk(text, [&](QStringView chunk) {
        n += chunk_tokens(reinterpret_cast<const char16_t*>(chunk.utf16()),
                          static_cast<std::size_t>(chunk.size()), end)
                 .count;
    });
    return n;
}

QString installed_tokenizer_dir() {
    return QStringLiteral(QUENOR_TOKENIZER_INSTALL_DIR);
}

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
    static std::unique_ptr<EnglishTokenizer> slot;
    return get_nlp(slot, resource_dir, installed_tokenizer_dir());
}

} // namespace quenor::annotations
