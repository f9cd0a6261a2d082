#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace quenor::documents {

// The plain text of each page as MuPDF extracts it by default, in page order.
// Throws std::runtime_error with MuPDF's message when the document cannot be opened or read.
std::vector<std::string> pdf_page_texts(const std::string& path);

// The pages' texts joined with two line breaks between pages.
std::string pdf_text(const std::string& path);

} // namespace quenor::documents
