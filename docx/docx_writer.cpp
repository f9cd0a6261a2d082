/*
 * Collects headings, paragraphs and pictures in memory and turns them into a DOCX package on
 * request. The add methods check their input and append to blocks_, with image data kept apart in
 * pictures_. to_bytes builds the XML parts from these lists and zips them, and save writes that
 * result to a file; both are const, so more content can be added and the document saved again. A
 * picture's index in pictures_ ties its pieces together: the relationship id in the document part,
 * the entry in the relationships part and the media file name are all derived from it and have to
 * stay in step.
 */
#include "docx/docx_writer.h"

#include "core/atomic_file.h"
#include "docx/docx_error.h"
#include "docx/zip_package.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QXmlStreamWriter>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quenor::docx {

namespace {

const QString W_NS = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString R_NS = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString WP_NS =
    QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing");
const QString A_NS = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/main");
const QString PIC_NS = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/picture");
const QString PKG_REL_NS = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
const QString CT_NS = QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types");
const QString REL_OFFICE_DOC =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument");
const QString REL_STYLES =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles");
const QString REL_IMAGE =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/image");
const QString CT_MAIN =
    QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
const QString CT_STYLES =
    QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml");
const QString CT_RELS = QStringLiteral("application/vnd.openxmlformats-package.relationships+xml");

// US Letter with one-inch margins: 6.5 inches of text width, so a 6-inch picture fits.
constexpr int PAGE_WIDTH_TWIPS = 12240;
// A twip is 1/1440 inch, so 12240 by 15840 is 8.5 by 11 inches.
constexpr int PAGE_HEIGHT_TWIPS = 15840;
// Taken off both sides this leaves 12240 - 2 * 1440 = 9360 twips of text width.
constexpr int PAGE_MARGIN_TWIPS = 1440;
// rId1 is the styles part; pictures follow from rId2.
constexpr int FIRST_IMAGE_REL = 2;

// Both conversions pass the size explicitly, so image bytes that contain zeros are copied whole.
std::string to_std(const QByteArray& b) {
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}
QByteArray to_qt(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// XML 1.0 allows tab, line feed, carriage return and everything from U+0020 except the
// surrogates (which never appear decoded) and U+FFFE/U+FFFF.
bool xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Drops the characters XML cannot hold, even in escaped form, instead of failing: "a", U+0001, "b"
// becomes "ab".
QString xml_safe(const std::string& text) {
    const QString in = QString::fromStdString(text);
    QString out;
    out.reserve(in.size());
    // Goes by code points, not UTF-16 units: the two halves of a surrogate pair would each fail
    // xml_char, and characters above U+FFFF would be lost.
    for (const char32_t c : in.toUcs4())
        if (xml_char(c))
            out += QString::fromUcs4(&c, 1);
    return out;
}

// One XML part being written into memory. Call finish last, once all elements are closed, since it
// ends the document and copies the bytes out.
class Xml {
  public:
    Xml() : w_(&bytes_) { w_.writeStartDocument(QStringLiteral("1.0"), true); }
    QXmlStreamWriter& operator*() { return w_; }
    QXmlStreamWriter* operator->() { return &w_; }
    std::string finish() {
        w_.writeEndDocument();
        // The writer's error state is not reset by later writes, so one check at the end covers
        // the whole part.
        if (w_.hasError())
            throw DocxError("cannot write package XML");
        return to_std(bytes_);
    }

  private:
    // Has to be declared before w_, which is constructed with its address.
    QByteArray bytes_;
    QXmlStreamWriter w_;
};

void w_val(QXmlStreamWriter& w, const QString& element, const QString& value) {
    // Attributes written after writeEmptyElement still belong to that element, and it takes no
    // writeEndElement. The code below relies on this throughout.
    w.writeEmptyElement(W_NS, element);
    w.writeAttribute(W_NS, QStringLiteral("val"), value);
}

// Runs of one paragraph's text: tabs and line breaks as their own elements.
void write_runs(QXmlStreamWriter& w, const QString& text) {
    // Empty text writes no run; the caller's p element alone makes the empty paragraph.
    if (text.isEmpty())
        return;
    w.writeStartElement(W_NS, QStringLiteral("r"));
    QString pending;
    // Writes the text gathered so far. It has to run before each tab or break, or the text would
    // land behind it: "a\tb\r\nc" gives t(a), tab, t(b), br, t(c).
    auto flush = [&] {
        if (pending.isEmpty())
            return;
        w.writeStartElement(W_NS, QStringLiteral("t"));
        // Without this, spaces at either end of the text may be dropped when the file is opened.
        // The xml prefix is predefined and needs no declaration.
        w.writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
        w.writeCharacters(pending);
        w.writeEndElement();
        pending.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\t')) {
            flush();
            w.writeEmptyElement(W_NS, QStringLiteral("tab"));
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            // CR LF counts as one break; a lone CR or LF is a break too.
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            flush();
            w.writeEmptyElement(W_NS, QStringLiteral("br"));
        } else {
            pending += c;
        }
    }
    // Writes what follows the last tab or break, or the whole text if there was none.
    flush();
    w.writeEndElement();
}

// Tells consumers the type of each part: Default entries go by file extension, Override entries by
// exact part name. A part with a new extension or its own XML type needs an entry here.
std::string content_types_xml() {
    Xml x;
    x->writeDefaultNamespace(CT_NS);
    x->writeStartElement(CT_NS, QStringLiteral("Types"));
    auto def = [&](const char* ext, const QString& type) {
        x->writeEmptyElement(CT_NS, QStringLiteral("Default"));
        x->writeAttribute(QStringLiteral("Extension"), QString::fromLatin1(ext));
        x->writeAttribute(QStringLiteral("ContentType"), type);
    };
    def("rels", CT_RELS);
    def("xml", QStringLiteral("application/xml"));
    def("png", QStringLiteral("image/png"));
    // No "jpg" entry is needed, because add_picture_bytes stores JPEG data under the extension
    // "jpeg".
    def("jpeg", QStringLiteral("image/jpeg"));
    auto over = [&](const char* part, const QString& type) {
        x->writeEmptyElement(CT_NS, QStringLiteral("Override"));
        x->writeAttribute(QStringLiteral("PartName"), QString::fromLatin1(part));
        x->writeAttribute(QStringLiteral("ContentType"), type);
    };
    // Part names start with a slash here, unlike the entry names in to_bytes. The override is
    // needed because the xml default is only the generic type.
    over("/word/document.xml", CT_MAIN);
    over("/word/styles.xml", CT_STYLES);
    x->writeEndElement();
    return x.finish();
}

// Ids follow the order of the list: the first pair becomes rId1, the next rId2. Targets are
// relative to the folder of the part the relationships belong to.
std::string rels_xml(const std::vector<std::pair<QString, QString>>& type_target) {
    Xml x;
    x->writeDefaultNamespace(PKG_REL_NS);
    x->writeStartElement(PKG_REL_NS, QStringLiteral("Relationships"));
    int id = 1;
    for (const auto& [type, target] : type_target) {
        x->writeEmptyElement(PKG_REL_NS, QStringLiteral("Relationship"));
        x->writeAttribute(QStringLiteral("Id"), QStringLiteral("rId") + QString::number(id++));
        x->writeAttribute(QStringLiteral("Type"), type);
        x->writeAttribute(QStringLiteral("Target"), target);
    }
    x->writeEndElement();
    return x.finish();
}

// Defines the default look, the Normal style and one style per heading level. The style ids have
// to match the pStyle values that document_xml writes.
std::string styles_xml() {
    Xml x;
    auto& w = *x;
    // Called before the root element is started, so the prefix is declared on the root and holds
    // for everything inside it.
    w.writeNamespace(W_NS, QStringLiteral("w"));
    w.writeStartElement(W_NS, QStringLiteral("styles"));

    w.writeStartElement(W_NS, QStringLiteral("docDefaults"));
    w.writeStartElement(W_NS, QStringLiteral("rPrDefault"));
    w.writeStartElement(W_NS, QStringLiteral("rPr"));
    w.writeEmptyElement(W_NS, QStringLiteral("rFonts"));
    for (const char* a : {"ascii", "hAnsi", "eastAsia", "cs"})
        w.writeAttribute(W_NS, QString::fromLatin1(a), QStringLiteral("Calibri"));
    // Sizes are in half-points, so 22 is 11 pt; szCs is the same size for complex scripts.
    w_val(w, QStringLiteral("sz"), QStringLiteral("22"));
    w_val(w, QStringLiteral("szCs"), QStringLiteral("22"));
    w_val(w, QStringLiteral("lang"), QStringLiteral("en-US"));
    w.writeEndElement();
    w.writeEndElement();
    w.writeStartElement(W_NS, QStringLiteral("pPrDefault"));
    w.writeStartElement(W_NS, QStringLiteral("pPr"));
    w.writeEmptyElement(W_NS, QStringLiteral("spacing"));
    // The space after is in twentieths of a point, so 160 is 8 pt. With lineRule auto the line
    // value is in 240ths of a line, so 259 is about 1.08 lines.
    w.writeAttribute(W_NS, QStringLiteral("after"), QStringLiteral("160"));
    w.writeAttribute(W_NS, QStringLiteral("line"), QStringLiteral("259"));
    w.writeAttribute(W_NS, QStringLiteral("lineRule"), QStringLiteral("auto"));
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndElement();

    w.writeStartElement(W_NS, QStringLiteral("style"));
    w.writeAttribute(W_NS, QStringLiteral("type"), QStringLiteral("paragraph"));
    // Being the default, this style applies to paragraphs without a pStyle, which is how text and
    // picture blocks are written.
    w.writeAttribute(W_NS, QStringLiteral("default"), QStringLiteral("1"));
    w.writeAttribute(W_NS, QStringLiteral("styleId"), QStringLiteral("Normal"));
    w_val(w, QStringLiteral("name"), QStringLiteral("Normal"));
    w.writeEmptyElement(W_NS, QStringLiteral("qFormat"));
    w.writeEndElement();

    // Built-in heading names ("heading 1") let word processors map them to their own outline levels.
    static constexpr int HEADING_HALF_POINTS[MAX_HEADING_LEVEL] = {32, 26, 24};
    // The size table is indexed by level - 1. If MAX_HEADING_LEVEL grows, add sizes too, since
    // entries left out would be zero.
    for (int level = 1; level <= MAX_HEADING_LEVEL; ++level) {
        const QString n = QString::number(level);
        w.writeStartElement(W_NS, QStringLiteral("style"));
        w.writeAttribute(W_NS, QStringLiteral("type"), QStringLiteral("paragraph"));
        w.writeAttribute(W_NS, QStringLiteral("styleId"), QStringLiteral("Heading") + n);
        w_val(w, QStringLiteral("name"), QStringLiteral("heading ") + n);
        w_val(w, QStringLiteral("basedOn"), QStringLiteral("Normal"));
        w_val(w, QStringLiteral("next"), QStringLiteral("Normal"));
        w_val(w, QStringLiteral("uiPriority"), QStringLiteral("9"));
        w.writeEmptyElement(W_NS, QStringLiteral("qFormat"));
        // The schema fixes the order of the elements inside pPr, so a new property has to go in at
        // its proper place.
        w.writeStartElement(W_NS, QStringLiteral("pPr"));
        // Keeps the heading on the same page as the paragraph after it; keepLines stops the
        // heading itself from splitting.
        w.writeEmptyElement(W_NS, QStringLiteral("keepNext"));
        w.writeEmptyElement(W_NS, QStringLiteral("keepLines"));
        w.writeEmptyElement(W_NS, QStringLiteral("spacing"));
        w.writeAttribute(W_NS, QStringLiteral("before"), QStringLiteral("240"));
        w.writeAttribute(W_NS, QStringLiteral("after"), QStringLiteral("120"));
        // Outline levels count from 0, so heading 1 has level 0.
        w_val(w, QStringLiteral("outlineLvl"), QString::number(level - 1));
        w.writeEndElement();
        w.writeStartElement(W_NS, QStringLiteral("rPr"));
        w.writeEmptyElement(W_NS, QStringLiteral("b"));
        w.writeEmptyElement(W_NS, QStringLiteral("bCs"));
        w_val(w, QStringLiteral("color"), QStringLiteral("2F5496"));
        const QString size = QString::number(HEADING_HALF_POINTS[level - 1]);
        w_val(w, QStringLiteral("sz"), size);
        w_val(w, QStringLiteral("szCs"), size);
        w.writeEndElement();
        w.writeEndElement();
    }
    w.writeEndElement();
    return x.finish();
}

// Writes one run holding an inline drawing. rel_id has to name an image relationship of the
// document part, and id has to differ between drawings; cx and cy are in EMU, 914400 to the inch.
void write_picture(QXmlStreamWriter& w, int id, const QString& rel_id, const QString& name, long long cx,
                   long long cy) {
    const QString scx = QString::number(cx), scy = QString::number(cy), sid = QString::number(id);
    w.writeStartElement(W_NS, QStringLiteral("r"));
    w.writeStartElement(W_NS, QStringLiteral("drawing"));
    // An inline drawing sits in the line of text like a character, so it needs no position, only
    // distances.
    w.writeStartElement(WP_NS, QStringLiteral("inline"));
    for (const char* d : {"distT", "distB", "distL", "distR"})
        w.writeAttribute(QString::fromLatin1(d), QStringLiteral("0"));
    // The size is written twice, here for the space in the line and in xfrm below for the picture
    // itself; both use the same values.
    w.writeEmptyElement(WP_NS, QStringLiteral("extent"));
    w.writeAttribute(QStringLiteral("cx"), scx);
    w.writeAttribute(QStringLiteral("cy"), scy);
    w.writeEmptyElement(WP_NS, QStringLiteral("docPr"));
    w.writeAttribute(QStringLiteral("id"), sid);
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("Picture ") + sid);
    w.writeStartElement(WP_NS, QStringLiteral("cNvGraphicFramePr"));
    w.writeEmptyElement(A_NS, QStringLiteral("graphicFrameLocks"));
    w.writeAttribute(QStringLiteral("noChangeAspect"), QStringLiteral("1"));
    w.writeEndElement();
    w.writeStartElement(A_NS, QStringLiteral("graphic"));
    w.writeStartElement(A_NS, QStringLiteral("graphicData"));
    // The uri states what kind of content graphicData holds, so it has to be the namespace of the
    // pic element inside.
    w.writeAttribute(QStringLiteral("uri"), PIC_NS);
    w.writeStartElement(PIC_NS, QStringLiteral("pic"));
    w.writeStartElement(PIC_NS, QStringLiteral("nvPicPr"));
    w.writeEmptyElement(PIC_NS, QStringLiteral("cNvPr"));
    w.writeAttribute(QStringLiteral("id"), sid);
    w.writeAttribute(QStringLiteral("name"), name);
    w.writeEmptyElement(PIC_NS, QStringLiteral("cNvPicPr"));
    w.writeEndElement();
    w.writeStartElement(PIC_NS, QStringLiteral("blipFill"));
    w.writeEmptyElement(A_NS, QStringLiteral("blip"));
    // The only link to the image data: the id leads through the document part's relationships to
    // the media part.
    w.writeAttribute(R_NS, QStringLiteral("embed"), rel_id);
    // Stretching over an empty fillRect fills the whole frame with the picture.
    w.writeStartElement(A_NS, QStringLiteral("stretch"));
    w.writeEmptyElement(A_NS, QStringLiteral("fillRect"));
    w.writeEndElement();
    w.writeEndElement();
    w.writeStartElement(PIC_NS, QStringLiteral("spPr"));
    w.writeStartElement(A_NS, QStringLiteral("xfrm"));
    w.writeEmptyElement(A_NS, QStringLiteral("off"));
    w.writeAttribute(QStringLiteral("x"), QStringLiteral("0"));
    w.writeAttribute(QStringLiteral("y"), QStringLiteral("0"));
    w.writeEmptyElement(A_NS, QStringLiteral("ext"));
    w.writeAttribute(QStringLiteral("cx"), scx);
    w.writeAttribute(QStringLiteral("cy"), scy);
    w.writeEndElement();
    w.writeStartElement(A_NS, QStringLiteral("prstGeom"));
    w.writeAttribute(QStringLiteral("prst"), QStringLiteral("rect"));
    w.writeEmptyElement(A_NS, QStringLiteral("avLst"));
    w.writeEndElement();
    w.writeEndElement(); // spPr
    w.writeEndElement(); // pic
    w.writeEndElement(); // graphicData
    w.writeEndElement(); // graphic
    w.writeEndElement(); // inline
    w.writeEndElement(); // drawing
    w.writeEndElement(); // r
}

