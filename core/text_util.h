#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quenor {

// Escapes & < > " ' so that text placed into the application's own pages is shown literally.
std::string html_escape(std::string_view text);

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
// The first n code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t n);

// A short, printable form of an answer body for console lines: its first max_bytes bytes in
// double quotes, with the quote, the backslash and every byte outside printable ASCII escaped
// (\xNN), "..." when cut, then the whole length in bytes. A hostile or huge body can then
// neither flood the console nor drive the terminal.
std::string body_excerpt(std::string_view body, std::size_t max_bytes = 120);

// Numbers in texts, files and requests always use "." whatever the user's locale (the
// application object adopts it, and printf and strtod follow it).
// x with exactly `decimals` digits after the point, rounded from the exact binary value with
// ties to even, as printf's "%.*f" does in the C locale.
std::string fixed_decimals(double x, int decimals);
// A decimal number ("12.5", "-3", "1e-3", "+2", "inf", "nan") filling all of text; nullopt
// for anything else, hexadecimal forms and values beyond the double range included.
std::optional<double> parse_decimal(std::string_view text);

// n with commas between thousands and the sign first: -12345 -> "-12,345".
std::string grouped_count(long long n);

// Whole cents as a decimal amount with two places and the sign first ("-1,234.56"); every
// money text of the system (with its own "$" and wording) is built on this one. Integer
// arithmetic keeps every cent exact, also beyond what a double holds.
std::string cents_text(long long cents, bool grouped = true);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Trims ASCII and Unicode white space at both ends, as the application's "strip" does.
std::string trim(std::string_view text);

// 32 lowercase hex digits of a fresh random UUID: ids that name one thing for good (job refs,
// history changes).
std::string uuid_hex();

} // namespace quenor
