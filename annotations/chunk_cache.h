#pragma once
// The tokenizer's cache of chunks: token lengths by chunk text, so that a chunk runs the rules
// only the first time it is seen. In running text nearly every chunk is a hit, so the lookup and
// the hashing it needs are inline here, to be compiled into the loop that walks the text;
// inserting, growing and starting afresh happen once per new chunk and live in chunk_cache.cpp.
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quenor::annotations {

// Token lengths of one chunk. Valid until the cache is next changed.
struct ChunkTokens {
    const std::uint32_t* lengths;
    std::size_t count;
};

namespace chunk_hash {

// Chunks of up to eight code units (most words and all punctuation) are read as two 8-byte words
// with the units past the chunk masked off: hashing and comparing them takes no loop and no
// branch on the length, which in running text changes from one chunk to the next.
inline constexpr std::size_t SHORT_CHUNK = 8;
// Units kept after the cache's last key so that any key can be read as two words.
inline constexpr std::size_t KEY_PADDING = SHORT_CHUNK;

struct Words {
    std::uint64_t lo; // units 0..3
    std::uint64_t hi; // units 4..7
};

constexpr std::uint64_t units_mask(std::size_t units) {
    return units >= 4 ? ~std::uint64_t{0} : (std::uint64_t{1} << (16 * units)) - 1;
}
inline constexpr std::array<Words, SHORT_CHUNK + 1> SHORT_MASKS = [] {
    std::array<Words, SHORT_CHUNK + 1> masks{};
    for (std::size_t size = 0; size <= SHORT_CHUNK; ++size)
        masks[size] = {units_mask(size), units_mask(size > 4 ? size - 4 : 0)};
    return masks;
}();

// The first size (at most eight) units at p; p must be readable for eight units.
inline Words short_words(const char16_t* p, std::size_t size) {
    Words w;
    std::memcpy(&w.lo, p, 8);
    std::memcpy(&w.hi, p + 4, 8);
    w.lo &= SHORT_MASKS[size].lo;
    w.hi &= SHORT_MASKS[size].hi;
    return w;
}

// The same for a chunk that may end within eight units of its text's end.
inline Words short_words(const char16_t* p, std::size_t size, const char16_t* text_end) {
    if (text_end - p >= static_cast<std::ptrdiff_t>(SHORT_CHUNK))
        return short_words(p, size);
    char16_t copy[SHORT_CHUNK] = {};
    std::memcpy(copy, p, size * sizeof(char16_t));
    return short_words(copy, size);
}

inline std::uint64_t finish_hash(std::uint64_t h) {
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

inline std::uint64_t short_hash(Words w, std::size_t size) {
    std::uint64_t h = (0x9E3779B97F4A7C15ull ^ size ^ w.lo) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    return finish_hash((h ^ w.hi) * 0xBF58476D1CE4E5B9ull);
}

// Longer chunks: eight bytes at a time, the tail read with one load that overlaps the words
// before it rather than byte by byte.
inline std::uint64_t long_hash(const char16_t* p, std::size_t size) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    const std::size_t bytes = size * sizeof(char16_t);
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
    std::uint64_t w;
    for (std::size_t at = 0; at + 8 < bytes; at += 8) {
        std::memcpy(&w, b + at, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    std::memcpy(&w, b + bytes - 8, 8);
    return finish_hash((h ^ w) * 0xBF58476D1CE4E5B9ull);
}

// For chunks longer than SHORT_CHUNK.
inline bool same_units(const char16_t* a, const char16_t* b, std::size_t size) {
    // Eight bytes at a time, the last load overlapping the one before, as in long_hash.
    const std::size_t bytes = size * sizeof(char16_t);
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    std::uint64_t u, v;
    for (std::size_t at = 0; at + 8 < bytes; at += 8) {
        std::memcpy(&u, x + at, 8);
        std::memcpy(&v, y + at, 8);
        if (u != v)
            return false;
    }
    std::memcpy(&u, x + bytes - 8, 8);
    std::memcpy(&v, y + bytes - 8, 8);
    return u == v;
}

} // namespace chunk_hash

// Open addressing with linear probing over 16-byte slots; keys and token lengths live in two
// arenas that the slots point into.
class ChunkCache {
  public:
    // Chunks longer than this are never stored: they run the rules every time.
    static constexpr std::size_t MAX_CHUNK = 0xFFFF;

    // Above limit cached chunks the cache starts afresh, so that memory stays bounded.
    explicit ChunkCache(std::size_t limit);

    // Where find saw that a chunk is not cached: what store needs to keep it.
    struct Miss {
        std::uint64_t hash;
        std::size_t at;
    };

    // Whether chunk (size units, never empty, of a text ending at text_end) is cached: if so
    // found holds its tokens, if not miss says where store is to keep them. Forced inline and
    // answering with a flag (not a null pointer, not a returned struct), so that a hit returns
    // straight from the probe loop in registers and a miss tail-calls the rules: anything else
    // gave the caller a stack frame or an extra test on every chunk.
    Q_ALWAYS_INLINE bool find(const char16_t* chunk, std::size_t size, const char16_t* text_end,
                              ChunkTokens& found, Miss& miss) const {
        using namespace chunk_hash;
        const std::size_t mask = slots_.size() - 1;
        if (size <= SHORT_CHUNK) {
            const Words words = short_words(chunk, size, text_end);
            const std::uint64_t hash = short_hash(words, size);
            const auto tag = static_cast<std::uint32_t>(hash >> 32);
            for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
                const Slot& slot = slots_[at];
                if (slot.key_len == 0) {
                    miss = {hash, at};
                    return false;
                }
                if (slot.tag == tag && slot.key_len == size) {
                    const Words key = short_words(keys_.data() + slot.key_at, size);
                    if (((key.lo ^ words.lo) | (key.hi ^ words.hi)) == 0) {
                        found = {lengths_.data() + slot.lengths_at, slot.count};
                        return true;
                    }
                }
            }
        }
        if (size > MAX_CHUNK) {
            miss = {0, 0};
            return false;
        }
        const std::uint64_t hash = long_hash(chunk, size);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (slot.key_len == 0) {
                miss = {hash, at};
                return false;
            }
            if (slot.tag == tag && slot.key_len == size &&
                same_units(keys_.data() + slot.key_at, chunk, size)) {
                found = {lengths_.data() + slot.lengths_at, slot.count};
                return true;
            }
        }
    }

    // Keeps lengths as the tokens of a chunk that find has just missed, in the free slot it found
    // (or only until the next call, for a chunk longer than MAX_CHUNK).
    ChunkTokens store(const char16_t* chunk, std::size_t size, std::uint64_t hash, std::size_t at,
                      std::vector<std::uint32_t>&& lengths);

  private:
    // One cached chunk in 16 bytes, so that the slots of a text's common words stay in the
    // nearest cache. key_len == 0 marks a free slot (chunks are never empty).
    struct Slot {
        std::uint32_t tag; // high half of the chunk's hash
        std::uint32_t key_at;
        std::uint32_t lengths_at;
        std::uint16_t key_len;
        std::uint16_t count;
    };

    void clear();
    void grow();

    std::size_t limit_;
    std::vector<Slot> slots_;
    std::vector<char16_t> keys_;
    std::vector<std::uint32_t> lengths_;
    std::size_t used_ = 0;
    std::vector<std::uint32_t> uncached_;
};

} // namespace quenor::annotations