// Numbers files from 1, so index 0 with "png" gives "image1.png". The document, the relationships
// and the zip entries all take the name from here, so they agree.
QString media_name(std::size_t index, const std::string& extension) {
    return QStringLiteral("image") + QString::number(index + 1) + QLatin1Char('.') +
           QString::fromStdString(extension);
}

} // namespace

void DocxWriter::add_heading(const std::string& text, int level) {
    // Checked before anything is stored, so a refused level leaves the writer unchanged.
    if (level < 1 || level > MAX_HEADING_LEVEL)
        throw std::invalid_argument("heading level must be 1.." + std::to_string(MAX_HEADING_LEVEL));
    blocks_.push_back({Block::Heading, text, level, 0});
}

// The text is stored as given; xml_safe and write_runs treat it only when the document part is
// built. Line breaks in it stay inside this one paragraph.
void DocxWriter::add_paragraph(const std::string& text) {
    blocks_.push_back({Block::Text, text, 0, 0});
}

void DocxWriter::add_picture(const std::string& image_path, long long width_emu) {
    std::ifstream in(image_path, std::ios::binary);
    if (!in)
        throw DocxError("cannot open image file: " + image_path);
    std::ostringstream data;
    data << in.rdbuf();
    // An empty file does not count as a read error here; it goes on as empty bytes and is refused
    // as an unreadable image.
    if (in.bad())
        throw DocxError("cannot read image file: " + image_path);
    add_picture_bytes(data.str(), width_emu);
}

