// The PNG writer is checked with readers that share no code with it: zlib for the stream, its
// checksum and the chunk CRCs, Qt (libpng) for the pixels.
#include "tests/support/tile_fixtures.h"
#include "tiles/compose.h"
#include "tiles/png_encode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QImageWriter>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace quenor::tiles;

namespace {

// Noise next to flat areas and gradients, so that every row filter gets chosen somewhere and
// the compressor emits several kinds of blocks.
QImage pattern(int w, int h, QImage::Format format, unsigned seed) {
    QImage img(w, h, format);
    std::mt19937 rng(seed);
    const int bpp = format == QImage::Format_RGBA8888 ? 4 : 3;
    for (int y = 0; y < h; ++y) {
        uchar* row = img.scanLine(y);
        for (int x = 0; x < w * bpp; ++x) {
            const int band = (y / 9 + x / 23) % 4;
            row[x] = band == 0   ? static_cast<uchar>(rng())
                     : band == 1 ? static_cast<uchar>(x + y)
                     : band == 2 ? uchar{255}
                                 : static_cast<uchar>(x * y / 7);
        }
    }
    return img;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
           static_cast<unsigned char>(s[at + 3]);
}

struct Parsed {
    std::vector<std::string> types;
    std::string ihdr;
    std::string idat;
    std::string raw; // the inflated, filtered rows
};

// Walks the chunks, checks every CRC and inflates the zlib stream (which checks the Adler-32),
// insisting that the stream ends exactly where the IDAT data ends.
Parsed parse(const std::string& png) {
    Parsed p;
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t n = be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        EXPECT_LE(at + 12 + n, png.size());
        const auto* body = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        EXPECT_EQ(crc32(0, body, n + 4), be32(png, at + 8 + n)) << type << " at " << at;
        p.types.push_back(type);
        if (type == "IHDR")
            p.ihdr = png.substr(at + 8, n);
        if (type == "IDAT")
            p.idat += png.substr(at + 8, n);
        at += 12 + n;
    }
    EXPECT_EQ(at, png.size());

    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(p.idat.data());
    z.avail_in = static_cast<uInt>(p.idat.size());
    std::vector<unsigned char> buf(1 << 16);
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        r = inflate(&z, Z_NO_FLUSH);
        p.raw.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    }
    EXPECT_EQ(r, Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the zlib stream";
    inflateEnd(&z);
    return p;
}

std::string qt_png(const QImage& image) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return out.toStdString();
}

struct Case {
    int w, h;
    QImage::Format format;
    int band_rows; // 0: the default split
    int threads;
};

} // namespace

TEST(PngEncode, validForEveryReaderAcrossShapesAndBands) {
    const Case cases[] = {
        {1, 1, QImage::Format_RGB888, 0, 1},
        {1, 1, QImage::Format_RGBA8888, 0, 2},
        {17, 1, QImage::Format_RGB888, 1, 2},    // one row, one band
        {333, 1, QImage::Format_RGBA8888, 5, 2}, // band taller than the image
        {7, 5, QImage::Format_RGB888, 1, 3},     // odd width, a band per row
        {7, 5, QImage::Format_RGBA8888, 2, 2},   // last band shorter
        {1, 301, QImage::Format_RGB888, 7, 2},   // one pixel wide
        {301, 257, QImage::Format_RGB888, 16, 2},
        {301, 257, QImage::Format_RGBA8888, 100, 4},
        {301, 257, QImage::Format_RGB888, 1000, 2},
        {513, 700, QImage::Format_RGB888, 0, 0},     // as encode_png runs it
        {2048, 1100, QImage::Format_RGBA8888, 0, 2}, // more than one default band
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << (c.format == QImage::Format_RGBA8888 ? " RGBA" : " RGB")
                     << " band_rows " << c.band_rows << " threads " << c.threads);
        const QImage image = pattern(c.w, c.h, c.format, static_cast<unsigned>(c.w * 131 + c.h));
        PngEncodeOptions options;
        options.band_rows = c.band_rows;
        options.threads = c.threads;
        const std::string png = png_encode(image, options);

        const Parsed p = parse(png);
        ASSERT_FALSE(p.types.empty());
        EXPECT_EQ(p.types.front(), "IHDR");
        EXPECT_EQ(p.types.back(), "IEND");
        ASSERT_EQ(p.ihdr.size(), 13u);
        EXPECT_EQ(be32(p.ihdr, 0), static_cast<std::uint32_t>(c.w));
        EXPECT_EQ(be32(p.ihdr, 4), static_cast<std::uint32_t>(c.h));
        EXPECT_EQ(p.ihdr.substr(8), std::string("\x08", 1) +
                                        (c.format == QImage::Format_RGBA8888 ? '\x06' : '\x02') +
                                        std::string(3, '\0'));
        const int bpp = c.format == QImage::Format_RGBA8888 ? 4 : 3;
        const std::size_t stride = static_cast<std::size_t>(c.w) * bpp + 1;
        ASSERT_EQ(p.raw.size(), stride * c.h);
        // Row for row the filters libpng picks, so the files stay as small as libpng's and Pillow's.
        EXPECT_EQ(p.raw, parse(qt_png(image)).raw);

        // Bands change how the rows are compressed, never how they are filtered.
        PngEncodeOptions whole;
        whole.threads = 1;
        const Parsed single = parse(png_encode(image, whole));
        EXPECT_EQ(single.raw, p.raw);
        // A join that failed falls back to one stream; the table's banded cases must not.
        if (c.band_rows > 0 && c.band_rows < c.h && c.threads != 1) {
            EXPECT_NE(single.idat, p.idat);
        }

        const QImage back = decode_image(png);
        ASSERT_EQ(back.size(), image.size());
        EXPECT_EQ(back.convertToFormat(c.format), image);
    }
}

TEST(PngEncode, keepsTheResolutionQtWrites) {
    QImage image = pattern(20, 10, QImage::Format_RGB888, 1);
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(5670);
    const std::string png = encode_png(image);
    const Parsed p = parse(png);
    EXPECT_EQ(p.types, (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));
    const QImage back = decode_image(png);
    EXPECT_EQ(back.dotsPerMeterX(), 2835);
    EXPECT_EQ(back.dotsPerMeterY(), 5670);
}

TEST(PngEncode, imagesItDoesNotWriteGoThroughQtUnchanged) {
    QImage text = pattern(9, 4, QImage::Format_RGB888, 2);
    text.setText("Title", "sheet");
    QImage indexed = pattern(9, 4, QImage::Format_RGB888, 3).convertToFormat(QImage::Format_Indexed8);
    const QImage others[] = {
        pattern(9, 4, QImage::Format_RGB888, 4).convertToFormat(QImage::Format_ARGB32),
        pattern(9, 4, QImage::Format_RGB888, 5).convertToFormat(QImage::Format_Grayscale8), indexed, text};
    for (const QImage& image : others) {
        EXPECT_FALSE(png_encodable(image));
        EXPECT_EQ(encode_png(image), qt_png(image));
    }
    EXPECT_THROW(encode_png(QImage()), std::runtime_error);
    EXPECT_THROW(png_encode(indexed), std::invalid_argument);
}
