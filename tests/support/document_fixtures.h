#pragma once
// Small document fixtures written on the fly.
#include <string>
#include <vector>

namespace quenor::testing {

// A valid PDF with one line of Helvetica text per page.
std::string make_pdf(const std::vector<std::string>& page_lines);
// A DOCX whose body holds one paragraph per entry (an empty entry gives an empty paragraph),
// followed by a one-cell table whose text must not be read.
void write_docx(const std::string& path, const std::vector<std::string>& paragraphs);
void write_bytes(const std::string& path, const std::string& bytes);

} // namespace quenor::testing
