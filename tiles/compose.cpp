/*
 * Stacks tile images into vertical sheets and describes where each tile went. Both ways of
 * building a sheet resolve paths first, read and decode in parallel into one slot per tile, then
 * collect the slots in entry order before layout, pasting and PNG encoding. One returns the PNG
 * bytes and a manifest without writing anything; the other also averages the tiles' score vectors
 * and saves its files in the session folder. Layout and pasting are separate steps that share
 * sizes, positions and images by index, so those lists must stay in the same order.
 */
#include "tiles/compose.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text_util.h"
#include "tiles/png_decode.h"
#include "tiles/png_encode.h"
#include "tiles/qnr_container.h"
#include "tiles/result_numbers.h"
#include "tiles/score_chart.h"
#include "tiles/tile_resolve.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace fs = std::filesystem;

namespace quenor::tiles {

namespace {

// The suffix must be given in lower case, because only the text is lowered before comparing.
bool ends_with_ci(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The cast matters: std::tolower is undefined for negative values, which a plain char can
        // hold for non-ASCII bytes.
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Knows two layouts only, three bytes for RGB888 and four for anything else, so a new canvas
// format of another width needs a case here.
int bytes_per_pixel(QImage::Format format) {
    return format == QImage::Format_RGB888 ? 3 : 4;
}

// A sheet of a hundred tiles is tens of megabytes written once; with 4 KiB pages most of the
// paste time went into first-touch page faults. Large canvases take transparent huge pages.
constexpr std::size_t HUGE_CANVAS_BYTES = 8u << 20;

// The pixels are not guaranteed to be initialised on the ordinary path, so the caller has to fill
// the canvas. An image that could not be allocated comes back null.
QImage blank_canvas(QSize size, QImage::Format format) {
#ifdef __linux__
    // Rounds each row up to a multiple of four bytes. A width of 5 in RGB888 needs 15 bytes, and
    // (15 + 3) with the low two bits cleared gives 16.
    const qsizetype bpl =
        (static_cast<qsizetype>(size.width()) * bytes_per_pixel(format) + 3) & ~qsizetype(3);
    const std::size_t bytes = static_cast<std::size_t>(bpl) * static_cast<std::size_t>(size.height());
    // The limit is 8 MiB, which an RGBA canvas of 1024 by 2048 pixels just reaches.
    if (bytes >= HUGE_CANVAS_BYTES) {
        void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A failed mapping is not an error here; control falls through to the ordinary allocation
        // below.
        if (mem != MAP_FAILED) {
            // This is a hint to the kernel, so its result is ignored: the memory works with small
            // pages too.
            madvise(mem, bytes, MADV_HUGEPAGE);
            struct Mapping {
                void* mem;
                std::size_t bytes;
            };
            // munmap needs the length as well as the address, but the image's cleanup function
            // receives a single pointer, so both travel in one heap object.
            auto* mapping = new Mapping{mem, bytes};
            return QImage(
                static_cast<uchar*>(mem), size.width(), size.height(), bpl, format,
                [](void* info) {
                    // Runs when the last QImage sharing this buffer goes away, and frees both the
                    // pixels and the bookkeeping object.
                    auto* m = static_cast<Mapping*>(info);
                    munmap(m->mem, m->bytes);
                    delete m;
                },
                mapping);
        }
    }
#endif
    return QImage(size, format);
}

} // namespace

QImage decode_image(const std::string& bytes) {
    QImage image;
    // fromRawData wraps the caller's bytes without copying them, which is enough because they are
    // needed only until loadFromData returns.
    if (bytes.empty() ||
        !image.loadFromData(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())))) {
        throw std::runtime_error("cannot identify image data");
    }
    return image;
}

// An image already in the right format is returned as a shared copy, so no pixels are moved.
QImage to_rgba(const QImage& image) {
    return image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
}

QImage to_rgb(const QImage& image) {
    if (image.format() == QImage::Format_RGB888) {
        return image;
    }
    // Without an alpha channel there is nothing to weigh colours by, so Qt's conversion can be
    // used directly.
    if (!image.hasAlphaChannel()) {
        return image.convertToFormat(QImage::Format_RGB888);
    }
    // Qt's own conversion of a translucent image may weigh colours by alpha; dropping the
    // channel must keep the stored colour values as they are.
    const QImage rgba = to_rgba(image);
    QImage out(rgba.width(), rgba.height(), QImage::Format_RGB888);
    for (int y = 0; y < rgba.height(); ++y) {
        // Rows are addressed one at a time because RGB888 rows may end in padding and the two
        // images have different row lengths.
        const uchar* src = rgba.constScanLine(y);
        uchar* dst = out.scanLine(y);
        // Copies red, green and blue and skips the fourth byte: pixel 2 is read from bytes 8 to 10
        // and written to bytes 6 to 8.
        for (int x = 0; x < rgba.width(); ++x) {
            dst[3 * x] = src[4 * x];
            dst[3 * x + 1] = src[4 * x + 1];
            dst[3 * x + 2] = src[4 * x + 2];
        }
    }
    return out;
}

