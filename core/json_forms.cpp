/*
 * Turns a Json tree into text and text into a tree. Each tree writer fills in a Style and hands it
 * to render, which reserves the output and lets write walk the tree, appending strings through
 * append_string and numbers through append_number. Reading has a fixed order: the nesting check,
 * the swap of bare non-finite tokens for marker strings, the library's parser, then the walk that
 * turns markers back into doubles.
 */
#include "core/json_forms.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenor::json {
namespace {

enum class Ascii { Raw, Escaped };

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    char buf[6] = {
        '\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Bytes that do not
// form a valid sequence decode as U+FFFD one byte at a time, so a writer never loops or throws.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Checks the bound before reading, so a sequence cut off by the end of s counts as invalid
    // instead of being read past it.
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        char32_t cp = ((b0 & 0x1F) << 6) | byte(1);
        i += 2;
        return cp;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        char32_t cp = ((b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
        // Refuses overlong forms and surrogate halves. E2 82 AC passes as 0x2000 + 0x80 + 0x2C =
        // U+20AC, while E0 80 80 falls through to the replacement below.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            i += 3;
            return cp;
        }
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t cp = ((b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            i += 4;
            return cp;
        }
    }
    i += 1;
    return 0xFFFD;
}

// Offset of the first byte in s[from, size) that append_string cannot copy as is, or size.
// Selection texts are long and mostly plain, so whole blocks of plain bytes are skipped at once.
std::size_t next_special(std::string_view s, std::size_t from, Ascii ascii) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i max_control = _mm_set1_epi8(0x1F);
    // Takes only full blocks of 16, so the load never reads past the end; the byte loop below
    // finishes the rest, or does it all without SSE2.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        if (ascii == Ascii::Raw) {
            // Unsigned v <= 0x1F: the saturating subtraction leaves zero exactly there.
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_subs_epu8(v, max_control), _mm_setzero_si128()));
        } else {
            // As signed bytes, everything from 0x80 up is negative, so one compare finds the
            // controls and every non-ASCII byte; DEL is the one more.
            hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmplt_epi8(v, below_space), _mm_cmpeq_epi8(v, del)));
        }
        // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first
        // hit.
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i) {
        const unsigned char c = p[i];
        // Must stop at the same bytes as the vector tests, or the output would depend on where a
        // character falls in a block.
        if (c < 0x20 || c == '"' || c == '\\' || (ascii == Ascii::Escaped && c >= 0x7F))
            return i;
    }
    return n;
}

void append_string(std::string& out, std::string_view s, Ascii ascii) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t special = next_special(s, i, ascii);
        out.append(s.data() + i, special - i);
        i = special;
        if (i == s.size())
            break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x7F) { // only in escaped mode
            // DEL is taken directly because decode_utf8 knows no one-byte sequences and would
            // return U+FFFD for it.
            const char32_t cp = c == 0x7F ? s[i++] : decode_utf8(s, i);
            if (cp >= 0x10000) {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, static_cast<unsigned>(cp));
            }
            // i already stands past the character here, so the increment after the switch must be
            // skipped.
            continue;
        }
        switch (c) {
        case '"':
            out.append("\\\"", 2);
            break;
        case '\\':
            out.append("\\\\", 2);
            break;
        case '\n':
            out.append("\\n", 2);
            break;
        case '\r':
            out.append("\\r", 2);
            break;
        case '\t':
            out.append("\\t", 2);
            break;
        case '\b':
            out.append("\\b", 2);
            break;
        case '\f':
            out.append("\\f", 2);
            break;
        default:
            append_u_escape(out, c);
            break;
        }
        ++i;
    }
    out.push_back('"');
}

// Defaults give the compact raw form, so each writer sets only what differs. With indent at 0 or
// more, both separators are ignored in favour of fixed ones.
struct Style {
    Ascii ascii = Ascii::Raw;
    bool sort_keys = false;
    int indent = -1;            // < 0: one line
    const char* item_sep = ","; // between members on one line
    const char* key_sep = ":";
};

void append_number(std::string& out, const Json& v) {
    char buf[32];
    // Unsigned is asked first because is_number_integer is also true for unsigned values, and
    // reading one above the signed maximum as int64_t would change it.
    if (v.is_number_unsigned()) {
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
        out.append(buf, r.ptr);
    } else if (v.is_number_integer()) {
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
        out.append(buf, r.ptr);
    } else {
        out.append(format_double(v.get<double>()));
    }
}

