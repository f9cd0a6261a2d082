#include "tiles/png_encode.h"

#include <QColorSpace>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quenor::tiles {

namespace {

using Byte = std::uint8_t;

constexpr Byte SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr Byte COLOUR_RGB = 2;
constexpr Byte COLOUR_RGBA = 6;
enum Filter : Byte { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

// Sums of at most this many bytes fit in 32 bits, which lets the compiler vectorise them.
constexpr std::size_t SUM_BLOCK = std::size_t{1} << 20;

int bytes_per_pixel(const QImage& image) {
    return image.format() == QImage::Format_RGBA8888 ? 4 : 3;
}

// libpng's measure of a filtered row: the bytes read as signed values, summed by magnitude.
inline unsigned magnitude(Byte v) {
    return v < 128 ? v : 256u - v;
}

inline Byte paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return static_cast<Byte>((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// Predictions of byte i from its left neighbour a = row[i - bpp], the byte above b = prev[i] and
// the one above-left c = prev[i - bpp]. The first pixel's left neighbours are zero.
struct Predict {
    const Byte* row;
    const Byte* prev;
    std::size_t bpp;
    Byte operator()(Filter f, std::size_t i) const {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = prev[i];
        const int c = i >= bpp ? prev[i - bpp] : 0;
        switch (f) {
        case SUB:
            return static_cast<Byte>(a);
        case UP:
            return static_cast<Byte>(b);
        case AVERAGE:
            return static_cast<Byte>((a + b) >> 1);
        case PAETH:
            return paeth(a, b, c);
        default:
            return 0;
        }
    }
};

// The loops below are written per filter, with the first pixel apart, so that each one is a
// straight run the compiler turns into vector code.
template <class F> std::uint64_t sum_magnitudes(std::size_t from, std::size_t to, F filtered) {
    std::uint64_t total = 0;
    for (std::size_t start = from; start < to; start += SUM_BLOCK) {
        const std::size_t end = std::min(to, start + SUM_BLOCK);
        std::uint32_t s = 0;
        for (std::size_t i = start; i < end; ++i) {
            s += magnitude(filtered(i));
        }
        total += s;
    }
    return total;
}

#ifdef __SSE2__
// Sixteen bytes at a time. The magnitude of a byte read as signed is min(v, -v) taken unsigned,
// and psadbw adds sixteen of them; Paeth works on 16-bit lanes.
inline __m128i load(const Byte* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i magnitudes(__m128i v) {
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)), _mm_setzero_si128());
}

inline __m128i abs16(__m128i x) {
    return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

inline __m128i paeth_half(__m128i a, __m128i b, __m128i c) {
    const __m128i pa = abs16(_mm_sub_epi16(b, c));
    const __m128i pb = abs16(_mm_sub_epi16(a, c));
    const __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
    return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

inline __m128i paeth16(const Byte* row, const Byte* prev, std::size_t i, std::size_t bpp) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = load(row + i - bpp), b = load(prev + i), c = load(prev + i - bpp);
    const __m128i lo =
        paeth_half(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi =
        paeth_half(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(lo, hi);
}

inline __m128i average16(const Byte* row, const Byte* prev, std::size_t i, std::size_t bpp) {
    const __m128i a = load(row + i - bpp), b = load(prev + i);
    // pavgb rounds up; the PNG average rounds down.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The filtered bytes [i, i + 16) for i >= bpp.
inline __m128i filtered16(Filter f, const Byte* row, const Byte* prev, std::size_t i, std::size_t bpp) {
    const __m128i x = load(row + i);
    switch (f) {
    case SUB:
        return _mm_sub_epi8(x, load(row + i - bpp));
    case UP:
        return _mm_sub_epi8(x, load(prev + i));
    case AVERAGE:
        return _mm_sub_epi8(x, average16(row, prev, i, bpp));
    case PAETH:
        return _mm_sub_epi8(x, paeth16(row, prev, i, bpp));
    default:
        return x;
    }
}

// Sum of magnitudes over [from, n) in whole vectors; sets `done` to where the vectors stopped.
template <Filter F>
std::uint64_t cost_vectors(const Byte* row, const Byte* prev, std::size_t from, std::size_t n,
                           std::size_t bpp, std::size_t& done) {
    __m128i acc = _mm_setzero_si128();
    std::size_t i = from;
    for (; i + 16 <= n; i += 16) {
        acc = _mm_add_epi64(acc, magnitudes(filtered16(F, row, prev, i, bpp)));
    }
    done = i;
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    return lanes[0] + lanes[1];
}
#endif

std::uint64_t cost(Filter f, const Byte* row, const Byte* prev, std::size_t n, std::size_t bpp) {
    const Predict head{row, prev, bpp};
    std::uint64_t sum = 0;
    const std::size_t first = std::min(n, bpp);
    for (std::size_t i = 0; i < first; ++i) {
        sum += magnitude(static_cast<Byte>(row[i] - head(f, i)));
    }
    std::size_t from = first;
#ifdef __SSE2__
    switch (f) {
    case NONE:
        sum += cost_vectors<NONE>(row, prev, first, n, bpp, from);
        break;
    case SUB:
        sum += cost_vectors<SUB>(row, prev, first, n, bpp, from);
        break;
    case UP:
        sum += cost_vectors<UP>(row, prev, first, n, bpp, from);
        break;
    case AVERAGE:
        sum += cost_vectors<AVERAGE>(row, prev, first, n, bpp, from);
        break;
    case PAETH:
        sum += cost_vectors<PAETH>(row, prev, first, n, bpp, from);
        break;
    }
#endif
    const Byte* r = row;
    const Byte* p = prev;
    switch (f) {
    case NONE:
        return sum + sum_magnitudes(from, n, [r](std::size_t i) { return r[i]; });
    case SUB:
        return sum + sum_magnitudes(from, n,
                                    [r, bpp](std::size_t i) { return static_cast<Byte>(r[i] - r[i - bpp]); });
    case UP:
        return sum +
               sum_magnitudes(from, n, [r, p](std::size_t i) { return static_cast<Byte>(r[i] - p[i]); });
    case AVERAGE:
        return sum + sum_magnitudes(from, n, [r, p, bpp](std::size_t i) {
                   return static_cast<Byte>(r[i] - ((r[i - bpp] + p[i]) >> 1));
               });
    case PAETH:
        return sum + sum_magnitudes(from, n, [r, p, bpp](std::size_t i) {
                   return static_cast<Byte>(r[i] - paeth(r[i - bpp], p[i], p[i - bpp]));
               });
    }
    return sum;
}

void apply(Filter f, const Byte* row, const Byte* prev, std::size_t n, std::size_t bpp, Byte* out) {
    const Predict head{row, prev, bpp};
    const std::size_t first = std::min(n, bpp);
    if (f == NONE) {
        std::memcpy(out, row, n);
        return;
    }
    for (std::size_t i = 0; i < first; ++i) {
        out[i] = static_cast<Byte>(row[i] - head(f, i));
    }
    switch (f) {
    case SUB:
        for (std::size_t i = first; i < n; ++i)
            out[i] = static_cast<Byte>(row[i] - row[i - bpp]);
        break;
    case UP:
        for (std::size_t i = first; i < n; ++i)
            out[i] = static_cast<Byte>(row[i] - prev[i]);
        break;
    case AVERAGE:
        for (std::size_t i = first; i < n; ++i)
            out[i] = static_cast<Byte>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
        break;
    case PAETH: {
        std::size_t i = first;
#ifdef __SSE2__
        for (; i + 16 <= n; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), filtered16(PAETH, row, prev, i, bpp));
        }
#endif
        for (; i < n; ++i)
            out[i] = static_cast<Byte>(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
        break;
    }
    default:
        break;
    }
}

// The filters libpng tries: all five, but only None and Sub on an image one row high and only
// None and Up on an image one pixel wide, where the others cannot gain.
unsigned filters_to_try(int width, int height) {
    unsigned set = 1u << NONE | 1u << SUB | 1u << UP | 1u << AVERAGE | 1u << PAETH;
    if (height == 1) {
        set &= ~(1u << UP | 1u << AVERAGE | 1u << PAETH);
    }
    if (width == 1) {
        set &= ~(1u << SUB | 1u << AVERAGE | 1u << PAETH);
    }
    return set;
}

// libpng's adaptive choice: the filter with the smallest sum, the earlier one on a tie, so the
// files stay as small as libpng's and Pillow's. Writes the filter byte and the filtered row.
void filter_row(const Byte* row, const Byte* prev, std::size_t n, std::size_t bpp, unsigned filters,
                Byte* out) {
    Filter best = NONE;
    std::uint64_t best_cost = cost(NONE, row, prev, n, bpp);
    for (Filter f : {SUB, UP, AVERAGE, PAETH}) {
        if (!(filters & (1u << f))) {
            continue;
        }
        const std::uint64_t c = cost(f, row, prev, n, bpp);
        if (c < best_cost) {
            best_cost = c;
            best = f;
        }
    }
    out[0] = best;
    apply(best, row, prev, n, bpp, out + 1);
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor new_compressor(int level) {
    Compressor c(libdeflate_alloc_compressor(level));
    if (!c) {
        throw std::bad_alloc();
    }
    return c;
}

// A compressor carries match-finder tables of about a megabyte: allocating and clearing them
// for every image cost more than compressing a whole tile (the router writes tiles one after
// another on each worker), so every thread keeps the last one it used.
libdeflate_compressor* thread_compressor(int level) {
    thread_local Compressor cached;
    thread_local int cached_level = -1;
    if (!cached || cached_level != level) {
        cached = new_compressor(level);
        cached_level = level;
    }
    return cached.get();
}

// The end of a stored block of length zero: LEN = 0, NLEN = 0xFFFF.
constexpr Byte EMPTY_STORED_TAIL[4] = {0x00, 0x00, 0xFF, 0xFF};
constexpr std::size_t JOIN_MARK_MAX = 5;

// libdeflate ends every stream with a block flagged final. For a band that others follow, that
// flag is cleared and the stream is carried to a byte boundary with an empty stored block, as
// zlib's sync flush does, so the next band's blocks follow on. libdeflate does not say where
// its last block starts; zlib's inflate stops at each block boundary when asked (Z_BLOCK) and
// reports the bit position there. Returns the new length, or 0 when the stream is not shaped
// as expected (the caller then falls back to a single stream).
std::size_t make_joinable(Byte* stream, std::size_t len, std::vector<Byte>& sink) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return 0;
    }
    z.next_in = stream;
    z.avail_in = static_cast<uInt>(len);
    std::uint64_t last_header = 0; // the first block's header is the stream's first bit
    std::uint64_t end = 0;
    bool done = false;
    while (!done) {
        z.next_out = sink.data();
        z.avail_out = static_cast<uInt>(sink.size());
        const int r = inflate(&z, Z_BLOCK);
        if (r != Z_OK) {
            break;
        }
        if (z.data_type & 128) {
            const std::uint64_t bit = 8 * static_cast<std::uint64_t>(z.next_in - stream) - (z.data_type & 7);
            if (z.data_type & 64) {
                end = bit;
                done = true;
            } else {
                last_header = bit;
            }
        }
    }
    inflateEnd(&z);
    const std::uint64_t bits = 8 * static_cast<std::uint64_t>(len);
    if (!done || z.avail_in != 0 || end + 8 <= bits || end > bits) {
        return 0;
    }
    const Byte final_bit = static_cast<Byte>(1u << (last_header & 7));
    Byte& header = stream[last_header >> 3];
    if (!(header & final_bit)) {
        return 0;
    }
    header = static_cast<Byte>(header & ~final_bit);
    const unsigned spare = static_cast<unsigned>(bits - end);
    if (spare > 0) {
        stream[len - 1] = static_cast<Byte>(stream[len - 1] & ((1u << (8 - spare)) - 1));
    }
    // The empty stored block's three header bits are zero: they fit into the spare bits of the
    // last byte, or spill into one more zero byte.
    if (spare < 3) {
        stream[len++] = 0;
    }
    std::memcpy(stream + len, EMPTY_STORED_TAIL, sizeof EMPTY_STORED_TAIL);
    return len + sizeof EMPTY_STORED_TAIL;
}

// Filtered rows up to this size (a router tile is about 1 MB) reuse one buffer per thread.
constexpr std::size_t REUSED_FILTER_BYTES = std::size_t{4} << 20;

struct Band {
    int y0 = 0;
    int y1 = 0;
    std::unique_ptr<Byte[]> stream;
    std::size_t length = 0;
    std::uint32_t adler = 1;
    std::size_t raw_length = 0;
    bool joinable = true;
};

// Runs on a worker: filters, checksums and compresses rows [y0, y1). Touches only its band.
void compress_band(const QImage& image, Band& band, bool joined, libdeflate_compressor* compressor,
                   std::vector<Byte>& sink) {
    const std::size_t bpp = static_cast<std::size_t>(bytes_per_pixel(image));
    const std::size_t row_bytes = static_cast<std::size_t>(image.width()) * bpp;
    band.raw_length = static_cast<std::size_t>(band.y1 - band.y0) * (row_bytes + 1);
    // Fresh memory of this size comes from the system page by page, and faulting it in cost as
    // much as compressing a tile did; small bands reuse the thread's buffer instead.
    thread_local std::vector<Byte> reused;
    std::unique_ptr<Byte[]> own;
    Byte* filtered_rows = nullptr;
    if (band.raw_length <= REUSED_FILTER_BYTES) {
        if (reused.size() < band.raw_length)
            reused.resize(band.raw_length);
        filtered_rows = reused.data();
    } else {
        own.reset(new Byte[band.raw_length]);
        filtered_rows = own.get();
    }
    const unsigned filters = filters_to_try(image.width(), image.height());
    std::vector<Byte> zero_row;
    for (int y = band.y0; y < band.y1; ++y) {
        const Byte* prev;
        if (y > 0) {
            prev = image.constScanLine(y - 1);
        } else {
            zero_row.assign(row_bytes, 0);
            prev = zero_row.data();
        }
        filter_row(image.constScanLine(y), prev, row_bytes, bpp, filters,
                   filtered_rows + static_cast<std::size_t>(y - band.y0) * (row_bytes + 1));
    }
    band.adler = libdeflate_adler32(1, filtered_rows, band.raw_length);
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, band.raw_length) + JOIN_MARK_MAX;
    band.stream.reset(new Byte[bound]);
    band.length = libdeflate_deflate_compress(compressor, filtered_rows, band.raw_length, band.stream.get(),
                                              bound - JOIN_MARK_MAX);
    own.reset();
    if (band.length == 0) {
        throw std::runtime_error("PNG encoding failed: deflate output overflow");
    }
    if (joined) {
        band.length = make_joinable(band.stream.get(), band.length, sink);
        band.joinable = band.length != 0;
    }
}

std::vector<Band> split(int height, int rows_per_band) {
    std::vector<Band> bands;
    for (int y = 0; y < height; y += rows_per_band) {
        Band b;
        b.y0 = y;
        b.y1 = std::min(height, y + rows_per_band);
        bands.push_back(std::move(b));
    }
    return bands;
}

// Compresses every band, spreading them over `threads` threads; the first exception wins.
void compress_bands(const QImage& image, std::vector<Band>& bands, int level, int threads) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto work = [&](std::exception_ptr& error) {
        try {
            libdeflate_compressor* compressor = thread_compressor(level);
            std::vector<Byte> sink(std::size_t{1} << 16);
            for (std::size_t i; !failed && (i = next++) < bands.size();) {
                compress_band(image, bands[i], i + 1 < bands.size(), compressor, sink);
            }
        } catch (...) {
            error = std::current_exception();
            failed = true;
        }
    };
    const int helpers = std::max(0, std::min(threads, static_cast<int>(bands.size())) - 1);
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(helpers) + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < helpers; ++t) {
        pool.emplace_back(work, std::ref(errors[static_cast<std::size_t>(t) + 1]));
    }
    work(errors[0]);
    for (std::thread& t : pool) {
        t.join();
    }
    for (const std::exception_ptr& e : errors) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
}

void put_u32(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

void put_chunk(std::string& out, const char* type, const Byte* data, std::size_t n) {
    put_u32(out, static_cast<std::uint32_t>(n));
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), n);
    std::uint32_t crc = libdeflate_crc32(0, type, 4);
    crc = libdeflate_crc32(crc, data, n);
    put_u32(out, crc);
}

