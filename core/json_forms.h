#pragma once
// The JSON texts the system writes. Each form exists once, here; callers pick the form
// by what the bytes are for (signing, container metadata, files, the memory figure).
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quenor {

// Object members keep insertion order everywhere in the application.
using Json = nlohmann::ordered_json;

namespace json {

// Signed bodies: keys sorted by code point at every level, no blanks, non-ASCII as itself;
// only '"', '\\' and controls below U+0020 escaped (\n \r \t \b \f, others \u00xx lower-case).
std::string canonical(const Json& value);

// Container metadata: insertion order, no blanks, every non-ASCII character as \uXXXX
// (surrogate pairs beyond the BMP), non-finite numbers as the bare tokens NaN, Infinity, -Infinity.
std::string compact_ascii(const Json& value);

// Files: indent 2, ": " after names, "," at line ends; non-ASCII raw unless ensure_ascii.
std::string indented(const Json& value, bool ensure_ascii = false);

// One line with ", " and ": " separators, non-ASCII raw (the memory figure's measure).
std::string plain_line(const Json& value);

// Deepest nesting of arrays and objects any reader accepts. Every document the system
// exchanges stays far below it; deeper input would make copying and writing the tree recurse
// until the stack runs out, so it is refused before any tree is built.
inline constexpr std::size_t MAX_NESTING_DEPTH = 512;

// Throws std::runtime_error when text nests arrays and objects deeper than MAX_NESTING_DEPTH.
// Brackets inside strings do not count; the text need not be valid JSON.
void check_nesting(std::string_view text);

// Any UTF-8 JSON text, also accepting the bare NaN / Infinity / -Infinity tokens.
// Throws std::runtime_error with the parser's message on bad input or invalid UTF-8, and
// on nesting deeper than MAX_NESTING_DEPTH.
Json parse(std::string_view text);

// Shortest text that reads back to the same double, with ".0" on whole values and an
// exponent form outside 1e-4 <= |x| < 1e16 ("1e-05", "1e+16"), as dynamic languages print.
std::string format_double(double value);

} // namespace json
} // namespace quenor