// Needs st.indent of 0 or more, as a negative product would become a huge count; callers test this
// first.
void newline(std::string& out, const Style& st, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(st.indent * depth), ' ');
}

void write(std::string& out, const Json& v, const Style& st, int depth) {
    switch (v.type()) {
    case Json::value_t::null:
        out.append("null");
        return;
    case Json::value_t::boolean:
        out.append(v.get<bool>() ? "true" : "false");
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        append_number(out, v);
        return;
    case Json::value_t::string:
        append_string(out, v.get_ref<const std::string&>(), st.ascii);
        return;
    case Json::value_t::binary:
        throw std::runtime_error("binary values cannot be written as JSON");
    case Json::value_t::discarded:
        return;
    case Json::value_t::array: {
        if (v.empty()) {
            out.append("[]");
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out.append(st.indent >= 0 ? "," : st.item_sep);
            first = false;
            if (st.indent >= 0)
                newline(out, st, depth + 1);
            write(out, item, st, depth + 1);
        }
        if (st.indent >= 0)
            newline(out, st, depth);
        out.push_back(']');
        return;
    }
    case Json::value_t::object: {
        if (v.empty()) {
            out.append("{}");
            return;
        }
        // Pointers into v spare copying keys and subtrees, and let the order change without
        // touching the const tree.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it)
            members.emplace_back(&it.key(), &it.value());
        if (st.sort_keys) {
            // UTF-8 byte order is code point order.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : members) {
            if (!first)
                out.append(st.indent >= 0 ? "," : st.item_sep);
            first = false;
            if (st.indent >= 0)
                newline(out, st, depth + 1);
            append_string(out, *key, st.ascii);
            out.append(st.indent >= 0 ? ": " : st.key_sep);
            write(out, *value, st, depth + 1);
        }
        if (st.indent >= 0)
            newline(out, st, depth);
        out.push_back('}');
        return;
    }
    }
}

// Bytes the value takes before escapes and layout: a job's body is a few large strings, so
// reserving this once saves copying the whole text each time the output would have grown.
std::size_t unescaped_size(const Json& v) {
    // A member adds four bytes for quotes, colon and comma, and a number, boolean or null counts a
    // flat 24: {"a":1} gives 2 + 1 + 4 + 24 = 31. The sum only sizes a reservation, so a low
    // figure costs a reallocation, not correctness.
    switch (v.type()) {
    case Json::value_t::string:
        return v.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
        std::size_t n = 2 + v.size();
        for (const auto& item : v)
            n += unescaped_size(item);
        return n;
    }
    case Json::value_t::object: {
        std::size_t n = 2;
        for (auto it = v.begin(); it != v.end(); ++it)
            n += it.key().size() + 4 + unescaped_size(it.value());
        return n;
    }
    default:
        return 24;
    }
}

std::string render(const Json& v, const Style& st) {
    std::string out;
    const std::size_t size = unescaped_size(v);
    out.reserve(size + size / 32);
    write(out, v, st, 0);
    return out;
}

// The bare tokens are not JSON, so the reader swaps them for strings no document can hold
// (a random marker per call) and turns those strings back into numbers after parsing.
struct NonFiniteMarkers {
    std::string nan, pos_inf, neg_inf;
};

// Tells whether a token is part of a longer word, so xNaN or NaN1 is left as it stands for the
// parser to refuse.
bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns false with out and markers untouched when text holds no bare token, so parse can use the
// original without a copy.
bool substitute_non_finite(std::string_view text, std::string& out, NonFiniteMarkers& markers) {
    static constexpr std::string_view tokens[] = {"-Infinity", "Infinity", "NaN"};
    bool in_string = false;
    bool any = false;
    // Start of the text not yet copied to out. For [NaN], the hit at 1 copies "[", adds the marker
    // and moves run to 4, leaving "]" for the final append.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && c != 'I' && c != 'N')
            continue;
        if (i > 0 && is_ident_char(text[i - 1]))
            continue;
        for (std::size_t k = 0; k < 3; ++k) {
            const auto tok = tokens[k];
            if (text.substr(i, tok.size()) != tok)
                continue;
            if (i + tok.size() < text.size() && is_ident_char(text[i + tok.size()]))
                break;
            if (!any) {
                std::random_device rd;
                const std::string tag = std::to_string(rd()) + std::to_string(rd()) + std::to_string(rd());
                markers = {"\x01qnr-nan-" + tag, "\x01qnr-inf-" + tag, "\x01qnr-ninf-" + tag};
                out.reserve(text.size() + 64);
                any = true;
            }
            out.append(text.data() + run, i - run);
            const std::string& marker = k == 0 ? markers.neg_inf : k == 1 ? markers.pos_inf : markers.nan;
            // JSON forbids a raw control byte inside a string, so 0x01 goes in as its escape; the
            // parser turns it back, and the parsed string equals the marker.
            out.append("\"\\u0001").append(marker.substr(1)).push_back('"');
            i += tok.size() - 1;
            run = i + 1;
            break;
        }
    }
    if (any)
        out.append(text.data() + run, text.size() - run);
    return any;
}

