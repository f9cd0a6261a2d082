#pragma once
// Tile container bytes laid out by hand, so that the metadata can be anything at all (text
// that no writer would produce, nesting beyond the reader's limit).
#include <cstdint>
#include <string>

namespace quenor::testing {

inline std::string raw_container(const std::string& meta, const std::string& image) {
    std::string out("QNR\x01", 4);
    for (const std::string* part : {&meta, &image}) {
        const auto n = static_cast<std::uint32_t>(part->size());
        out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
        out += *part;
    }
    return out;
}

} // namespace quenor::testing
