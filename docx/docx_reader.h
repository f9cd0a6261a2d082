#pragma once
// Reads the body paragraphs of a .docx package (the main document part through libzip).
#include "docx/docx_error.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quenor::docx {

// What a reader takes from one document at most; 0 is no limit. A package of a few kilobytes can
// inflate to hundreds of megabytes of text, or millions of empty paragraphs.
struct DocxLimits {
    std::size_t max_text_chars = 0; // all paragraphs' text together, in UTF-16 units
    std::size_t max_paragraphs = 0;
};

// The document holds more than the limits allow. Reading stopped there: part_bytes_read says how
// much of the main part was inflated by then.
struct DocxTooLarge : DocxError {
    DocxTooLarge(std::size_t chars, std::size_t paras, std::size_t part_bytes)
        : DocxError("the document's text is larger than this reader takes"), text_chars(chars),
          paragraphs(paras), part_bytes_read(part_bytes) {}
    std::size_t text_chars;
    std::size_t paragraphs;
    std::size_t part_bytes_read;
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
// Throws DocxTooLarge past limits; the main part is inflated and parsed piece by piece, so that
// stopping early also bounds the time and the memory.
std::vector<DocxParagraph> read_document(const std::string& path, const DocxLimits& limits = {});

// The plain text of each body paragraph; an empty paragraph gives "".
std::vector<std::string> read_paragraphs(const std::string& path, const DocxLimits& limits = {});

} // namespace quenor::docx