// Images the project's own encoder accepts go there; the rest go through Qt's writer, whose
// failure is turned into an exception.
std::string encode_png(const QImage& image) {
    if (png_encodable(image)) {
        return png_encode(image);
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) {
        throw std::runtime_error("PNG encoding failed: " + writer.errorString().toStdString());
    }
    return out.toStdString();
}

// Gives one position per size, in the same order. Sizes 100x20 and 60x30 with a gap of 4, centred,
// yield a 100x54 canvas and the positions (0, 0) and (20, 24). An empty list yields no positions
// and a 0x0 canvas.
std::vector<Placement> vertical_layout(const std::vector<QSize>& sizes, int gap, bool centred,
                                       QSize* canvas) {
    int width = 0;
    int height = 0;
    for (const QSize& s : sizes) {
        width = std::max(width, s.width());
        height += s.height();
    }
    // Gaps lie between tiles only. The check also keeps size() - 1 from wrapping around on an
    // empty list.
    if (!sizes.empty()) {
        height += gap * static_cast<int>(sizes.size() - 1);
    }
    std::vector<Placement> places;
    int y = 0;
    for (const QSize& s : sizes) {
        // Integer division puts the odd pixel on the right: a 60-pixel tile on a 101-pixel canvas
        // starts at 20.
        places.push_back({centred ? (width - s.width()) / 2 : 0, y});
        y += s.height() + gap;
    }
    if (canvas) {
        *canvas = QSize(width, height);
    }
    return places;
}

// Callers must supply images already in the canvas format, one position per image that keeps it
// inside the canvas, and at least one pixel's worth of background bytes.
QImage stack_images(const std::vector<QImage>& images, const std::vector<Placement>& places, QSize canvas,
                    QImage::Format canvas_format, const std::vector<unsigned char>& background) {
    QImage out = blank_canvas(canvas, canvas_format);
    if (out.isNull()) {
        throw std::runtime_error("cannot allocate a canvas of " + std::to_string(canvas.width()) + "x" +
                                 std::to_string(canvas.height()));
    }
    const int bpp = bytes_per_pixel(canvas_format);
    const std::size_t row_bytes = static_cast<std::size_t>(canvas.width()) * bpp;
    if (canvas.height() > 0) {
        // Only the first row is filled pixel by pixel; the others are copied from it. The pointer
        // stays valid across the later scanLine calls because no other QImage shares this buffer.
        uchar* first = out.scanLine(0);
        for (std::size_t i = 0; i < row_bytes; i += bpp) {
            std::memcpy(first + i, background.data(), bpp);
        }
        for (int y = 1; y < canvas.height(); ++y) {
            std::memcpy(out.scanLine(y), first, row_bytes);
        }
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        const QImage& img = images[i];
        // Counts pixel bytes, not the stored row length, so a tile's row padding is never pasted
        // over its neighbouring background.
        const std::size_t n = static_cast<std::size_t>(img.width()) * bpp;
        for (int y = 0; y < img.height(); ++y) {
            // The copy replaces what lies underneath, alpha included; nothing is blended with the
            // background.
            std::memcpy(out.scanLine(places[i].y + y) + static_cast<std::size_t>(places[i].x) * bpp,
                        img.constScanLine(y), n);
        }
    }
    return out;
}