// Decodes the image to prove it is readable and to get its proportions. Nothing is stored until
// all checks have passed, so a throw from them leaves no half-added picture.
void DocxWriter::add_picture_bytes(const std::string& image_bytes, long long width_emu) {
    if (width_emu <= 0)
        throw std::invalid_argument("picture width must be positive");
    const QByteArray bytes = to_qt(image_bytes);
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    // Asked before read, while the image data is still ahead of the reader; afterwards there may
    // be nothing left to detect the format from. It is detected from the content, not from a file
    // name.
    const QByteArray format = reader.format();
    const QImage image = reader.read();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw DocxError("not a readable image" + (reader.errorString().isEmpty()
                                                      ? std::string()
                                                      : ": " + reader.errorString().toStdString()));
    Picture pic;
    if (format == "png" || format == "jpeg" || format == "jpg") {
        // PNG and JPEG go in with their original bytes, so nothing is compressed a second time.
        pic.bytes = image_bytes;
        pic.extension = format == "png" ? "png" : "jpeg";
    } else {
        // Word processors reliably show only a few formats; anything else goes in as PNG.
        QByteArray png;
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        if (!image.save(&out, "PNG"))
            throw DocxError("cannot convert image to PNG");
        pic.bytes = to_std(png);
        pic.extension = "png";
    }
    pic.cx = width_emu;
    // Keeps the proportions: 5486400 EMU (6 inches) for an 800 x 600 image gives 4114800 (4.5
    // inches). Working in double avoids integer overflow in the product.
    pic.cy = std::llround(static_cast<double>(width_emu) * image.height() / image.width());
    // A very flat image can round to 0: width 100 for 1000 x 1 pixels gives 0.1. The height is
    // kept at 1 or more.
    if (pic.cy < 1)
        pic.cy = 1;
    // The picture goes in first, so that size() - 1 on the next line is its index.
    pictures_.push_back(std::move(pic));
    blocks_.push_back({Block::Image, std::string(), 0, pictures_.size() - 1});
}

