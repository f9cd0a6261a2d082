/*
 * Reads a tile container into parsed metadata and raw image bytes, and writes the same layout from
 * memory, into a string or straight from an image file. Reading runs strictly front to back, and a
 * running count of consumed bytes lets each declared length be checked against the file size
 * before memory is reserved for it. The file writers serialise the metadata and check that both
 * lengths fit 32 bits before they open the target, so a failure there leaves an existing file as
 * it was. On Linux the image can go from descriptor to descriptor behind a prebuilt head;
 * elsewhere it is loaded and handed to the in-memory writer.
 */
#include "tiles/qnr_container.h"

#include <QChar>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quenor::tiles {
namespace {

namespace fs = std::filesystem;

// unique_ptr calls this only for a non-null pointer, so a failed open does not reach fclose. The
// result of fclose is dropped here, which is why the writer closes its file itself.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// fs::path keeps the native form, so names outside ASCII open on Windows too.
std::FILE* open_file(const fs::path& path, bool for_writing) {
#ifdef _WIN32
    // Binary mode matters: text mode would translate line ends on Windows and break the stored
    // lengths and the image bytes.
    return _wfopen(path.c_str(), for_writing ? L"wb" : L"rb");
#else
    return std::fopen(path.c_str(), for_writing ? "wb" : "rb");
#endif
}

// The bytes are widened to 32 bits before shifting; as plain int, a first byte of 0x80 or more
// would be shifted into the sign bit. Bytes 00 00 01 02 give 258.
std::uint32_t decode_u32be(const unsigned char* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The casts keep the low eight bits of each shifted value, so 258 is written as 00 00 01 02
// whatever the host's byte order.
void encode_u32be(std::uint32_t v, unsigned char* b) {
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

// Decodes one UTF-8 sequence strictly; returns its length, or 0 with the reason when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp, const char*& reason) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // C0 and C1 could only begin overlong forms and F5 upward would pass U+10FFFF, so they end in
    // the error branch, as does a continuation byte 80..BF in first place.
    std::size_t len;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        len = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        len = 4;
    else {
        reason = "invalid start byte";
        return 0;
    }
    // Keeps the payload bits of the first byte; each further byte adds six. E2 82 AC goes 0x2,
    // 0x82, 0x20AC. On failure cp may hold such a partial value, so callers use it only when the
    // returned length is not 0.
    cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            reason = "unexpected end of data";
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        // The second byte's range also rules out overlong forms, surrogates and values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        // E0 80 80 would spell U+0000 in three bytes and ED A0 80 the surrogate U+D800; both fail
        // on their second byte here.
        if (k == 1) {
            if (b0 == 0xE0)
                lo = 0xA0;
            else if (b0 == 0xED)
                hi = 0x9F;
            else if (b0 == 0xF0)
                lo = 0x90;
            else if (b0 == 0xF4)
                hi = 0x8F;
        }
        if (b < lo || b > hi) {
            reason = "invalid continuation byte";
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

// Stops at the first bad sequence and reports the byte and offset where that sequence starts, not
// the byte that broke it: "ab" followed by C3 28 names byte 0xc3 in position 2. Empty text passes.
void check_utf8(std::string_view s) {
    char32_t cp;
    const char* reason = nullptr;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence(s, i, cp, reason);
        if (len == 0) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                          static_cast<unsigned char>(s[i]), i, reason);
            throw std::runtime_error(buf);
        }
        i += len;
    }
}

// The plain space is let through first because its category, Separator_Space, is refused below;
// other spaces such as U+00A0 are therefore escaped.
bool printable(char32_t cp) {
    if (cp == ' ')
        return true;
    switch (QChar::category(cp)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

void append_escape(std::string& out, char32_t cp) {
    char buf[16];
    if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
}

// The path written as a quoted string literal, the way the header error has always shown it.
// Bytes that are not UTF-8 appear as the lone surrogates \udc80..\udcff that stand for them.
std::string path_literal(std::string_view path) {
    const bool has_single = path.find('\'') != std::string_view::npos;
    const bool has_double = path.find('"') != std::string_view::npos;
    // Double quotes are used only when the path has a single quote and no double one; with both
    // kinds present, single quotes enclose it and the inner single ones are escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    char32_t cp;
    const char* reason = nullptr;
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t len = utf8_sequence(path, i, cp, reason);
        if (len == 0) {
            // ASCII decodes on its own, so a byte that fails is at least 0x80 and the sum stays
            // within 0xDC80..0xDCFF. Only this one byte is skipped, which gives the next one its
            // own chance to start a sequence.
            append_escape(out, 0xDC00 + static_cast<unsigned char>(path[i]));
            ++i;
            continue;
        }
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x7F ? cp < 0x20 : !printable(cp)) {
            // Reached by control characters below 0x20 and by whatever printable refuses from 0x7F
            // up; DEL becomes \x7f. Other ASCII skips the category lookup.
            append_escape(out, cp);
        } else {
            out.append(path.substr(i, len));
        }
        i += len;
    }
    out += quote;
    return out;
}

// A short count covers end of file and read errors alike; out may then be partly filled and must
// be discarded.
bool read_exact(std::FILE* f, char* out, std::size_t n) {
    return std::fread(out, 1, n, f) == n;
}

// Reads exactly n bytes, or returns nothing when the file ends first. The bytes are appended chunk by
// chunk to reserved storage rather than read over a zero-filled buffer, which saves a pass over large
// tiles; and large tiles are faulted in as huge pages where the kernel offers them on request, since
// on virtual machines faulting 50 MB in 4 KiB pages costs more than reading the file.
std::optional<std::string> read_bytes(std::FILE* f, std::size_t n) {
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::string bytes;
    bytes.reserve(n);
#ifdef __linux__
    // madvise wants an aligned start, so the range shrinks inward to whole 2 MiB pages. If the
    // storage starts 1 MiB past a boundary and n is 5 MiB, the advice covers 2 MiB to 6 MiB from
    // that boundary. With at least 4 MiB, one full page fits wherever the storage starts. The call
    // must precede the first append, because pages are faulted when first written; its result is
    // ignored, as it is only a hint.
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (n >= 2 * huge_page) {
        const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
        const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
        const std::uintptr_t last = (begin + n) & ~(huge_page - 1);
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    // Sized to the request when that is under 1 MiB, so short metadata needs no full chunk. The
    // appends never exceed the reserved n bytes, so the storage advised above is not reallocated.
    std::vector<char> buffer(std::min(n, chunk));
    while (bytes.size() < n) {
        const std::size_t want = std::min(buffer.size(), n - bytes.size());
        const std::size_t got = std::fread(buffer.data(), 1, want, f);
        bytes.append(buffer.data(), got);
        if (got < want)
            return std::nullopt;
    }
    return bytes;
}

} // namespace

// A length must be nonzero, within its cap and no larger than the rest of the file before
// read_bytes reserves memory for it. The result is built in the last statement, and File closes
// the handle on each way out.
QnrTile read_qnr_file(const std::string& path) {
    std::error_code ec;
    const fs::path fpath = fs::u8path(path);
    // With the error_code overload a failed lookup yields false instead of a filesystem_error, so
    // missing paths, folders and failed lookups all end in QnrFileNotFound.
    if (path.empty() || !fs::is_regular_file(fpath, ec))
        throw QnrFileNotFound(path);
    File file(open_file(fpath, false));
    if (!file)
        throw QnrFileNotFound(path);

    // What is left of the file bounds every allocation, so a bogus length cannot make us reserve
    // hundreds of megabytes for a file of a few bytes.
    const std::uintmax_t size = fs::file_size(fpath, ec);
    // An unknown size counts as 0, so the first length check then reports truncated metadata.
    const unsigned long long total = ec ? 0 : static_cast<unsigned long long>(size);
    unsigned long long consumed = 0;
    // Compares before subtracting, since the unsigned difference would wrap to a huge number when
    // total is smaller than consumed.
    auto remaining = [&] { return total > consumed ? total - consumed : 0ULL; };

    unsigned char magic[4];
    if (!read_exact(file.get(), reinterpret_cast<char*>(magic), 4) ||
        std::memcmp(magic, MAGIC_HEADER, 4) != 0)
        throw QnrFormatError("Invalid .qnr header in " + path_literal(path));
    consumed += 4;

    unsigned char len[4];
    if (!read_exact(file.get(), reinterpret_cast<char*>(len), 4))
        throw QnrFormatError("Corrupt .qnr (meta length truncated).");
    consumed += 4;
    const std::uint32_t meta_len = decode_u32be(len);
    if (meta_len == 0 || meta_len > MAX_META_BYTES)
        throw QnrFormatError("Corrupt .qnr (meta length insane): " + std::to_string(meta_len));
    if (meta_len > remaining())
        throw QnrFormatError("Corrupt .qnr (metadata truncated).");
    // The file can shrink after its size was taken, so a short read is still handled and gives the
    // same message.
    std::optional<std::string> meta = read_bytes(file.get(), meta_len);
    if (!meta)
        throw QnrFormatError("Corrupt .qnr (metadata truncated).");
    consumed += meta_len;

    check_utf8(*meta);
    // The byte order mark is valid UTF-8 and passes the check above, so it needs its own test. A
    // text shorter than three bytes simply compares unequal.
    if (meta->compare(0, 3, "\xEF\xBB\xBF") == 0)
        throw std::runtime_error("Unexpected UTF-8 BOM (decode using utf-8-sig)");
    Json metadata = json::parse(*meta);
    // Frees the metadata text before the image, which may take up to 200 MB, is read.
    meta.reset();

    if (!read_exact(file.get(), reinterpret_cast<char*>(len), 4))
        throw QnrFormatError("Corrupt .qnr (image length truncated).");
    consumed += 4;
    const std::uint32_t image_len = decode_u32be(len);
    if (image_len == 0 || image_len > MAX_IMAGE_BYTES)
        throw QnrFormatError("Corrupt .qnr (image length insane): " + std::to_string(image_len));
    if (image_len > remaining())
        throw QnrFormatError("Corrupt .qnr (image bytes truncated).");
    std::optional<std::string> image = read_bytes(file.get(), image_len);
    if (!image)
        throw QnrFormatError("Corrupt .qnr (image bytes truncated).");

    return QnrTile{std::move(metadata), std::move(*image)};
}

void _write_qnr_container(const std::string& out_path, const std::string& png_bytes, const Json& metadata) {
    const fs::path target = fs::absolute(fs::u8path(out_path));
    if (target.has_parent_path())
        fs::create_directories(target.parent_path());

    const std::string meta = json::compact_ascii(metadata);
    // The largest value of the 32-bit length fields; the narrowing casts below rely on this check.
    constexpr std::uint64_t max_length = 0xFFFFFFFFu;
    if (meta.size() > max_length || png_bytes.size() > max_length)
        throw std::length_error("container length does not fit in 32 bits");

    File file(open_file(target, true));
    if (!file)
        throw std::system_error(errno, std::generic_category(), "cannot open " + out_path);
    unsigned char meta_len[4], image_len[4];
    encode_u32be(static_cast<std::uint32_t>(meta.size()), meta_len);
    encode_u32be(static_cast<std::uint32_t>(png_bytes.size()), image_len);
    std::FILE* f = file.get();
    // The operands are in file order, and && stops at the first short write, so nothing is written
    // after a failure.
    const bool ok = std::fwrite(MAGIC_HEADER, 1, 4, f) == 4 && std::fwrite(meta_len, 1, 4, f) == 4 &&
                    std::fwrite(meta.data(), 1, meta.size(), f) == meta.size() &&
                    std::fwrite(image_len, 1, 4, f) == 4 &&
                    std::fwrite(png_bytes.data(), 1, png_bytes.size(), f) == png_bytes.size();
    if (!ok)
        throw std::system_error(errno, std::generic_category(), "cannot write " + out_path);
    // release() gives up ownership first, so the deleter cannot close the file a second time. The
    // result counts: buffered bytes may reach the disk only now, and a full disk may first show
    // here.
    if (std::fclose(file.release()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + out_path);
}

namespace {

// Builds all that precedes the image: magic, length, metadata, length, which is 12 bytes plus the
// metadata. Metadata of 100 bytes puts the image at offset 112. Only the image's size is needed,
// so a caller can send the image bytes separately.
std::string container_head(const std::string& meta, std::uint64_t image_size) {
    constexpr std::uint64_t max_length = 0xFFFFFFFFu;
    if (meta.size() > max_length || image_size > max_length)
        throw std::length_error("container length does not fit in 32 bits");
    std::string head;
    head.reserve(12 + meta.size());
    unsigned char len[4];
    head.append(reinterpret_cast<const char*>(MAGIC_HEADER), 4);
    encode_u32be(static_cast<std::uint32_t>(meta.size()), len);
    head.append(reinterpret_cast<const char*>(len), 4);
    head += meta;
    encode_u32be(static_cast<std::uint32_t>(image_size), len);
    head.append(reinterpret_cast<const char*>(len), 4);
    return head;
}

} // namespace

std::string qnr_container_bytes(const std::string& png_bytes, const Json& metadata) {
    std::string out = container_head(json::compact_ascii(metadata), png_bytes.size());
    out += png_bytes;
    return out;
}

namespace {

#ifdef __linux__
// A negative fd means nothing is owned. Copying an Fd would close the same descriptor twice, so
// keep each one a plain local.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// write may accept fewer bytes than offered: if 4 of 10 are taken, the next round offers the other
// 6. A result of 0 counts as failure, so the loop cannot spin without progress.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies n bytes from in (at its offset) to out; false with errno on failure, and with errno 0
// when the input ends early.
bool copy_bytes(int in, int out, std::uint64_t n) {
    // Once cleared it stays false for the rest of the copy. Both ways use the descriptors' own
    // offsets, so a fallback midway goes on exactly where the kernel copy stopped.
    bool kernel = true;
    std::vector<char> buffer;
    while (n > 0) {
        // At most 1 GiB is asked for per call, so 1.5 GiB takes two calls or more.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{1} << 30));
        ssize_t got;
        if (kernel) {
            got = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                            errno == EPERM)) {
                kernel = false; // file systems or kernels that cannot: copy through memory
                continue;
            }
        } else {
            // Allocated on the first fallback round only; a copy done by the kernel needs no
            // buffer.
            if (buffer.empty())
                buffer.resize(std::size_t{1} << 20);
            got = ::read(in, buffer.data(), std::min(want, buffer.size()));
            if (got > 0 && !write_all(out, buffer.data(), static_cast<std::size_t>(got)))
                return false;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0) {
            // Cleared on purpose: errno may still hold a value such as EXDEV from the refused
            // kernel copy, and the caller tells an early end from a system error by the 0.
            errno = 0;
            return false;
        }
        n -= static_cast<std::uint64_t>(got);
    }
    return true;
}
#endif

} // namespace