// A tile that cannot be read stops the whole sheet, while one that is read but cannot be decoded
// is left out. Entries without a usable file are skipped, and having no image at the end is an
// error.
CompositeResult _compose_tiles_to_png(const std::vector<Json>& entries, const std::string& session_dir) {
    // Paths are resolved here, reading and decoding run in parallel, and the results are taken in
    // entry order, so the first unreadable container is still the one whose error is thrown.
    struct Slot {
        // Points into the caller's list, which must not change during the call.
        const Json* entry = nullptr;
        std::string abs;
        bool container = false;
        QImage image;
        std::exception_ptr read_error;
    };
    std::vector<Slot> pending;
    for (const Json& entry : entries) {
        const std::string ref = trim(text_member(entry, "qnr_path"));
        if (ref.empty()) {
            continue;
        }
        std::string abs = _resolve_qnr_abs(session_dir, ref);
        if (!is_file(abs)) {
            continue;
        }
        // The resolved file's ending decides how it is read; other kinds are skipped.
        const bool container = ends_with_ci(abs, ".qnr");
        if (!container && !ends_with_ci(abs, ".png")) {
            continue;
        }
        pending.push_back(Slot{&entry, std::move(abs), container, {}, {}});
    }
    // Exceptions are stored in the slot instead of leaving the task, so the calling thread can
    // pick the first one in entry order.
    for_each_tile_parallel(pending.size(), [&pending](std::size_t i) {
        Slot& slot = pending[i];
        std::string bytes;
        try {
            bytes = slot.container ? read_qnr_file(slot.abs).image : read_file(slot.abs);
        } catch (...) {
            slot.read_error = std::current_exception();
            return;
        }
        try {
            slot.image = to_rgba(decode_image(bytes));
        } catch (const std::exception&) {
            // A null image marks the tile to be skipped when the slots are collected.
            slot.image = QImage();
        } catch (...) {
            slot.read_error = std::current_exception();
        }
    });

    std::vector<QImage> images;
    Json sources = Json::array();
    for (Slot& slot : pending) {
        if (slot.read_error) {
            std::rethrow_exception(slot.read_error);
        }
        if (slot.image.isNull()) {
            continue;
        }
        // Images and sources grow together, so one index fits both when the offsets are filled in
        // later.
        images.push_back(slot.image);
        sources.push_back(Json{{"qnr_path", text_member(*slot.entry, "qnr_path")},
                               {"width", slot.image.width()},
                               {"height", slot.image.height()},
                               {"text", text_member(*slot.entry, "text")},
                               {"offset_y", 0}});
    }
    if (images.empty()) {
        throw std::runtime_error("No valid images to compose.");
    }
    std::vector<QSize> sizes;
    for (const QImage& img : images) {
        sizes.push_back(img.size());
    }
    QSize canvas;
    const auto places = vertical_layout(sizes, 0, false, &canvas);
    // The offsets are known only after layout, so the zeros put in earlier are replaced here.
    for (std::size_t i = 0; i < places.size(); ++i) {
        sources[i]["offset_y"] = places[i].y;
    }
    // The background is fully transparent, so the area to the right of narrower tiles stays
    // see-through.
    const QImage sheet = stack_images(images, places, canvas, QImage::Format_RGBA8888, {255, 255, 255, 0});

    Json manifest = Json::object();
    manifest["qnr_version"] = COMPOSITE_VERSION;
    manifest["composite"] = Json{{"type", "vertical_stack"},
                                 {"count", images.size()},
                                 {"canvas_width", canvas.width()},
                                 {"canvas_height", canvas.height()},
                                 {"sources", sources}};
    return {encode_png(sheet), manifest};
}

// Tolerates metadata of any shape: a value that is not an object gives empty text, no states and
// seven zeros.
ClauseSummary clause_summary(const std::string& tile_ref, const Json& metadata) {
    // Static, so the references below can refer to it without a new object being built at each
    // call.
    static const Json EMPTY = Json::object();
    const Json& meta = metadata.is_object() ? metadata : EMPTY;
    const auto block_it = meta.find("Emo-cog assessment");
    const Json& block =
        (block_it != meta.end() && block_it->is_object() && !block_it->empty()) ? *block_it : EMPTY;

    Json states = Json::array();
    const auto ds = block.find("dominant_states");
    if (ds != block.end() && ds->is_array()) {
        for (const Json& d : *ds) {
            if (!d.is_object()) {
                continue;
            }
            // A missing percentage counts as zero. A value of 12.34 is written as "(12.3%)" after
            // the state.
            const double pct = d.contains("percent") ? number_or_zero(d["percent"]) : 0.0;
            states.push_back(text_member(d, "state") + " (" + fixed_decimals(pct, 1) + "%)");
        }
    }

    const Json* tensor = nullptr;
    const auto ct = block.find("clause_tensor");
    const auto cts = block.find("clause_tensors");
    // A non-empty clause_tensor wins; otherwise the tensor of the first item in clause_tensors is
    // used, and later items are ignored.
    if (ct != block.end() && ct->is_array() && !ct->empty()) {
        tensor = &*ct;
    } else if (cts != block.end() && cts->is_array() && !cts->empty()) {
        const Json& first = cts->front();
        if (first.is_object() && first.contains("tensor")) {
            tensor = &first["tensor"];
        }
    }

    ClauseSummary out;
    Json rounded = Json::array();
    // A vector of the wrong length is rejected whole, because its values could not be matched to
    // the axes.
    const bool valid = tensor && tensor->is_array() && tensor->size() == AXIS_NAMES.size();
    for (std::size_t i = 0; i < AXIS_NAMES.size(); ++i) {
        // The unrounded value is kept for the sums, and only the clause's copy is rounded, so
        // rounding errors do not add up in the average.
        out.tensor[i] = valid ? number_or_zero((*tensor)[i]) : 0.0;
        rounded.push_back(round_decimals(out.tensor[i], TENSOR_DECIMALS));
    }
    out.clause = Json{{"tile", tile_ref},
                      {"text", text_member(meta, "source_paragraph")},
                      {"dominant_states", states},
                      {"tensor", rounded}};
    return out;
}

