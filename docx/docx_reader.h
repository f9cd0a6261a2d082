#pragma once
// Reads the body paragraphs of a .docx package (the main document part through libzip).
#include <stdexcept>
#include <string>
#include <vector>

namespace quenor::docx {

struct DocxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DocxPicture {
    std::string media_part; // package part the picture points at, e.g. "word/media/image1.png"
    long long cx = 0;       // extent in EMU
    long long cy = 0;
};

struct DocxParagraph {
    std::string style; // w:pStyle value ("Heading1"), empty for the default style
    std::string text;  // runs' text; tabs as '\t', line breaks as '\n'
    std::vector<DocxPicture> pictures;
};

// Paragraphs that are direct children of the document body, in document order. Tables, headers,
// footers and text boxes are not read. Throws DocxError when the file is not a readable zip or has
// no well-formed document part.
std::vector<DocxParagraph> read_document(const std::string& path);

// The plain text of each body paragraph; an empty paragraph gives "".
std::vector<std::string> read_paragraphs(const std::string& path);

} // namespace quenor::docx
