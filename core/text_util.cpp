/*
 * Formats and parses text and numbers for display and storage. Counting, cutting and trimming walk
 * the text through decode_utf8, so they agree on where a code point ends; an invalid byte counts
 * as one step when counting and cutting, but stops trimming. Decimals go through to_chars and
 * from_chars, which ignore the locale. Grouped counts and cent amounts share magnitude_of and
 * grouped_digits, which work without a sign; the two callers put it in front.
 */
#include "core/text_util.h"

#include <QUuid>

#include <charconv>
#include <system_error>

namespace quenor {
namespace {

// Decodes one code point at text[i]; returns its length in bytes, or 0 for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
    // Needs i < text.size(). The cast matters where char is signed: a lead byte would otherwise be
    // negative and pass the ASCII test below.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    // The smallest value that needs this many bytes. C0 AF decodes to 0x2F, which is below 0x80,
    // so the overlong form is refused at the end.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // is invalid and not read past.
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The white space that str.strip() removes: Unicode White_Space plus the four ASCII separators.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // One pass over the input, so the & of an entity just written is not escaped again. Bytes of
    // multi-byte characters match no case and pass through unchanged.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#x27;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    char32_t cp;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t len = decode_utf8(text, i, cp);
        i += len == 0 ? 1 : len;
    }
    return count;
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    char32_t cp;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) {
        const std::size_t len = decode_utf8(text, i, cp);
        // A length of 0 must still move on by one byte, or the loop would never end. The cut falls
        // between code points, and an n beyond the text's length gives the whole text.
        i += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, i));
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    char32_t cp;
    while (begin < text.size()) {
        const std::size_t len = decode_utf8(text, begin, cp);
        if (len == 0 || !is_space(cp))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point (at most 3 continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::size_t len = decode_utf8(text, start, cp);
        // The length must match the bytes stepped over. In a space followed by a stray 0x80 the
        // step back reaches the space, but its length is 1 and not 2, so trimming stops and both
        // bytes stay.
        if (len != end - start || !is_space(cp))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string body_excerpt(std::string_view body, std::size_t max_bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    const std::string_view head = body.substr(0, max_bytes);
    for (const char ch : head) {
        // Unsigned, so that c >> 4 is a valid index into HEX; byte 0x1B becomes \x1b.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out += '"';
    if (head.size() < body.size())
        out += "...";
    out += " (" + std::to_string(body.size()) + " bytes)";
    return out;
}

std::string fixed_decimals(double x, int decimals) {
    // The largest double has 309 digits before the point, so with sign and point there is room for
    // 201 decimals.
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    if (ec != std::errc())
        return "nan";
    return std::string(buf, end);
}

std::optional<double> parse_decimal(std::string_view text) {
    // from_chars takes no leading plus sign, so one is removed here.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == ' ')
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end must be checked too:
    // "0x1F" reads as 0 and stops at the x, which gives nullopt.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

std::string grouped_digits(unsigned long long magnitude) {
    const std::string digits = std::to_string(magnitude);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: for 12345 that is at i =
        // 2, giving 12,345. The test on i keeps 123 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

unsigned long long magnitude_of(long long n) {
    // Negating the smallest long long would overflow, so the subtraction is done unsigned, where
    // it wraps to the right magnitude; -5 gives 5.
    return n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
}

} // namespace

std::string grouped_count(long long n) {
    return (n < 0 ? "-" : "") + grouped_digits(magnitude_of(n));
}

std::string cents_text(long long cents, bool grouped) {
    const unsigned long long magnitude = magnitude_of(cents);
    // The sign comes from cents itself, since the whole part can be 0: -5 gives -0.05.
    std::string out = cents < 0 ? "-" : "";
    out += grouped ? grouped_digits(magnitude / 100) : std::to_string(magnitude / 100);
    const unsigned long long rest = magnitude % 100;
    out += '.';
    out += static_cast<char>('0' + rest / 10);
    out += static_cast<char>('0' + rest % 10);
    return out;
}

std::string uuid_hex() {
    // The Id128 form has no braces or hyphens, which leaves just the 32 digits.
    return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

} // namespace quenor