struct Piece {
    const Byte* data;
    std::size_t size;
};

// The zlib stream, given as consecutive pieces, cut into IDAT chunks of PNG_IDAT_BYTES.
void put_idat(std::string& out, const std::vector<Piece>& pieces, std::size_t total) {
    std::size_t piece = 0;
    std::size_t offset = 0;
    while (total > 0) {
        const std::size_t n = std::min(total, PNG_IDAT_BYTES);
        put_u32(out, static_cast<std::uint32_t>(n));
        out.append("IDAT", 4);
        std::uint32_t crc = libdeflate_crc32(0, "IDAT", 4);
        for (std::size_t left = n; left > 0;) {
            const Piece& p = pieces[piece];
            const std::size_t take = std::min(left, p.size - offset);
            out.append(reinterpret_cast<const char*>(p.data + offset), take);
            crc = libdeflate_crc32(crc, p.data + offset, take);
            left -= take;
            offset += take;
            if (offset == p.size) {
                ++piece;
                offset = 0;
            }
        }
        put_u32(out, crc);
        total -= n;
    }
}

// libdeflate's own zlib header for the level: 32 KiB window, FLEVEL from the level, FCHECK.
std::uint16_t zlib_header(int level) {
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned hdr = (0x78u << 8) | (flevel << 6);
    hdr += 31 - (hdr % 31);
    return static_cast<std::uint16_t>(hdr);
}

} // namespace

