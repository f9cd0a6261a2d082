/*
 * Fills and resizes a hash table that maps a chunk of text to its token lengths. After a miss in
 * find, store takes the hash and free slot found there, makes room if needed, then appends the key
 * and lengths to the two arenas and points the slot at them. No other change may come between find
 * and store, or the slot number no longer holds.
 */
#include "annotations/chunk_cache.h"

#include <utility>

namespace quenor::annotations {

using namespace chunk_hash;

namespace {

// Must be a power of two, since size - 1 serves as the mask; grow keeps this by doubling.
constexpr std::size_t FIRST_SLOTS = 4096;

} // namespace

ChunkCache::ChunkCache(std::size_t limit) : limit_(limit) {
    clear();
}

void ChunkCache::clear() {
    slots_.assign(FIRST_SLOTS, Slot{});
    keys_.assign(KEY_PADDING, 0);
    lengths_.clear();
    used_ = 0;
}

void ChunkCache::grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.key_len == 0)
            continue;
        // The slot keeps only the high half of the hash, but its low bits choose the place, so the
        // hash is computed again from the key.
        const char16_t* key = keys_.data() + slot.key_at;
        const std::uint64_t hash = slot.key_len <= SHORT_CHUNK
                                       ? short_hash(short_words(key, slot.key_len), slot.key_len)
                                       : long_hash(key, slot.key_len);
        std::size_t at = hash & mask;
        while (slots_[at].key_len != 0)
            at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

ChunkTokens ChunkCache::store(const char16_t* chunk, std::size_t size, std::uint64_t hash, std::size_t at,
                              std::vector<std::uint32_t>&& lengths) {
    if (size > MAX_CHUNK) {
        uncached_ = std::move(lengths);
        return {uncached_.data(), uncached_.size()};
    }
    std::size_t mask = slots_.size() - 1;
    if (used_ >= limit_ || keys_.size() + size > UINT32_MAX ||
        lengths_.size() + lengths.size() > UINT32_MAX) {
        clear();
        mask = slots_.size() - 1;
        at = hash & mask;
    } else if ((used_ + 1) * 4 > slots_.size() * 3) {
        // At most three quarters of the slots fill up, so probing finds a free one: 4,096 slots
        // grow at the 3,073rd chunk.
        grow();
        mask = slots_.size() - 1;
        at = hash & mask;
        while (slots_[at].key_len != 0)
            at = (at + 1) & mask;
    }
    Slot& slot = slots_[at];
    slot.tag = static_cast<std::uint32_t>(hash >> 32);
    slot.key_at = static_cast<std::uint32_t>(keys_.size() - KEY_PADDING);
    slot.lengths_at = static_cast<std::uint32_t>(lengths_.size());
    slot.key_len = static_cast<std::uint16_t>(size);
    slot.count = static_cast<std::uint16_t>(lengths.size()); // at most one token per code unit
    keys_.insert(keys_.end() - KEY_PADDING, chunk, chunk + size);
    lengths_.insert(lengths_.end(), lengths.begin(), lengths.end());
    ++used_;
    return {lengths_.data() + slot.lengths_at, slot.count};
}

} // namespace quenor::annotations