void _write_qnr_container_from_file(const std::string& out_path, const std::string& image_path,
                                    const Json& metadata) {
#ifdef __linux__
    Fd in{::open(fs::u8path(image_path).c_str(), O_RDONLY | O_CLOEXEC)};
    // fstat asks the open descriptor, not the path, so the size belongs to the very file that is
    // copied.
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
        throw std::runtime_error("cannot read " + image_path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("cannot read " + image_path + ": not a regular file");
    // The image length is fixed here, before any byte is copied, so copy_bytes must deliver
    // exactly st_size bytes for the container to be valid.
    const std::string head =
        container_head(json::compact_ascii(metadata), static_cast<std::uint64_t>(st.st_size));

    const fs::path target = fs::absolute(fs::u8path(out_path));
    if (target.has_parent_path())
        fs::create_directories(target.parent_path());
    // The mode 0666 is narrowed by the process's umask, and O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile.
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + out_path);
    if (!write_all(out.fd, head.data(), head.size()))
        throw std::system_error(errno, std::generic_category(), "cannot write " + out_path);
    if (!copy_bytes(in.fd, out.fd, static_cast<std::uint64_t>(st.st_size))) {
        if (errno == 0)
            throw std::runtime_error("cannot write " + out_path + ": " + image_path +
                                     " changed while it was copied");
        throw std::system_error(errno, std::generic_category(), "cannot write " + out_path);
    }
    // The number is taken out of Fd before closing, or its destructor would close it again and
    // could hit a descriptor opened by another thread in between. The result is checked because
    // some file systems report write errors only at close.
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + out_path);
#else
    std::ifstream in(fs::u8path(image_path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + image_path);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read " + image_path);
    _write_qnr_container(out_path, image, metadata);
#endif
}

} // namespace quenor::tiles
