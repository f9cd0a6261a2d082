#pragma once
// The .qnr tile container: MAGIC | u32be M | metadata JSON | u32be N | image bytes.
// This reader and this writer are the only code that touches container bytes.
#include "core/json_forms.h"

#include <stdexcept>
#include <string>

namespace quenor::tiles {

inline constexpr unsigned char MAGIC_HEADER[4] = {'Q', 'N', 'R', 0x01};
inline constexpr std::uint32_t MAX_META_BYTES = 50'000'000;
inline constexpr std::uint32_t MAX_IMAGE_BYTES = 200'000'000;

struct QnrFileNotFound : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct QnrFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct QnrTile {
    Json metadata;
    std::string image;
};

// Throws QnrFileNotFound, QnrFormatError (the exact messages of the format), or
// std::runtime_error from UTF-8 / JSON decoding. Never returns a partial result.
QnrTile read_qnr_file(const std::string& path);

// Creates the parent folders, then writes the container straight to out_path.
void _write_qnr_container(const std::string& out_path, const std::string& png_bytes, const Json& metadata);

// The container's bytes, for a store that keeps tiles elsewhere than in files.
std::string qnr_container_bytes(const std::string& png_bytes, const Json& metadata);

// The same container, its image bytes being the content of the file image_path. Where the
// system offers it the image is copied file to file by the kernel (copy_file_range), never
// passing through this process. Throws std::runtime_error when the image file cannot be read
// (then nothing is written) or changes size while it is copied, and what the writer above throws.
void _write_qnr_container_from_file(const std::string& out_path, const std::string& image_path,
                                    const Json& metadata);

} // namespace quenor::tiles
