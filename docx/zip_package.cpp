/*
 * Reads and builds zip archives through libzip, turning its error reports into DocxError. A reader
 * keeps one read-only archive open and finds each part by name, then inflates it into a string or
 * piece by piece into a callback. Building lends the parts' memory to libzip, which compresses it
 * on close, and then reads the result back from an in-memory source. Most libzip handles are
 * released by hand, so a new throw must first free whatever is open.
 */
#include "docx/zip_package.h"

#include <zip.h>

#include <memory>
#include <vector>

#include "docx/docx_error.h"

namespace quenor::docx::detail {

namespace {
constexpr std::size_t READ_PIECE_BYTES = 256 * 1024;

// The text is copied before zip_error_fini, because the string from zip_error_strerror belongs to
// err.
std::string zip_error_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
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

bool ZipReader::has(const std::string& name) const {
    return zip_name_locate(archive_, name.c_str(), 0) >= 0;
}

std::optional<std::string> ZipReader::read(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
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
            // The message belongs to the file handle, so it is copied before the handle is closed.
            std::string why = zip_file_strerror(file);
            zip_fclose(file);
            throw DocxError("Corrupt part '" + name + "' in '" + path_ + "': " + why);
        }
        if (got == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
        // Counts inflated bytes rather than the size the archive declares; data can pass the limit
        // by at most one 64 KiB buffer.
        if (data.size() > MAX_PART_BYTES) {
            zip_fclose(file);
            throw DocxError("Part '" + name + "' in '" + path_ + "' is too large");
        }
    }
    zip_fclose(file);
    return data;
}

bool ZipReader::read_pieces(const std::string& name,
                            const std::function<bool(const char*, std::size_t)>& sink) const {
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
    if (index < 0)
        return false;
    // Closes the file on every exit, including an exception thrown by sink.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
        zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0), zip_fclose);
    if (!file)
        throw DocxError("Cannot read '" + name + "' in '" + path_ + "': " + zip_strerror(archive_));
    std::vector<char> buffer(READ_PIECE_BYTES);
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0)
            throw DocxError("Corrupt part '" + name + "' in '" + path_ +
                            "': " + zip_file_strerror(file.get()));
        // The end of the data and a sink that stops early both give true.
        if (got == 0 || !sink(buffer.data(), static_cast<std::size_t>(got)))
            return true;
    }
}

} // namespace quenor::docx::detail

namespace quenor::docx::detail {

std::string build_zip(const std::vector<ZipPart>& parts) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!buffer) {
        std::string why = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw DocxError("cannot create zip buffer: " + why);
    }
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
    if (!archive) {
        std::string why = zip_error_strerror(&err);
        zip_error_fini(&err);
        // The source still belongs to this function until the archive has been opened from it.
        zip_source_free(buffer);
        throw DocxError("cannot start zip archive: " + why);
    }
    zip_error_fini(&err);
    // The archive would free the buffer on close; we still need to read the result from it.
    zip_source_keep(buffer);
    // Two references to the buffer exist by now: zip_discard drops the archive's and
    // zip_source_free drops ours.
    auto fail = [&](const std::string& what) {
        std::string why = zip_strerror(archive);
        zip_discard(archive);
        zip_source_free(buffer);
        throw DocxError(what + ": " + why);
    };
    for (const auto& part : parts) {
        // The final 0 leaves the bytes owned by parts, which must stay unchanged until zip_close
        // has read them.
        zip_source_t* src = zip_source_buffer(archive, part.data.data(), part.data.size(), 0);
        if (!src)
            fail("cannot add " + part.name);
        // The archive takes over src only when the add succeeds.
        if (zip_file_add(archive, part.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            fail("cannot add " + part.name);
        }
    }
    if (zip_close(archive) < 0)
        fail("cannot finish zip archive");

    std::string out;
    if (zip_source_open(buffer) < 0) {
        zip_source_free(buffer);
        throw DocxError("cannot read zip buffer");
    }
    char chunk[64 * 1024];
    zip_int64_t got = 0;
    while ((got = zip_source_read(buffer, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<std::size_t>(got));
    zip_source_close(buffer);
    zip_source_free(buffer);
    // Checked after the source is released, so throwing here leaks nothing.
    if (got < 0)
        throw DocxError("cannot read zip buffer");
    return out;
}

} // namespace quenor::docx::detail