// Writes each block as one paragraph that is a direct child of the body, in the order the blocks
// were added.
std::string DocxWriter::document_xml() const {
    Xml x;
    auto& w = *x;
    w.writeNamespace(W_NS, QStringLiteral("w"));
    w.writeNamespace(R_NS, QStringLiteral("r"));
    w.writeNamespace(WP_NS, QStringLiteral("wp"));
    w.writeNamespace(A_NS, QStringLiteral("a"));
    w.writeNamespace(PIC_NS, QStringLiteral("pic"));
    w.writeStartElement(W_NS, QStringLiteral("document"));
    w.writeStartElement(W_NS, QStringLiteral("body"));
    // Counts the drawings from 1, so each one gets its own id even if the same image was added
    // twice.
    int drawing_id = 0;
    for (const auto& block : blocks_) {
        w.writeStartElement(W_NS, QStringLiteral("p"));
        if (block.kind == Block::Heading) {
            w.writeStartElement(W_NS, QStringLiteral("pPr"));
            // Has to match a styleId from styles_xml; add_heading's range check makes sure the
            // level has one.
            w_val(w, QStringLiteral("pStyle"), QStringLiteral("Heading") + QString::number(block.level));
            w.writeEndElement();
        }
        if (block.kind == Block::Image) {
            const auto& pic = pictures_[block.picture];
            // The picture at index 0 gets rId2, the next rId3. to_bytes has to list its
            // relationships in the same order.
            const QString rel = QStringLiteral("rId") + QString::number(FIRST_IMAGE_REL + block.picture);
            write_picture(w, ++drawing_id, rel, media_name(block.picture, pic.extension), pic.cx, pic.cy);
        } else {
            write_runs(w, xml_safe(block.text));
        }
        w.writeEndElement();
    }
    // The section properties for the whole document have to be the last child of the body, so they
    // follow all the blocks.
    w.writeStartElement(W_NS, QStringLiteral("sectPr"));
    w.writeEmptyElement(W_NS, QStringLiteral("pgSz"));
    w.writeAttribute(W_NS, QStringLiteral("w"), QString::number(PAGE_WIDTH_TWIPS));
    w.writeAttribute(W_NS, QStringLiteral("h"), QString::number(PAGE_HEIGHT_TWIPS));
    w.writeEmptyElement(W_NS, QStringLiteral("pgMar"));
    const QString margin = QString::number(PAGE_MARGIN_TWIPS);
    for (const char* side : {"top", "right", "bottom", "left"})
        w.writeAttribute(W_NS, QString::fromLatin1(side), margin);
    // Header and footer distances are in twips too: 720 is half an inch.
    w.writeAttribute(W_NS, QStringLiteral("header"), QStringLiteral("720"));
    w.writeAttribute(W_NS, QStringLiteral("footer"), QStringLiteral("720"));
    w.writeAttribute(W_NS, QStringLiteral("gutter"), QStringLiteral("0"));
    w.writeEndElement();
    w.writeEndElement(); // body
    w.writeEndElement(); // document
    return x.finish();
}