// Gives an object keyed by axis name. A count of zero yields zeros instead of a division by zero.
Json aggregate_tensors(const std::array<double, 7>& sums, int count) {
    Json out = Json::object();
    for (std::size_t i = 0; i < AXIS_NAMES.size(); ++i) {
        out[AXIS_NAMES[i]] = count > 0 ? round_decimals(sums[i] / count, TENSOR_DECIMALS) : 0.0;
    }
    return out;
}

// Missing or unreadable tiles are reported on the console and left out. If none opens, the outcome
// comes back empty and no file is written.
JoinOutcome join_entries(const std::vector<Json>& entries, const std::string& session_dir,
                         times::TimePoint now) {
    struct Opened {
        std::string ref;
        QImage image;
        Json metadata;
    };
    // Paths are resolved here, reading and decoding run in parallel, and the "[Join]" lines and
    // the opened tiles are then taken in entry order, as one pass would give them.
    struct Slot {
        std::string ref;
        std::string abs;
        bool exists = false;
        Opened opened;
        bool failed = false;
        std::string error;
        std::exception_ptr escaped;
    };
    std::vector<Slot> pending;
    Json joined_from = Json::array();
    for (const Json& entry : entries) {
        const std::string stored_qnr = text_member(entry, "qnr_path");
        // Records each entry's reference as stored, before trimming and before it is known whether
        // the file opens, so this list can be longer than the list of placed tiles.
        joined_from.push_back(!stored_qnr.empty() ? stored_qnr : text_member(entry, "png_path"));
        Slot slot;
        slot.ref = trim(stored_qnr);
        if (slot.ref.empty()) {
            slot.ref = trim(text_member(entry, "png_path"));
        }
        slot.abs = _resolve_qnr_abs(session_dir, slot.ref);
        slot.exists = is_file(slot.abs);
        pending.push_back(std::move(slot));
    }
    for_each_tile_parallel(pending.size(), [&pending](std::size_t i) {
        Slot& slot = pending[i];
        if (!slot.exists) {
            return;
        }
        try {
            Opened o{slashes(slot.ref), {}, Json::object()};
            // The reference's ending picks the reader; anything but a container is read as a plain
            // image and gets stand-alone metadata without scores.
            if (ends_with_ci(slot.ref, ".qnr")) {
                QnrTile tile = read_qnr_file(slot.abs);
                o.metadata = std::move(tile.metadata);
                o.image = to_rgb(decode_image(tile.image));
            } else {
                o.image = to_rgb(decode_image(read_file(slot.abs)));
                o.metadata = Json{{"source", "png"}};
            }
            // Assigned only once reading and decoding have both succeeded, so a failed slot never
            // holds half a tile.
            slot.opened = std::move(o);
        } catch (const std::exception& e) {
            slot.failed = true;
            // The message is kept as text and printed later by the calling thread, which keeps the
            // console lines in entry order.
            slot.error = e.what();
        } catch (...) {
            slot.escaped = std::current_exception();
        }
    });
    std::vector<Opened> opened;
    for (Slot& slot : pending) {
        if (slot.escaped) {
            std::rethrow_exception(slot.escaped);
        }
        if (!slot.exists) {
            console("[Join] missing: ", slot.ref);
        } else if (slot.failed) {
            console("[Join] failed to read ", slot.abs, ": ", slot.error);
        } else {
            opened.push_back(std::move(slot.opened));
        }
    }

    JoinOutcome out;
    if (opened.empty()) {
        return out;
    }

    Json clauses = Json::array();
    std::array<double, 7> sums{};
    int count = 0;
    std::vector<QSize> sizes;
    std::vector<QImage> images;
    for (const Opened& o : opened) {
        ClauseSummary s = clause_summary(o.ref, o.metadata);
        clauses.push_back(std::move(s.clause));
        // Each placed tile counts in the average, and one without a valid vector adds zeros: 0.6
        // from one tile and nothing from a second give 0.3.
        for (std::size_t i = 0; i < sums.size(); ++i) {
            sums[i] += s.tensor[i];
        }
        ++count;
        sizes.push_back(o.image.size());
        images.push_back(o.image);
    }
    const Json aggregated = aggregate_tensors(sums, count);

    QSize canvas;
    const auto places = vertical_layout(sizes, JOIN_GUTTER, true, &canvas);
    Json tiles = Json::array();
    // Positions, sizes and opened tiles were all built in the same order, so one index describes
    // one tile.
    for (std::size_t i = 0; i < places.size(); ++i) {
        tiles.push_back(Json{{"index", i},
                             {"x", places[i].x},
                             {"y", places[i].y},
                             {"w", sizes[i].width()},
                             {"h", sizes[i].height()},
                             {"tile", opened[i].ref}});
    }
    const QImage sheet = stack_images(images, places, canvas, QImage::Format_RGB888, {255, 255, 255});

    Json manifest = Json::object();
    manifest["type"] = "qnr_contact_sheet";
    manifest["layout"] =
        Json{{"mode", "vertical"}, {"cols", 1}, {"gutter", JOIN_GUTTER}, {"bg", {255, 255, 255}}};
    manifest["canvas"] = Json{{"width", canvas.width()}, {"height", canvas.height()}};
    manifest["tiles"] = tiles;
    manifest["joined_clauses"] = clauses;
    manifest["aggregated_tensors"] = aggregated;

    const std::string stamp = times::local_stamp(now);
    const std::string png_name = "joined_" + stamp + ".png";
    const std::string manifest_name = "joined_" + stamp + ".manifest.json";
    const fs::path dir = fs::path(session_dir) / JOINED_DIR;
    fs::create_directories(dir);
    // Encoding comes before the first write, so an encoding failure leaves neither the PNG nor the
    // manifest behind.
    const std::string png = encode_png(sheet);
    write_file_atomic((dir / png_name).string(), png);
    write_file_atomic((dir / manifest_name).string(), json::indented(manifest));

    out.placed = static_cast<int>(opened.size());
    // The absolute path serves callers outside the session folder, while the relative ones go into
    // stored data.
    out.png_abs = fs::absolute(dir / png_name).lexically_normal().string();
    out.png_rel = std::string(JOINED_DIR) + "/" + png_name;
    out.manifest_rel = std::string(JOINED_DIR) + "/" + manifest_name;
    out.manifest = manifest;
    out.entry = Json::object();
    out.entry["text"] = "Joined tiles (" + std::to_string(out.placed) + ")";
    out.entry["url"] = "";
    out.entry["token_count"] = 0;
    out.entry["png_path"] = out.png_rel;
    out.entry["metadata"] = Json{{"joined_from", joined_from},
                                 {"manifest", out.manifest_rel},
                                 {"aggregated_tensors", aggregated},
                                 {"joined_clauses", clauses}};
    return out;
}

// Needs an outcome with at least one placed tile, because join_entries fills the entry's metadata
// only then. The image fragment is inserted as markup, so its caller must have escaped any text in
// it.
std::string join_page_html(const JoinOutcome& outcome, const std::string& image_fragment) {
    return "<html><head><meta charset='utf-8'><style>body{font-family:Arial;padding:1rem}"
           ".image img{image-rendering:pixelated;image-rendering:crisp-edges;}</style></head><body>"
           "<h3>🧩 Joined Tiles</h3>"
           "<div style='color:#555;margin:.4rem 0'>Manifest: <code>" +
           html_escape(outcome.manifest_rel) +
           "</code></div>"
           "<div style='margin:.3rem 0;color:#444'>Aggregated tensors: " +
           html_escape(json::plain_line(outcome.entry["metadata"]["aggregated_tensors"])) + "</div>" +
           aggregated_charts_html(outcome.entry["metadata"]["aggregated_tensors"]) + image_fragment +
           "</body></html>";
}

} // namespace quenor::tiles
