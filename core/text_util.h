#pragma once
#include <string>
#include <string_view>

namespace quenor {

// Escapes & < > " ' so that text placed into the application's own pages is shown literally.
std::string html_escape(std::string_view text);

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
// The first n code points of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t n);

// Trims ASCII and Unicode white space at both ends, as the application's "strip" does.
std::string trim(std::string_view text);

} // namespace quenor
