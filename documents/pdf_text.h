#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace quenor::documents {

// Most threads a document's pages are extracted on; each opens the file once more.
inline constexpr unsigned MAX_PDF_THREADS = 4;
// Fewer pages than this per thread and opening the document again costs more than it saves.
inline constexpr int MIN_PDF_PAGES_PER_THREAD = 4;

// The plain text of each page as MuPDF extracts it by default, in page order, extracted on as
// many threads as the machine has cores (at most MAX_PDF_THREADS).
// Throws std::runtime_error with MuPDF's message when the document cannot be opened or read;
// when pages fail, the message is the first failing page's, as if read one after another.
std::vector<std::string> pdf_page_texts(const std::string& path);

// The same on exactly `threads` threads (at least one, at most one per page).
std::vector<std::string> pdf_page_texts(const std::string& path, unsigned threads);

// The pages' texts joined with two line breaks between pages.
std::string pdf_text(const std::string& path);

} // namespace quenor::documents
