#pragma once
// The one error every part of the DOCX code throws, below the reader, the writer and the zip layer
// they share, so the zip layer can throw it without depending on the reader.
#include <stdexcept>

namespace quenor::docx {

struct DocxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace quenor::docx
