#pragma once
// Writes a new .docx package: level-1 headings, plain paragraphs and inline pictures.
// Widget-free (Qt Gui is used only to read image sizes); GUI thread or any single thread.
#include <string>
#include <vector>

namespace quenor::docx {

inline constexpr long long EMU_PER_INCH = 914'400;
inline constexpr long long PICTURE_WIDTH_EMU = 6 * EMU_PER_INCH; // 5,486,400
inline constexpr int MAX_HEADING_LEVEL = 3;

class DocxWriter {
  public:
    // level 1..MAX_HEADING_LEVEL; throws std::invalid_argument outside.
    void add_heading(const std::string& text, int level = 1);
    // '\n' (or "\r\n") becomes a line break and '\t' a tab; characters XML cannot carry are dropped.
    void add_paragraph(const std::string& text);
    // Inserts the image file as an inline picture width_emu wide, height in proportion, in a
    // paragraph of its own. PNG and JPEG are embedded as they are; other formats Qt reads are
    // embedded as PNG. Throws DocxError when the file cannot be read or is not an image.
    void add_picture(const std::string& image_path, long long width_emu = PICTURE_WIDTH_EMU);
    void add_picture_bytes(const std::string& image_bytes, long long width_emu = PICTURE_WIDTH_EMU);

    // The package bytes.
    std::string to_bytes() const;
    // Writes the package to path (atomically: the old file stays if writing fails). Throws.
    void save(const std::string& path) const;

  private:
    struct Picture {
        std::string bytes;
        std::string extension; // "png" or "jpeg"
        long long cx = 0;
        long long cy = 0;
    };
    struct Block {
        enum Kind { Text, Heading, Image } kind = Text;
        std::string text;
        int level = 0;
        std::size_t picture = 0;
    };
    std::vector<Block> blocks_;
    std::vector<Picture> pictures_;

    std::string document_xml() const;
};

} // namespace quenor::docx
