#pragma once
// Media type and pixel size of an image, read from its leading bytes only.
#include <optional>
#include <string>
#include <string_view>

namespace quenor::tools {

struct ImageInfo {
    std::string media_type; // "PNG", "JPEG", "WebP", or "unknown"
    std::optional<std::pair<unsigned, unsigned>> size;
};

ImageInfo image_info(std::string_view bytes);

} // namespace quenor::tools
