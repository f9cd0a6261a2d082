#pragma once
// PNG writing for the sheets that joins, chains and exports produce: 8-bit RGB or RGBA, filtered
// per row the way libpng chooses, compressed with libdeflate. Large images are cut into bands of
// rows that are compressed on several threads and joined into one zlib stream.
// Plain data in, bytes out; safe to call from any thread.
#include <QImage>

#include <cstddef>
#include <string>

namespace quenor::tiles {

// libdeflate's level 6 makes files a little smaller than zlib's level 6 (what libpng, Qt and
// Pillow use by default) on the sheets we write, in about half the time.
inline constexpr int PNG_DEFLATE_LEVEL = 6;
// A band is compressed without the history of the band above it, which costs a few hundred
// bytes per band; bands of this size keep that far below 0.01 % and still share out evenly.
inline constexpr std::size_t PNG_BAND_BYTES = std::size_t{8} << 20;
// Bytes of compressed data per IDAT chunk.
inline constexpr std::size_t PNG_IDAT_BYTES = std::size_t{1} << 18;

struct PngEncodeOptions {
    int level = PNG_DEFLATE_LEVEL;
    // Rows per band; 0 chooses about PNG_BAND_BYTES of filtered data per band.
    int band_rows = 0;
    // Threads that compress bands, the calling one included; 0 means one per core.
    int threads = 0;
};

// Whether png_encode writes this image with everything Qt's writer would put into the file:
// RGB888 or RGBA8888 without text, colour space or offset. Others go through Qt's writer.
bool png_encodable(const QImage& image);

// The PNG file of an image for which png_encodable holds: IHDR, pHYs when the image has a
// resolution, IDAT, IEND. Throws std::invalid_argument for other images, std::bad_alloc when
// memory runs out.
std::string png_encode(const QImage& image, const PngEncodeOptions& options = {});

} // namespace quenor::tiles
