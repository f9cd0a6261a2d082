// The two export commands: the save dialog, the format, the writing and the outcome page.
#include "export/result_export.h"

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/text_util.h"
#include "core/times.h"
#include "docx/docx_writer.h"
#include "tiles/qnr_container.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryFile>

#include <filesystem>

namespace fs = std::filesystem;

namespace quenor::exporter {

namespace {

// The 12px vertical margin keeps neighbouring cards apart. CSS uses the last image-rendering value
// a browser understands, so crisp-edges applies where it is known and pixelated elsewhere.
const char* const HTML_STYLE_SELECTED = R"(<style>
body { font-family: Arial, Helvetica, sans-serif; padding: 16px; }
.card { border: 1px solid #ddd; border-radius: 8px; padding: 12px; margin: 12px 0; background: #fafafa; }
.card img { max-width: 100%; height: auto; image-rendering: pixelated; image-rendering: crisp-edges; }
.text { margin-top: 0.6rem; white-space: pre-wrap; }
.url { margin-top: 0.4rem; color: #333; }
</style>)";

// The single card of This Sample stands alone on its page, so it has no outer margin.
const char* const HTML_STYLE_SAMPLE = R"(<style>
body { font-family: Arial, Helvetica, sans-serif; padding: 16px; }
.card { border: 1px solid #ddd; border-radius: 8px; padding: 12px; margin: 0; background: #fafafa; }
.card img { max-width: 100%; height: auto; image-rendering: pixelated; image-rendering: crisp-edges; }
.text { margin-top: 0.6rem; white-space: pre-wrap; }
.url { margin-top: 0.4rem; color: #333; }
</style>)";

// The caller may supply its own clock in env; an empty function falls back to the system time.
std::string now_utc(const ExportEnv& env) {
    return env.now_utc ? env.now_utc() : times::iso_utc(times::now());
}

// An entry's value as JSON: missing or null gives "".
Json value_or_empty(const Json& entry, const char* key) {
    if (entry.is_object()) {
        const auto it = entry.find(key);
        // The value keeps its JSON type, and false, 0 or an empty string count as present.
        if (it != entry.end() && !it->is_null())
            return *it;
    }
    return "";
}

// An entry's value as text for pages and documents.
std::string text_of(const Json& entry, const char* key) {
    const Json v = value_or_empty(entry, key);
    // Strings are taken as they are, because dump would put quotes around them; other values
    // become their JSON text, so the number 12 gives "12".
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Metadata that is missing, null or not an object becomes {}, so the caller can store the result
// as an object without testing it.
Json entry_metadata(const Json& entry) {
    if (entry.is_object()) {
        const auto it = entry.find("metadata");
        if (it != entry.end() && it->is_object())
            return *it;
    }
    return Json::object();
}

std::string esc(const std::string& s) {
    return html_escape(s);
}

std::string data_url(const std::string& png) {
    // The image is embedded in the page itself, so the exported HTML needs no picture files beside
    // it.
    const QByteArray b64 = QByteArray(png.data(), static_cast<qsizetype>(png.size())).toBase64();
    return "data:image/png;base64," + std::string(b64.constData(), static_cast<std::size_t>(b64.size()));
}

std::optional<std::string> png_of(const ExportEnv& env, const Json& entry) {
    auto bytes = env.png_bytes ? env.png_bytes(entry) : std::nullopt;
    // Empty bytes are treated like no image, so callers have one kind of absence to test. An unset
    // env.png_bytes gives the same answer.
    if (bytes && bytes->empty())
        return std::nullopt;
    return bytes;
}

// Lines of one card; with keep_blank_lines an absent image or url leaves an empty line.
std::vector<std::string> card_lines(const ExportEnv& env, const Json& entry, bool keep_blank_lines) {
    std::vector<std::string> lines{"<div class=\"card\">"};
    const auto png = png_of(env, entry);
    if (png)
        lines.push_back("<img src=\"" + data_url(*png) + "\" alt=\"" + IMAGE_ALT + "\">");
    else if (keep_blank_lines)
        lines.emplace_back();
    // The text block is written even when the text is empty. Line breaks in the text survive
    // because the style sets white-space: pre-wrap on this class.
    lines.push_back("<div class=\"text\">" + esc(text_of(entry, "text")) + "</div>");
    const std::string url = trim(text_of(entry, "url"));
    if (!url.empty())
        lines.push_back("<div class=\"url\"><b>URL:</b> " + esc(url) + "</div>");
    else if (keep_blank_lines)
        lines.emplace_back();
    lines.emplace_back("</div>");
    return lines;
}

// The sample flag changes three things together: the card style, whether the title is shown as a
// heading in the body, and whether absent parts of a card leave blank lines.
std::string html_document(const ExportEnv& env, const std::vector<Json>& entries, bool sample) {
    std::vector<std::string> lines{
        "<!DOCTYPE html>",
        "<html><head><meta charset=\"utf-8\">",
        std::string("<title>") + EXPORT_TITLE + "</title>",
        sample ? HTML_STYLE_SAMPLE : HTML_STYLE_SELECTED,
        "</head>",
        sample ? std::string("<body>") : std::string("<body><h2>") + EXPORT_TITLE + "</h2>",
    };
    for (const auto& entry : entries)
        for (auto& line : card_lines(env, entry, sample))
            lines.push_back(std::move(line));
    lines.emplace_back("</body></html>");
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// The picture goes through a temporary .png file that is kept afterwards, as other programs
// may still be looking at it.
std::string write_temp_png(const std::string& png) {
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/quenor_export_XXXXXX.png"));
    file.setAutoRemove(false);
    if (!file.open())
        throw std::runtime_error("cannot create temporary file: " + file.errorString().toStdString());
    // A write may only fill Qt's buffer, so the flush is part of the check: it makes a full disk
    // show up here as an error, before the path is handed on.
    if (file.write(png.data(), static_cast<qint64>(png.size())) != static_cast<qint64>(png.size()) ||
        !file.flush())
        throw std::runtime_error("cannot write temporary file: " + file.errorString().toStdString());
    const std::string path = file.fileName().toStdString();
    file.close();
    return path;
}

// A picture that cannot be written to the temporary file or added to the document does not stop
// the export; the entry's texts still follow. The report flag decides only whether the failure is
// printed to the console.
void add_entry_picture(docx::DocxWriter& doc, const ExportEnv& env, const Json& entry, bool report) {
    const auto png = png_of(env, entry);
    if (!png)
        return;
    try {
        doc.add_picture(write_temp_png(*png), docx::PICTURE_WIDTH_EMU);
    } catch (const std::exception& e) {
        if (report)
            console("[DOCX] add_picture failed: ", e.what());
    }
}

// An empty text or url adds no paragraph. The text is tested untrimmed, so one made of spaces
// still gets its paragraph, while a url of spaces counts as absent.
void add_entry_texts(docx::DocxWriter& doc, const Json& entry) {
    const std::string text = text_of(entry, "text");
    if (!text.empty())
        doc.add_paragraph(text);
    const std::string url = trim(text_of(entry, "url"));
    if (!url.empty())
        doc.add_paragraph(url);
}

// The existing container file of an entry, or "" when it has none.
std::string existing_container(const ExportEnv& env, const Json& entry) {
    if (!entry.is_object())
        return {};
    const auto it = entry.find("qnr_path");
    if (it == entry.end() || !it->is_string())
        return {};
    const std::string ref = trim(it->get<std::string>());
    if (ref.empty())
        return {};
    // Precondition: env.resolve_qnr_abs must be set when an entry carries a qnr_path. The
    // png_bytes, now_utc and compose functions may be left empty, since they are tested before
    // use.
    const std::string abs = env.resolve_qnr_abs(ref);
    // Must come before the substr below: for a shorter path, size() - 4 would wrap around to a
    // huge position.
    if (abs.size() < 4)
        return {};
    std::string ext = abs.substr(abs.size() - 4);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which the bytes of non-ASCII UTF-8 names have where char is signed.
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With an error_code, a path that cannot be examined counts as not a regular file instead of
    // throwing, and the callers move on to wrapping the PNG.
    std::error_code ec;
    if (ext != ".qnr" || !fs::is_regular_file(fs::u8path(abs), ec))
        return {};
    return abs;
}

// The source is read in full before the write starts, so copying a container onto its own path
// does not read from a half-written file.
void copy_file_bytes(const std::string& from, const std::string& to) {
    write_file_atomic(to, read_file(from));
}

// "report.png" -> "report_manifest.json"; path ends in ".png" in some letter case.
std::string png_manifest_path(const std::string& png_path) {
    // Relies on the path having gone through _ensure_ext with ".png"; a path shorter than four
    // characters would make the length wrap around.
    return png_path.substr(0, png_path.size() - 4) + PNG_MANIFEST_SUFFIX;
}

// The bundle folder: the chosen path without a final ".qnr", then "_bundle".
std::string bundle_folder(const std::string& path) {
    // Only a final ".qnr" is removed, in any letter case: "tiles.QNR" and "tiles" both give the
    // base "tiles", while "tiles.png" keeps its extension and gives "tiles.png" as the base.
    std::string base = path;
    if (base.size() >= 4) {
        std::string tail = base.substr(base.size() - 4);
        for (auto& c : tail)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail == ".qnr")
            base.resize(base.size() - 4);
    }
    return base + BUNDLE_SUFFIX;
}

// Paths are escaped here because the page builders insert their paragraphs as markup; a folder
// name with "&" or "<" would otherwise change the page.
std::string code(const std::string& s) {
    return "<code>" + esc(s) + "</code>";
}

std::string error_text(const std::exception& e) {
    return esc(e.what());
}

// Nothing is caught here: a failed write goes up to export_selected, which logs it and shows the
// failure page.
std::string selected_html(const std::vector<Json>& entries, const ExportEnv& env, const std::string& chosen) {
    const std::string path = _ensure_ext(chosen, ".html");
    write_file_atomic(path, html_document(env, entries, false));
    return pages::success({"<p>Exported <b>" + std::to_string(entries.size()) + "</b> selection(s) to " +
                           code(path) + " as <b>HTML</b></p>"});
}

std::string selected_docx(const std::vector<Json>& entries, const ExportEnv& env, const std::string& chosen) {
    const std::string path = _ensure_ext(chosen, ".docx");
    docx::DocxWriter doc;
    doc.add_heading(EXPORT_TITLE, 1);
    for (const auto& entry : entries) {
        add_entry_picture(doc, env, entry, false);
        add_entry_texts(doc, entry);
        // An empty paragraph separates each entry from what follows it.
        doc.add_paragraph("");
    }
    // The document is built in memory up to this point, so the target path is first touched once
    // every entry has been added.
    doc.save(path);
    return pages::success({"<p>Exported <b>" + std::to_string(entries.size()) + "</b> selection(s) to " +
                           code(path) + " as <b>DOCX</b></p>"});
}

// Several entries are composed into one image with a JSON manifest beside it; a single entry is
// written as its own PNG bytes without a manifest. Failures are caught here, so the user sees a
// page that names the PNG export instead of the general one from export_selected.
std::string selected_png(const std::vector<Json>& entries, const ExportEnv& env, const std::string& chosen) {
    try {
        const std::string path = _ensure_ext(chosen, ".png");
        if (entries.size() > 1) {
            if (!env.compose)
                throw std::runtime_error("No valid images to compose.");
            const auto [png, metadata] = env.compose(entries);
            write_file_atomic(path, png);
            std::vector<std::string> paras{"<p>Exported <b>" + std::to_string(entries.size()) +
                                           "</b> tile(s) to " + code(path) + " as <b>PNG</b></p>"};
            const std::string manifest = png_manifest_path(path);
            // The PNG is already on disk by now, so a manifest that cannot be written is only
            // logged. The success page then simply lacks its manifest line.
            try {
                write_file_atomic(manifest, json::indented(metadata));
                paras.push_back("<p>Manifest: " + code(manifest) + "</p>");
            } catch (const std::exception& e) {
                console("[Export] manifest write failed: ", e.what());
            }
            return pages::success(paras);
        }
        // front() relies on export_selected having turned away an empty list before any format is
        // handled.
        const auto png = png_of(env, entries.front());
        if (!png)
            return pages::bare("<p><b>PNG export failed:</b> no image bytes.</p>");
        write_file_atomic(path, *png);
        return pages::success({"<p>Exported to " + code(path) + " as <b>PNG</b></p>"});
    } catch (const std::exception& e) {
        return pages::bare("<p><b>PNG export failed:</b> " + error_text(e) + "</p>");
    }
}

// Several entries become a folder of containers, a single one becomes a file. For the single entry
// an existing container is preferred, and a new one is wrapped around its PNG only when there is
// none.
std::string selected_qnr(const std::vector<Json>& entries, const ExportEnv& env, const std::string& chosen) {
    if (entries.size() > 1) {
        const std::string folder = bundle_folder(chosen);
        try {
            const Json manifest = _export_qnr_bundle(entries, folder, env);
            // The page takes its count from the manifest rather than from entries, because the
            // bundle skips entries without a usable container. With five entries of which two have
            // none, it reports 3.
            return pages::success(
                {"<p>Exported <b>" + manifest["count"].dump() + "</b> .qnr tile(s) as a folder bundle:</p>",
                 code(folder), "<p>Includes: <code>manifest.json</code> (full metadata per tile)</p>"});
        } catch (const std::exception& e) {
            return pages::failure("<p>QNR bundle export failed: " + error_text(e) + "</p>");
        }
    }
    try {
        const std::string path = _ensure_ext(chosen, ".qnr");
        const Json& entry = entries.front();
        // Copying the bytes keeps all the metadata the container already has; wrapping the PNG
        // again would record only the fields built below.
        if (const std::string src = existing_container(env, entry); !src.empty()) {
            copy_file_bytes(src, path);
            return pages::success(
                {"<p>Copied existing <b>.qnr</b> to " + code(path) + " (metadata preserved)</p>"});
        }
        const auto png = png_of(env, entry);
        if (!png)
            return pages::bare("<p><b>QNR export failed:</b> no image bytes.</p>");
        Json meta = Json::object();
        meta["qnr_version"] = EXPORT_QNR_VERSION;
        // The creation time and source are nested under "export" here, while export_sample writes
        // them at the top level and stores no entry_metadata. Code that reads these files has to
        // accept both layouts.
        meta["export"] = Json::object();
        meta["export"]["created_at"] = now_utc(env);
        meta["export"]["source"] = SOURCE_WRAPPED_PNG;
        meta["text"] = value_or_empty(entry, "text");
        meta["url"] = value_or_empty(entry, "url");
        meta["entry_metadata"] = entry_metadata(entry);
        tiles::_write_qnr_container(path, *png, meta);
        return pages::success({"<p>Exported to " + code(path) + " as <b>.qnr</b></p>"});
    } catch (const std::exception& e) {
        return pages::bare("<p><b>QNR export failed:</b> " + error_text(e) + "</p>");
    }
}

std::string unsupported_page() {
    return pages::bare("<p>\xE2\x9D\x8C Unsupported export type.</p>");
}

} // namespace

// Returns nullopt only when the user leaves the dialog without a path, in which case nothing has
// been written; other outcomes come back as an HTML page. The dialog runs outside the try block,
// so an exception from it reaches the caller.
std::optional<std::string> export_selected(const Gathered& gathered, const ExportEnv& env,
                                           const SaveDialog& dialog) {
    const auto& entries = gathered.entries;
    if (entries.empty())
        return pages::nothing_gathered();
    // The name depends on the number of timestamps and the dialog title on the number of entries.
    // Three selections from one timestamp therefore get the title for many, but a name made from
    // their shared key.
    const std::string suggested = gathered.timestamps.size() == 1
                                      ? suggested_name_for_key(*gathered.timestamps.begin(), env.digits())
                                      : MULTI_EXPORT_PREFIX + env.digits();
    const auto choice =
        dialog(entries.size() > 1 ? TITLE_SELECTED_MANY : TITLE_SELECTED_ONE, suggested, SAVE_FILTER);
    if (!choice || choice->path.empty())
        return std::nullopt;
    try {
        // The format is settled from both the filter and the typed path. With no default label,
        // the compiler can warn when a new Format value is not handled here.
        switch (choose_format(choice->filter, choice->path)) {
        case Format::Html:
            return selected_html(entries, env, choice->path);
        case Format::Docx:
            return selected_docx(entries, env, choice->path);
        case Format::Png:
            return selected_png(entries, env, choice->path);
        case Format::Qnr:
            return selected_qnr(entries, env, choice->path);
        case Format::None:
            break;
        }
        return unsupported_page();
    } catch (const std::exception& e) {
        // Sees mainly HTML and DOCX failures, since the PNG and QNR writers turn their own
        // exceptions into pages.
        console("[Export] export failed: ", e.what());
        return pages::failure("<p>" + error_text(e) + "</p>");
    }
}

// Exports one entry and, as in export_selected, gives nullopt when the dialog yields no path. The
// branches below run in a fixed order: HTML and DOCX work without an image, QNR may copy a
// container, and what is left needs PNG bytes.
std::optional<std::string> export_sample(const Json& entry, const std::string& timestamp_key,
                                         const ExportEnv& env, const SaveDialog& dialog) {
    const auto choice =
        dialog(TITLE_SAMPLE, suggested_name_for_key(timestamp_key, env.digits()), SAVE_FILTER);
    if (!choice || choice->path.empty())
        return std::nullopt;
    try {
        const Format format = choose_format(choice->filter, choice->path);
        if (format == Format::None)
            return unsupported_page();
        // Done after Format::None is ruled out, so the extension is a real one here. The HTML,
        // DOCX, QNR and PNG branches all write to this path.
        const std::string path = _ensure_ext(choice->path, format_ext(format));
        if (format == Format::Html) {
            write_file_atomic(path, html_document(env, {entry}, true));
            return pages::success({"<p>Exported current sample to " + code(path) + " as <b>HTML</b></p>"});
        }
        if (format == Format::Docx) {
            docx::DocxWriter doc;
            doc.add_heading(SAMPLE_DOCX_HEADING, 1);
            // Unlike the export of several selections, a picture that fails here is reported on
            // the console.
            add_entry_picture(doc, env, entry, true);
            add_entry_texts(doc, entry);
            doc.save(path);
            return pages::success({"<p>Exported current sample to " + code(path) + " as <b>DOCX</b></p>"});
        }
        // Without an existing container the QNR case falls through, and a new container is built
        // from the PNG further down.
        if (format == Format::Qnr) {
            if (const std::string src = existing_container(env, entry); !src.empty()) {
                copy_file_bytes(src, path);
                return pages::success({"<p>Exported QNR to " + code(path) + "</p>"});
            }
        }
        // Only PNG and QNR get this far, and neither can be written without image bytes.
        const auto png = png_of(env, entry);
        if (!png)
            return pages::no_image_data();
        if (format == Format::Png) {
            write_file_atomic(path, *png);
            return pages::success({"<p>Exported PNG to " + code(path) + "</p>"});
        }
        // From here the format can only be QNR.
        Json meta = Json::object();
        meta["qnr_version"] = EXPORT_QNR_VERSION;
        meta["source"] = SOURCE_CONSTRUCTED_SINGLE;
        meta["created_at"] = now_utc(env);
        meta["text"] = value_or_empty(entry, "text");
        meta["url"] = value_or_empty(entry, "url");
        tiles::_write_qnr_container(path, *png, meta);
        return pages::success({"<p>Exported QNR to " + code(path) + "</p>"});
    } catch (const std::exception& e) {
        console("[Export] export failed: ", e.what());
        return pages::failure("<p>" + error_text(e) + "</p>");
    }
}

} // namespace quenor::exporter