bool png_encodable(const QImage& image) {
    const QImage::Format f = image.format();
    return !image.isNull() && (f == QImage::Format_RGB888 || f == QImage::Format_RGBA8888) &&
           image.textKeys().isEmpty() && !image.colorSpace().isValid() && image.offset().isNull();
}

std::string png_encode(const QImage& image, const PngEncodeOptions& options) {
    if (!png_encodable(image)) {
        throw std::invalid_argument("png_encode takes 8-bit RGB or RGBA images only");
    }
    const int width = image.width();
    const int height = image.height();
    const std::size_t row_bytes = static_cast<std::size_t>(width) * bytes_per_pixel(image) + 1;
    const int threads = options.threads > 0
                            ? options.threads
                            : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    int rows = options.band_rows;
    if (rows <= 0) {
        rows = threads == 1 ? height
                            : static_cast<int>(std::clamp<std::size_t>(PNG_BAND_BYTES / row_bytes, 1,
                                                                       static_cast<std::size_t>(height)));
    }
    std::vector<Band> bands = split(height, rows);
    compress_bands(image, bands, options.level, threads);
    if (!std::all_of(bands.begin(), bands.end(), [](const Band& b) { return b.joinable; })) {
        bands = split(height, height);
        compress_bands(image, bands, options.level, 1);
    }

    const std::uint16_t header = zlib_header(options.level);
    const Byte zlib_head[2] = {static_cast<Byte>(header >> 8), static_cast<Byte>(header)};
    std::uint32_t adler = bands.front().adler;
    for (std::size_t i = 1; i < bands.size(); ++i) {
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].raw_length)));
    }
    const Byte zlib_tail[4] = {static_cast<Byte>(adler >> 24), static_cast<Byte>(adler >> 16),
                               static_cast<Byte>(adler >> 8), static_cast<Byte>(adler)};
    std::vector<Piece> pieces{{zlib_head, 2}};
    std::size_t total = 2 + 4;
    for (const Band& b : bands) {
        pieces.push_back({b.stream.get(), b.length});
        total += b.length;
    }
    pieces.push_back({zlib_tail, 4});

    const bool has_resolution = image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0;
    const std::size_t chunks = (total + PNG_IDAT_BYTES - 1) / PNG_IDAT_BYTES;
    std::string out;
    out.reserve(sizeof SIGNATURE + 25 + (has_resolution ? 21 : 0) + total + 12 * chunks + 12);
    out.append(reinterpret_cast<const char*>(SIGNATURE), sizeof SIGNATURE);

    Byte ihdr[13] = {};
    const auto be32 = [](Byte* p, std::uint32_t v) {
        p[0] = static_cast<Byte>(v >> 24);
        p[1] = static_cast<Byte>(v >> 16);
        p[2] = static_cast<Byte>(v >> 8);
        p[3] = static_cast<Byte>(v);
    };
    be32(ihdr, static_cast<std::uint32_t>(width));
    be32(ihdr + 4, static_cast<std::uint32_t>(height));
    ihdr[8] = 8;
    ihdr[9] = image.format() == QImage::Format_RGBA8888 ? COLOUR_RGBA : COLOUR_RGB;
    put_chunk(out, "IHDR", ihdr, sizeof ihdr);
    if (has_resolution) {
        Byte phys[9] = {};
        be32(phys, static_cast<std::uint32_t>(std::max(0, image.dotsPerMeterX())));
        be32(phys + 4, static_cast<std::uint32_t>(std::max(0, image.dotsPerMeterY())));
        phys[8] = 1; // unit: metre
        put_chunk(out, "pHYs", phys, sizeof phys);
    }
    put_idat(out, pieces, total);
    put_chunk(out, "IEND", ihdr, 0);
    return out;
}

} // namespace quenor::tiles
