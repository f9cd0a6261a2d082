#pragma once
// Small RAII layer over libzip shared by the DOCX reader and writer.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace quenor::docx::detail {

// Parts bigger than this are refused when read, so a crafted package cannot inflate without bound.
inline constexpr std::size_t MAX_PART_BYTES = 256u * 1024u * 1024u;

class ZipReader {
  public:
    // Throws DocxError when the file is missing or not a zip archive.
    explicit ZipReader(const std::string& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    bool has(const std::string& name) const;
    // The part's bytes; nullopt when it does not exist. Throws on a broken or oversized part.
    std::optional<std::string> read(const std::string& name) const;
    // The part's bytes in pieces as they are inflated, until sink returns false; false when the part
    // does not exist. Throws on a broken part, and passes on what sink throws.
    bool read_pieces(const std::string& name,
                     const std::function<bool(const char*, std::size_t)>& sink) const;

  private:
    zip* archive_ = nullptr;
    std::string path_;
};

} // namespace quenor::docx::detail

namespace quenor::docx::detail {

struct ZipPart {
    std::string name;
    std::string data;
};

// A zip archive (deflated members, in the given order) built in memory. Throws DocxError.
std::string build_zip(const std::vector<ZipPart>& parts);

} // namespace quenor::docx::detail
