/*
 * Turns the main part of a DOCX package into a list of body paragraphs, each with its style, text
 * and pictures. read_document opens the zip, follows the package relationships to the main part's
 * name, and loads that part's own relationships so that picture ids can be turned into part names.
 * It then streams the part through one XML reader. The parse state sits in locals that its lambdas
 * share, so a new piece of data continues where the last one stopped, in the middle of a paragraph
 * if need be. read_paragraphs makes the same walk and keeps only the text.
 */
#include "docx/docx_reader.h"

#include "docx/zip_package.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <optional>

namespace quenor::docx {

namespace {

// Transitional and strict OOXML use different namespace URIs for the same elements, so names are
// checked against both.
const QString W_NS = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString W_NS_STRICT = QStringLiteral("http://purl.oclc.org/ooxml/wordprocessingml/main");
const QString R_NS = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString R_NS_STRICT = QStringLiteral("http://purl.oclc.org/ooxml/officeDocument/relationships");
const QString OFFICE_DOC_REL =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument");
const QString OFFICE_DOC_REL_STRICT =
    QStringLiteral("http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument");
const std::string DEFAULT_MAIN_PART = "word/document.xml";

QByteArray to_bytes(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

bool is_w(const QXmlStreamReader& xml) {
    const auto ns = xml.namespaceUri();
    return ns == W_NS || ns == W_NS_STRICT;
}

// Gives an empty string when the attribute is in neither namespace, so callers cannot tell a
// missing attribute from an empty one.
QString ns_attr(const QXmlStreamAttributes& attrs, const QString& ns, const QString& strict_ns,
                const QString& name) {
    if (attrs.hasAttribute(ns, name))
        return attrs.value(ns, name).toString();
    return attrs.value(strict_ns, name).toString();
}

// Folder of a part name ("word/document.xml" -> "word/").
std::string part_dir(const std::string& part) {
    // The slash stays in the result, so a relative target can be appended directly; a part in the
    // package root gives "".
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part, collapsing "." and "..".
std::string resolve_target(const std::string& base_dir, const std::string& target) {
    // A leading slash means the target counts from the package root, so the base folder is
    // ignored. With base "word/", "media/a.png" gives "word/media/a.png", "/media/a.png" gives
    // "media/a.png", and so does "../media/a.png".
    const std::string joined = (!target.empty() && target[0] == '/') ? target.substr(1) : base_dir + target;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = joined.find('/', start);
        const std::string piece =
            joined.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A ".." with nothing left to remove is dropped, so the result cannot climb above the
        // package root.
        if (piece == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// An external target is kept as written, because it is a URI and not a part name to resolve.
struct Relationship {
    QString id;
    QString type;
    std::string target; // part name for internal targets
    bool external = false;
};

std::vector<Relationship> read_rels(const detail::ZipReader& zip, const std::string& rels_part,
                                    const std::string& base_dir) {
    std::vector<Relationship> out;
    const auto data = zip.read(rels_part);
    // A missing relationships part is not an error: main_part_name then uses its default, and
    // pictures get an empty media_part.
    if (!data)
        return out;
    QXmlStreamReader xml(to_bytes(*data));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("Relationship"))
            continue;
        const auto attrs = xml.attributes();
        Relationship rel;
        rel.id = attrs.value(QLatin1String("Id")).toString();
        rel.type = attrs.value(QLatin1String("Type")).toString();
        rel.external = attrs.value(QLatin1String("TargetMode")) == QLatin1String("External");
        const std::string target = attrs.value(QLatin1String("Target")).toString().toStdString();
        rel.target = rel.external ? target : resolve_target(base_dir, target);
        out.push_back(std::move(rel));
    }
    // The loop also ends on a parse error, so this check is what tells a complete list from a cut
    // one.
    if (xml.hasError())
        throw DocxError("broken relationships part '" + rels_part + "': " + xml.errorString().toStdString());
    return out;
}

// The first internal office document relationship wins; without one the conventional part name is
// tried, and read_document reports it if it is absent.
std::string main_part_name(const detail::ZipReader& zip) {
    for (const auto& rel : read_rels(zip, "_rels/.rels", ""))
        if ((rel.type == OFFICE_DOC_REL || rel.type == OFFICE_DOC_REL_STRICT) && !rel.external)
            return rel.target;
    return DEFAULT_MAIN_PART;
}

} // namespace

std::vector<DocxParagraph> read_document(const std::string& path, const DocxLimits& limits) {
    std::optional<detail::ZipReader> zip;
    // Whatever the zip layer throws on opening becomes a DocxError. The optional lets the reader
    // be built inside the try block and still be used after it.
    try {
        zip.emplace(path);
    } catch (const std::exception& e) {
        throw DocxError(std::string("not a readable DOCX (zip) file: ") + e.what());
    }
    const std::string main_part = main_part_name(*zip);
    const std::string dir = part_dir(main_part);
    // Relationships of a part live in a _rels folder beside it: "word/document.xml" has
    // "word/_rels/document.xml.rels".
    const auto rels = read_rels(*zip, dir + "_rels/" + main_part.substr(dir.size()) + ".rels", dir);
    // An unknown or external id gives "", so the picture is still listed, with its size but no
    // media part.
    auto target_of = [&rels](const QString& id) {
        for (const auto& rel : rels)
            if (rel.id == id && !rel.external)
                return rel.target;
        return std::string();
    };

    std::vector<DocxParagraph> out;
    QXmlStreamReader xml;
    // Local names of the open elements. A paragraph counts only as a direct child of the body
    // (document/body/p, depth 3); text boxes and fallback copies inside it are skipped so their
    // text and pictures are not taken twice.
    std::vector<QString> stack;
    bool seen_body = false;
    // Depths are stack sizes with the element itself counted, and -1 means not inside such an
    // element.
    int paragraph_depth = -1;
    int skip_depth = -1;
    int text_depth = -1; // of the run text element being read
    // The extent comes before the blip in a drawing, so its size is held here until the blip is
    // reached.
    long long extent_cx = 0, extent_cy = 0;
    QString text;
    // text_chars counts finished paragraphs only; check_limits adds the length of the open one.
    std::size_t text_chars = 0, part_bytes = 0;
    // Part bytes fed when the reader last completed a token. The reader hands out a text only once it
    // has seen all of it, so one huge text would be held whole before any check saw it.
    std::size_t fed_at_last_token = 0;
    // A count equal to its limit still passes. With max_paragraphs 2, the third paragraph throws.
    auto check_limits = [&] {
        const bool too_much = (limits.max_text_chars > 0 &&
                               text_chars + static_cast<std::size_t>(text.size()) > limits.max_text_chars) ||
                              (limits.max_paragraphs > 0 && out.size() > limits.max_paragraphs);
        if (too_much)
            throw DocxTooLarge(text_chars + static_cast<std::size_t>(text.size()), out.size(), part_bytes);
    };
    // Parses what has arrived; the part comes in pieces, and the reader waits for the next one at
    // the end of each (PrematureEndOfDocumentError until then).
    auto parse_available = [&] {
        while (!xml.atEnd()) {
            const auto token = xml.readNext();
            // Invalid means either that the data ran out or that the XML is broken; the piece
            // callback below tells the two apart.
            if (token == QXmlStreamReader::Invalid)
                return;
            fed_at_last_token = part_bytes;
            if (token == QXmlStreamReader::Characters) {
                if (text_depth >= 0) {
                    // One text element can arrive as several Characters tokens, so the text is
                    // appended, not assigned.
                    text += xml.text();
                    check_limits();
                }
            } else if (token == QXmlStreamReader::StartElement) {
                const QString name = xml.name().toString();
                const bool w = is_w(xml);
                if (stack.empty() && !(w && name == QLatin1String("document")))
                    throw DocxError("DOCX main part is not a word document");
                const QString parent = stack.empty() ? QString() : stack.back();
                // Pushed before any of the early continues below, because the end branch pops for
                // every element, skipped ones included.
                stack.push_back(name);
                const int depth = static_cast<int>(stack.size());
                if (w && name == QLatin1String("body") && depth == 2)
                    seen_body = true;
                if (skip_depth >= 0)
                    continue;
                if (paragraph_depth < 0) {
                    if (w && name == QLatin1String("p") && depth == 3 && parent == QLatin1String("body")) {
                        paragraph_depth = depth;
                        out.emplace_back();
                        // Must come before check_limits: the previous paragraph's text is already
                        // in text_chars and would be counted twice.
                        text.clear();
                        check_limits();
                    }
                    continue;
                }
                if (name == QLatin1String("txbxContent") || name == QLatin1String("Fallback")) {
                    skip_depth = depth;
                    continue;
                }
                DocxParagraph& para = out.back();
                const auto attrs = xml.attributes();
                // The depth test takes p/pPr/pStyle only. A tracked change keeps the old
                // properties in a pPr nested deeper, and its style must not replace the current
                // one.
                if (w && name == QLatin1String("pStyle") && parent == QLatin1String("pPr") &&
                    depth == paragraph_depth + 2) {
                    para.style = ns_attr(attrs, W_NS, W_NS_STRICT, QStringLiteral("val")).toStdString();
                } else if (w && parent == QLatin1String("r")) {
                    if (name == QLatin1String("t")) {
                        text_depth = depth;
                    } else if (name == QLatin1String("tab")) {
                        text += QLatin1Char('\t');
                    } else if (name == QLatin1String("br")) {
                        // Page and column breaks are layout, not text.
                        const auto type = ns_attr(attrs, W_NS, W_NS_STRICT, QStringLiteral("type"));
                        // A break without a type is a plain line break.
                        if (type.isEmpty() || type == QLatin1String("textWrapping"))
                            text += QLatin1Char('\n');
                    } else if (name == QLatin1String("cr")) {
                        text += QLatin1Char('\n');
                    } else if (name == QLatin1String("noBreakHyphen")) {
                        text += QLatin1Char('-');
                    }
                } else if (name == QLatin1String("extent") &&
                           (parent == QLatin1String("inline") || parent == QLatin1String("anchor"))) {
                    extent_cx = attrs.value(QLatin1String("cx")).toLongLong();
                    extent_cy = attrs.value(QLatin1String("cy")).toLongLong();
                } else if (name == QLatin1String("blip")) {
                    const QString id = ns_attr(attrs, R_NS, R_NS_STRICT, QStringLiteral("embed"));
                    if (!id.isEmpty())
                        para.pictures.push_back({target_of(id), extent_cx, extent_cy});
                }
            } else if (token == QXmlStreamReader::EndElement) {
                // The closing element is still on the stack, so this is the same depth its start
                // recorded. The pop therefore has to come last.
                const int depth = static_cast<int>(stack.size());
                if (depth == skip_depth)
                    skip_depth = -1;
                if (depth == text_depth)
                    text_depth = -1;
                if (depth == paragraph_depth) {
                    text_chars += static_cast<std::size_t>(text.size());
                    out.back().text = text.toStdString();
                    paragraph_depth = -1;
                }
                stack.pop_back();
            }
        }
    };
    const bool found = zip->read_pieces(main_part, [&](const char* data, std::size_t size) {
        part_bytes += size;
        if (part_bytes > detail::MAX_PART_BYTES)
            throw DocxError("Part '" + main_part + "' in '" + path + "' is too large");
        xml.addData(QByteArray(data, static_cast<qsizetype>(size)));
        // Parsing comes before the check below, so that tokens completed by this piece move
        // fed_at_last_token first. With a limit of 1000 characters, more than 3000 unfinished
        // bytes throw.
        parse_available();
        // One unfinished token longer than the text limit at three bytes a character (UTF-8's
        // widest common characters) holds more text than the limit allows, or is no document.
        if (limits.max_text_chars > 0 && part_bytes - fed_at_last_token > 3 * limits.max_text_chars)
            throw DocxTooLarge(text_chars + (part_bytes - fed_at_last_token) / 3, out.size(), part_bytes);
        // Running out of data is normal between pieces; any other parse error gives false and is
        // reported after the call.
        return !xml.hasError() || xml.error() == QXmlStreamReader::PrematureEndOfDocumentError;
    });
    if (!found)
        throw DocxError("DOCX has no " + main_part);
    // A part that ends too early still has the premature end error set here, so a truncated
    // document is refused, not returned in part.
    if (xml.hasError())
        throw DocxError("broken DOCX document part: " + xml.errorString().toStdString());
    // A body without paragraphs is valid and gives an empty list; only a missing body is an error.
    if (!seen_body)
        throw DocxError("DOCX document part has no body");
    return out;
}

std::vector<std::string> read_paragraphs(const std::string& path, const DocxLimits& limits) {
    std::vector<std::string> out;
    for (auto& p : read_document(path, limits))
        out.push_back(std::move(p.text));
    return out;
}

} // namespace quenor::docx
