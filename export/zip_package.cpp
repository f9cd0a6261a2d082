/*
 * Reads parts of a zip package by name through libzip, each whole into memory. One read-only
 * archive handle, opened by the constructor and released by the destructor, serves all lookups. A
 * missing part is an ordinary answer (false or nullopt), while a failed open or read throws
 * DocxError.
 */
#include "export/zip_package.h"

#include <zip.h>

#include "export/docx_reader.h"

namespace quenor::docx::detail {

namespace {
std::string zip_error_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // Copied into a string first, because zip_error_fini frees the text that err owns.
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}
} // namespace

ZipReader::ZipReader(const std::string& path) : path_(path) {
    int code = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive_)
        throw DocxError("Cannot open '" + path + "' as a zip package: " + zip_error_text(code));
}

ZipReader::~ZipReader() {
    if (archive_)
        zip_discard(archive_);
}

bool ZipReader::has(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), 0) >= 0; }

std::optional<std::string> ZipReader::read(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
    // Index 0 is a valid entry; only a negative result means not found.
    if (index < 0)
        return std::nullopt;
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file)
        throw DocxError("Cannot read '" + name + "' in '" + path_ + "': " + zip_strerror(archive_));
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        if (got < 0) {
            // The message belongs to file, so it is copied before zip_fclose.
            std::string why = zip_file_strerror(file);
            zip_fclose(file);
            throw DocxError("Corrupt part '" + name + "' in '" + path_ + "': " + why);
        }
        if (got == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
        // Counts the bytes as they are decompressed, whatever size the archive declares; data
        // exceeds the limit by at most one 64 KiB buffer before the throw, and a part of exactly
        // MAX_PART_BYTES passes.
        if (data.size() > MAX_PART_BYTES) {
            zip_fclose(file);
            throw DocxError("Part '" + name + "' in '" + path_ + "' is too large");
        }
    }
    zip_fclose(file);
    return data;
}

} // namespace quenor::docx::detail
