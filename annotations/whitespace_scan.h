#pragma once
// How the tokenizer cuts a text into chunks at white space. Everything here is inline: it runs
// over every code unit of every text counted, so it has to be compiled into the loop that walks
// the text.
#include "annotations/pane_text.h"

#include <QStringView>

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenor::annotations::scan {

// is_white_space is false from '!' (U+0021) to U+0084, where nearly all of a text's code units
// lie; only the others need the full test.
inline bool maybe_white(char16_t c) {
    return static_cast<char16_t>(c - 0x21) >= 0x64;
}
// The plain space first: it ends nearly every chunk.
inline bool white(char16_t c) {
    if (c == u' ')
        return true;
    return maybe_white(c) && is_white_space(c);
}

// The white-space code units of a text as bits, 64 units to a block, each block worked out once
// with SSE2 (units outside U+0021..U+0084, the only ones that can be white space, get the full
// test). Finding a chunk's end is then a shift and a bit scan rather than a scan call per chunk;
// a text's chunks are mostly a word long, so one block serves about a dozen of them.
class WhiteBits {
  public:
    WhiteBits(const char16_t* d, qsizetype n) : d_(d), n_(n) {}

    // The first white (or, for next_non_white, non-white) code unit at or after i, or n.
    qsizetype next_white(qsizetype i) { return next(i, 0); }
    qsizetype next_non_white(qsizetype i) { return next(i, ~std::uint64_t{0}); }

  private:
    qsizetype next(qsizetype i, std::uint64_t flip) {
        while (i < n_) {
            // Bits past the text's end are clear: as white, they stop the non-white search at n.
            const std::uint64_t ahead = (block(i >> 6) ^ flip) >> (i & 63);
            if (ahead != 0)
                return std::min(i + static_cast<qsizetype>(__builtin_ctzll(ahead)), n_);
            i = (i | 63) + 1;
        }
        return n_;
    }

    std::uint64_t block(qsizetype b) {
        if (b != block_at_) {
            block_at_ = b;
            block_bits_ = white_bits(b << 6);
        }
        return block_bits_;
    }

    std::uint64_t white_bits(qsizetype base) const {
        const char16_t* d = d_ + base;
        const qsizetype size = std::min<qsizetype>(64, n_ - base);
        std::uint64_t white = 0;
        std::uint64_t maybe = 0;
#if defined(__SSE2__)
        if (size == 64) {
            const __m128i space = _mm_set1_epi16(0x20);
            const __m128i bias = _mm_set1_epi16(0x21);
            const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
            const __m128i limit = _mm_set1_epi16(static_cast<short>(0x8064)); // 0x64, flipped like the units
            for (int at = 0; at < 64; at += 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at + 8));
                // Unsigned (c - 0x21) < 0x64, as a signed compare after flipping the top bit.
                const __m128i in_a = _mm_cmplt_epi16(_mm_xor_si128(_mm_sub_epi16(a, bias), flip), limit);
                const __m128i in_b = _mm_cmplt_epi16(_mm_xor_si128(_mm_sub_epi16(b, bias), flip), limit);
                const auto spaces = static_cast<std::uint32_t>(
                    _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, space), _mm_cmpeq_epi16(b, space))));
                const auto inside =
                    static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(in_a, in_b)));
                white |= static_cast<std::uint64_t>(spaces) << at;
                maybe |= static_cast<std::uint64_t>(~inside & 0xFFFFu) << at;
            }
            maybe &= ~white;
        } else
#endif
        {
            for (qsizetype k = 0; k < size; ++k) {
                if (d[k] == u' ')
                    white |= std::uint64_t{1} << k;
                else if (maybe_white(d[k]))
                    maybe |= std::uint64_t{1} << k;
            }
        }
        for (; maybe != 0; maybe &= maybe - 1) {
            const int k = __builtin_ctzll(maybe);
            if (is_white_space(d[k]))
                white |= std::uint64_t{1} << k;
        }
        return white;
    }

    const char16_t* d_;
    qsizetype n_;
    qsizetype block_at_ = -1;
    std::uint64_t block_bits_ = 0;
};

// Calls sink with each chunk of text in order. Chunks are the runs of white space and of other
// text; the one space after a token belongs to that token, any other white space is a chunk (a
// token) of its own.
template <typename Sink> void walk(QStringView text, Sink&& sink) {
    const qsizetype n = text.size();
    const char16_t* d = reinterpret_cast<const char16_t*>(text.utf16());
    WhiteBits bits(d, n);
    qsizetype i = 0;
    if (n > 0 && white(d[0])) { // white space before the first token keeps its first space
        i = bits.next_non_white(1);
        sink(QStringView(d, i));
    }
    while (i < n) {
        const qsizetype end = bits.next_white(i);
        sink(QStringView(d + i, end - i));
        if (end == n)
            return;
        const qsizetype start = d[end] == u' ' ? end + 1 : end;
        i = bits.next_non_white(end + 1);
        if (start < i)
            sink(QStringView(d + start, i - start));
    }
}

} // namespace quenor::annotations::scan
