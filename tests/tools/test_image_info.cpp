/*
 * Feeds image_info small hand-built headers and checks the reported type and pixel size. The type
 * comes from the signature, while the size is absent when the header ends too early.
 */
#include "tools/image_info.h"

#include <gtest/gtest.h>

using quenor::tools::image_info;

namespace {
// Builds the string byte by byte, so zeros and values above 127 survive where a literal would stop
// at the first NUL.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}
} // namespace

TEST(ImageInfo, recognisesTypesAndPixelSizes) {
    // PNG sizes are big-endian: 0x012C is 300 and 0x64 is 100.
    const std::string png = "\x89PNG\r\n\x1a\n" + bytes({0, 0, 0, 13}) + "IHDR" + bytes({0, 0, 1, 0x2C}) +
                            bytes({0, 0, 0, 0x64}) + "rest";
    // SOI, an APP0 segment to skip, then a baseline frame of 640x480.
    const std::string jpeg = bytes(
        {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xC0, 0, 11, 8, 0x01, 0xE0, 0x02, 0x80, 3, 0, 0, 0});
    const std::string riff = "RIFF" + bytes({0, 0, 0, 0}) + "WEBP";
    // Little-endian here: 0x0320 is 800 and 0x0258 is 600.
    const std::string vp8 =
        riff + "VP8 " + bytes({0, 0, 0, 0, 0, 0, 0, 0x9D, 0x01, 0x2A, 0x20, 0x03, 0x58, 0x02});
    // VP8L: 14-bit width-1 and height-1 after the 0x2F signature; 100x50.
    const unsigned bits = 99u | (49u << 14);
    const std::string vp8l = riff + "VP8L" +
                             bytes({0, 0, 0, 0, 0x2F, int(bits & 0xFF), int((bits >> 8) & 0xFF),
                                    int((bits >> 16) & 0xFF), int(bits >> 24), 0, 0, 0, 0, 0});
    // Stored as 24-bit values minus one: 0x3FF gives 1024 and 0xC7 gives 200.
    const std::string vp8x =
        riff + "VP8X" + bytes({10, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0, 0xC7, 0, 0, 0, 0});

    // The cut JPEG keeps 12 bytes, ending just before the frame's precision and dimensions.
    const struct {
        const char* name;
        std::string data;
        std::string type;
        std::optional<std::pair<unsigned, unsigned>> size;
    } cases[] = {
        {"png", png, "PNG", std::make_pair(300u, 100u)},
        {"png without IHDR", "\x89PNG\r\n\x1a\n", "PNG", std::nullopt},
        {"jpeg", jpeg, "JPEG", std::make_pair(640u, 480u)},
        {"jpeg cut", jpeg.substr(0, 12), "JPEG", std::nullopt},
        {"webp lossy", vp8, "WebP", std::make_pair(800u, 600u)},
        {"webp lossless", vp8l, "WebP", std::make_pair(100u, 50u)},
        {"webp extended", vp8x, "WebP", std::make_pair(1024u, 200u)},
        {"text", "hello world", "unknown", std::nullopt},
        {"empty", "", "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = image_info(c.data);
        EXPECT_EQ(info.media_type, c.type);
        EXPECT_EQ(info.size, c.size);
    }
}
