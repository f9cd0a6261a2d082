/*
 * Recognises PNG, JPEG and WebP by their signatures and reads the pixel size from the headers
 * without decoding the picture. Each size reader returns width then height, or nullopt when the
 * header is short or unexpected, so a known format can come without a size. The byte helpers check
 * no bounds; their callers compare the length first.
 */
#include "tools/image_info.h"

namespace quenor::tools {
namespace {

// The casts to unsigned char keep bytes from 0x80 up from turning negative where char is signed.
// Bytes 01 90 give 256 + 144 = 400.
unsigned be16(std::string_view b, std::size_t i) {
    return (unsigned{static_cast<unsigned char>(b[i])} << 8) | static_cast<unsigned char>(b[i + 1]);
}
unsigned be32(std::string_view b, std::size_t i) {
    return (be16(b, i) << 16) | be16(b, i + 2);
}
unsigned le16(std::string_view b, std::size_t i) {
    return static_cast<unsigned char>(b[i]) | (unsigned{static_cast<unsigned char>(b[i + 1])} << 8);
}
unsigned le24(std::string_view b, std::size_t i) {
    return le16(b, i) | (unsigned{static_cast<unsigned char>(b[i + 2])} << 16);
}

std::optional<std::pair<unsigned, unsigned>> png_size(std::string_view b) {
    if (b.size() < 24 || b.substr(12, 4) != "IHDR")
        return std::nullopt;
    return std::make_pair(be32(b, 16), be32(b, 20));
}

// Walks the marker segments up to the first start-of-frame (SOF0..SOF15 except DHT, JPG and DAC).
std::optional<std::pair<unsigned, unsigned>> jpeg_size(std::string_view b) {
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[i]) != 0xFF)
            return std::nullopt;
        const auto marker = static_cast<unsigned char>(b[i + 1]);
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker, so a segment of length 16 moves
        // i by 18.
        const unsigned length = be16(b, i + 2);
        const bool sof =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (i + 9 > b.size())
                return std::nullopt;
            // A frame header stores height before width, hence the swapped offsets.
            return std::make_pair(be16(b, i + 7), be16(b, i + 5));
        }
        // After start-of-scan comes compressed data, which cannot be walked as segments.
        if (marker == 0xDA || length < 2)
            return std::nullopt;
        i += 2 + length;
    }
    return std::nullopt;
}

std::optional<std::pair<unsigned, unsigned>> webp_size(std::string_view b) {
    if (b.size() < 30)
        return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    // The low 14 bits are the size; the upper two are a scaling hint and are masked off.
    if (chunk == "VP8 " && b.substr(23, 3) == "\x9D\x01\x2A")
        return std::make_pair(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
    if (chunk == "VP8L" && static_cast<unsigned char>(b[20]) == 0x2F) {
        // Two 14-bit fields, each holding the size minus one: a stored 99 means 100 pixels.
        const unsigned bits = le16(b, 21) | (le16(b, 23) << 16);
        return std::make_pair((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (chunk == "VP8X")
        return std::make_pair(le24(b, 24) + 1, le24(b, 27) + 1);
    return std::nullopt;
}

} // namespace

ImageInfo image_info(std::string_view bytes) {
    if (bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n")
        return {"PNG", png_size(bytes)};
    if (bytes.substr(0, 3) == "\xFF\xD8\xFF")
        return {"JPEG", jpeg_size(bytes)};
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
        return {"WebP", webp_size(bytes)};
    return {"unknown", std::nullopt};
}

} // namespace quenor::tools
