#pragma once
// Local documents as the left view's pages: kinds by path ending, the generated pages, and the
// refusal pages. No widgets; the window decides how a page reaches the view.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenor::documents {

inline constexpr std::uint64_t BYTES_PER_MB = 1048576;
inline constexpr double MAX_FILE_MB = 10.0;
// What a packed document (DOCX) may unpack to: the file limit's worth of text, and a paragraph count
// far beyond any real document's, since each empty paragraph still costs a line on the page.
inline constexpr std::size_t MAX_DOCUMENT_TEXT_CHARS = 10 * BYTES_PER_MB;
inline constexpr std::size_t MAX_DOCUMENT_PARAGRAPHS = 200'000;

enum class Kind { Pdf, Html, Text, Docx, Unsupported };

// Tested on the path exactly as written, case-sensitively, in the order .pdf .html .txt .docx.
Kind kind_of(const std::string& path);

// Size in MB (bytes / 1,048,576) and the size text with two decimals.
double size_mb(std::uint64_t bytes);
std::string format_mb(double mb);
bool too_large(std::uint64_t bytes);

// Generated pages; every text is HTML-escaped here.
std::string preformatted_page(const std::string& text); // PDF and plain text
std::string docx_page(const std::vector<std::string>& paragraphs);
std::string too_large_page(double mb);
// The same refusal for a small file whose text unpacks to more than the limits.
std::string too_large_text_page();
std::string failed_pdf_page(const std::string& error);
std::string unsupported_page();
// A document that could not be read (unreadable or non-UTF-8 text, broken DOCX, a folder).
std::string failed_document_page(const std::string& heading, const std::string& error);

// The whole file as UTF-8 text; throws std::runtime_error when it cannot be read or is not UTF-8.
std::string read_utf8_file(const std::string& path);

// A typed address that is not a local path: parsed as a URL, with "https://" put in front when it
// has no scheme. The URL text to load, or nothing when its scheme (any case) is not https.
std::optional<std::string> https_address(const std::string& text);

// Writes html to a new uniquely named ".html" file in the system's temporary folder and keeps
// it; returns its absolute path. Throws std::runtime_error when it cannot be written.
std::string write_temp_page(const std::string& html);

} // namespace quenor::documents