std::string DocxWriter::to_bytes() const {
    // Styles come first and so take rId1; the pictures after it then start at FIRST_IMAGE_REL.
    // Another relationship placed before them would shift every picture id.
    std::vector<std::pair<QString, QString>> doc_rels = {{REL_STYLES, QStringLiteral("styles.xml")}};
    // Targets are relative to word/, so "media/image1.png" here means the entry
    // "word/media/image1.png" added below.
    for (std::size_t i = 0; i < pictures_.size(); ++i)
        doc_rels.emplace_back(REL_IMAGE, QStringLiteral("media/") + media_name(i, pictures_[i].extension));

    std::vector<detail::ZipPart> parts;
    parts.push_back({"[Content_Types].xml", content_types_xml()});
    // The entry point of the package: a reader finds the main document through this relationship.
    parts.push_back({"_rels/.rels", rels_xml({{REL_OFFICE_DOC, QStringLiteral("word/document.xml")}})});
    parts.push_back({"word/document.xml", document_xml()});
    parts.push_back({"word/_rels/document.xml.rels", rels_xml(doc_rels)});
    parts.push_back({"word/styles.xml", styles_xml()});
    for (std::size_t i = 0; i < pictures_.size(); ++i)
        parts.push_back(
            {"word/media/" + media_name(i, pictures_[i].extension).toStdString(), pictures_[i].bytes});
    return detail::build_zip(parts);
}

// The package is built in full before the file function is called, so an error while building it
// leaves the target path untouched.
void DocxWriter::save(const std::string& path) const {
    write_file_atomic(path, to_bytes());
}

} // namespace quenor::docx