void restore_non_finite(Json& v, const NonFiniteMarkers& m) {
    if (v.is_string()) {
        // s refers into v and dies with the assignment, so nothing may read s after one of the
        // branches has run.
        const auto& s = v.get_ref<const std::string&>();
        if (s.size() > 1 && s[0] == '\x01') {
            if (s == m.nan)
                v = std::numeric_limits<double>::quiet_NaN();
            else if (s == m.pos_inf)
                v = std::numeric_limits<double>::infinity();
            else if (s == m.neg_inf)
                v = -std::numeric_limits<double>::infinity();
        }
    } else if (v.is_structured()) {
        for (auto& item : v)
            restore_non_finite(item, m);
    }
}

} // namespace

std::string format_double(double value) {
    // Non-finite values leave first: they have no exponent for the layout below to find.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    // Shortest round-trip digits, then laid out the way dynamic languages print a float.
    char buf[64];
    // Scientific form gives digits and exponent separately: 1234.5 becomes 1.2345e+03, so digits
    // is 12345 and exp10 is 3.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    // The sign is taken off the text rather than tested on value, so negative zero prints as -0.0.
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.')
            digits.push_back(c);
    int exp10 = 0;
    // from_chars accepts a minus but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    if (exp10 < -4 || exp10 >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp10 < 0 ? '-' : '+');
        const int a = std::abs(exp10);
        if (a < 10)
            out.push_back('0');
        out.append(std::to_string(a));
        return out;
    }
    if (exp10 < 0) {
        // 0.0012 has exp10 -3 and digits 12: two zeros follow the point, then 12.
        out.append("0.");
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out.append(digits);
        return out;
    }
    // Count of digits before the point. 1234.5 splits 12345 after 4 digits; 100 has digits 1 and
    // int_len 3, so two zeros and .0 are added.
    const auto int_len = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
    }
    return out;
}

// Sorting reaches every level because write passes the same Style down; the tree itself keeps its
// order.
std::string canonical(const Json& value) {
    Style st;
    st.sort_keys = true;
    return render(value, st);
}

std::string compact_ascii(const Json& value) {
    Style st;
    st.ascii = Ascii::Escaped;
    return render(value, st);
}

std::string indented(const Json& value, bool ensure_ascii) {
    Style st;
    st.indent = 2;
    st.ascii = ensure_ascii ? Ascii::Escaped : Ascii::Raw;
    return render(value, st);
}

std::string plain_line(const Json& value) {
    Style st;
    st.item_sep = ", ";
    st.key_sep = ": ";
    return render(value, st);
}

// Scans in a loop, so deep input costs no stack here. Bracket kinds are not matched against each
// other; the parser deals with that.
void check_nesting(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            // Level 512 passes and the 513th open bracket throws.
            if (++depth > MAX_NESTING_DEPTH)
                throw std::runtime_error("JSON nested deeper than " + std::to_string(MAX_NESTING_DEPTH) +
                                         " levels at byte " + std::to_string(i));
            break;
        case ']':
        case '}':
            // A stray closer must not wrap the unsigned depth below zero, which would spoil later
            // counts.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
}

Json parse(std::string_view text) {
    check_nesting(text);
    try {
        std::string substituted;
        NonFiniteMarkers markers;
        if (substitute_non_finite(text, substituted, markers)) {
            Json v = Json::parse(substituted);
            restore_non_finite(v, markers);
            return v;
        }
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // The library's exceptions do not derive from std::runtime_error, so they are converted to
        // the one type callers are told to expect.
        throw std::runtime_error(e.what());
    }
}

} // namespace quenor::json
