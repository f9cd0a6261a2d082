/*
 * Checks the DOCX writer and reader through real files in a temporary folder. One test saves a
 * document and reads back its text, styles and picture sizes; the others cover bad input,
 * hand-built zip packages and oversized parts. In the round trip the expected paragraph indexes
 * follow the order of the add calls, so inserting a call shifts the checks after it.
 */
#include "docx/docx_reader.h"
#include "docx/docx_writer.h"
#include "docx/zip_package.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

using namespace quenor::docx;

namespace {

// The buffer has to be open before save can write to it. The fill matters because a new QImage
// holds uninitialised pixels, and the string takes an explicit length because image data may
// contain zero bytes.
std::string image_bytes(int w, int h, const char* format) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

// GoogleTest builds a new fixture for each test, so every test has a folder of its own. path()
// only joins names and creates nothing, which the missing-file checks rely on.
class DocxTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::string path(const char* name) const { return dir.filePath(QString::fromUtf8(name)).toStdString(); }
};

} // namespace

TEST_F(DocxTest, writtenDocumentReadsBackWithStylesTextAndPictures) {
    DocxWriter doc;
    doc.add_heading("Quenor Export");
    doc.add_picture_bytes(image_bytes(200, 100, "PNG"));
    // The markup is plain text here: &amp; has to come back as five characters, not as one
    // ampersand.
    doc.add_paragraph("a <b>&amp; \xC3\xA9\tafter tab\nsecond line");
    doc.add_paragraph("");
    // The literal is split because a hex escape takes all the hex digits that follow: unsplit,
    // \x01c would become the single character 0x1C and swallow the c of char.
    doc.add_paragraph("control\x01"
                      "char dropped");
    doc.add_picture_bytes(image_bytes(30, 90, "JPEG"));
    doc.add_picture_bytes(image_bytes(10, 10, "BMP")); // re-encoded as PNG
    doc.save(path("out.docx"));

    const auto paras = read_document(path("out.docx"));
    ASSERT_EQ(paras.size(), 7u);
    EXPECT_EQ(paras[0].style, "Heading1");
    EXPECT_EQ(paras[0].text, "Quenor Export");
    EXPECT_EQ(paras[2].text, "a <b>&amp; \xC3\xA9\tafter tab\nsecond line");
    EXPECT_EQ(paras[3].text, "");
    EXPECT_EQ(paras[4].text, "controlchar dropped");

    struct Pic {
        std::size_t para;
        const char* part;
        long long cy;
    };
    // Each picture gets the same width, and its height follows the aspect ratio: 200 by 100 gives
    // half the width (2,743,200), 30 by 90 three times it (16,459,200). Part numbers run on across
    // formats.
    for (const Pic& want : {Pic{1, "word/media/image1.png", PICTURE_WIDTH_EMU / 2},
                            Pic{5, "word/media/image2.jpeg", PICTURE_WIDTH_EMU * 3},
                            Pic{6, "word/media/image3.png", PICTURE_WIDTH_EMU}}) {
        ASSERT_EQ(paras[want.para].pictures.size(), 1u) << want.para;
        const auto& pic = paras[want.para].pictures[0];
        EXPECT_EQ(pic.media_part, want.part);
        EXPECT_EQ(pic.cx, 5'486'400);
        EXPECT_EQ(pic.cy, want.cy);
    }
}

TEST_F(DocxTest, brokenInputsThrow) {
    EXPECT_THROW(read_paragraphs(path("missing.docx")), DocxError);
    { std::ofstream(path("text.docx")) << "not a zip"; }
    EXPECT_THROW(read_paragraphs(path("text.docx")), DocxError);
    EXPECT_THROW(DocxWriter().add_picture_bytes("not an image"), DocxError);
    EXPECT_THROW(DocxWriter().add_picture(path("missing.png")), DocxError);
}

TEST_F(DocxTest, readsOnlyBodyParagraphsAsOtherWordProcessorsWriteThem) {
    // The main part is found through the package relationships, not by a fixed name.
    const std::string document = R"(<?xml version="1.0" encoding="UTF-8"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"
  xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"
  xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape">
<w:body>
<w:p><w:pPr><w:pStyle w:val="Title"/><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr>
  <w:r><w:t>Head</w:t></w:r><w:hyperlink><w:r><w:t xml:space="preserve"> link</w:t></w:r></w:hyperlink></w:p>
<w:tbl><w:tr><w:tc><w:p><w:r><w:t>in table</w:t></w:r></w:p></w:tc></w:tr></w:tbl>
<w:p/>
<w:p><w:r><w:t>before</w:t><w:br w:type="page"/><w:t>after</w:t>
  <mc:AlternateContent><mc:Choice><w:drawing><wps:txbx><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p>
  </w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:t>copy</w:t></mc:Fallback></mc:AlternateContent>
</w:r></w:p>
<w:sectPr/>
</w:body></w:document>)";
    // The target starts with a slash, meaning the package root, while the zip entry is named
    // without one; the reader has to match the two.
    const std::string rels = R"(<?xml version="1.0"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"
  Target="/word/main.xml"/></Relationships>)";
    std::ofstream(path("other.docx"), std::ios::binary)
        << detail::build_zip({{"_rels/.rels", rels}, {"word/main.xml", document}});

    const auto paras = read_document(path("other.docx"));
    // The paragraphs in the table and in the text box are not counted, while the empty w:p is.
    ASSERT_EQ(paras.size(), 3u);
    EXPECT_EQ(paras[0].style, "Title");
    EXPECT_EQ(paras[0].text, "Head link");
    EXPECT_EQ(paras[1].text, "");
    // The page break adds no character, and neither the boxed text nor the fallback copy leaks
    // into the surrounding paragraph.
    EXPECT_EQ(paras[2].text, "beforeafter");
}

// A package of a few kilobytes can unpack to a huge document. Reading stops at the limits, and
// stops inflating there too: what was inflated stays within a few times the limit (one text is
// judged once it outgrows the limit at three bytes a character), whatever the part's size.
TEST_F(DocxTest, documentsPastTheLimitsStopReadingEarly) {
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
    const std::string tail = "</w:body></w:document>";
    constexpr std::size_t MB = 1024 * 1024;
    // Text is capped at 10 MB and paragraphs at 200,000. Each large case breaks a different limit:
    // one holds 40 MB in a single paragraph, the other a million paragraphs without text.
    const DocxLimits limits{10 * MB, 200'000};
    struct Case {
        const char* name;
        std::string body;
        bool too_large;
    };
    std::string empty_paragraphs;
    for (int i = 0; i < 1'000'000; ++i)
        empty_paragraphs += "<w:p/>";
    const Case cases[] = {
        {"one run of 40 MB", "<w:p><w:r><w:t>" + std::string(40 * MB, 'x') + "</w:t></w:r></w:p>", true},
        {"a million empty paragraphs", empty_paragraphs, true},
        {"just under the text limit",
         "<w:p><w:r><w:t>" + std::string(10 * MB - 1, 'y') + "</w:t></w:r></w:p>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part = head + c.body + tail;
        // Truncating lets each case reuse the name. The package carries no relationships, so the
        // reader has to fall back on word/document.xml.
        std::ofstream(path("big.docx"), std::ios::binary | std::ios::trunc)
            << detail::build_zip({{"word/document.xml", part}});
        if (!c.too_large) {
            const auto paras = read_paragraphs(path("big.docx"), limits);
            ASSERT_EQ(paras.size(), 1u);
            EXPECT_EQ(paras[0].size(), 10 * MB - 1);
            continue;
        }
        try {
            read_paragraphs(path("big.docx"), limits);
            ADD_FAILURE() << "read past the limits";
        } catch (const DocxTooLarge& e) {
            // The bound is 10 MB at three bytes a character plus 1 MB of slack. The empty
            // paragraphs make a part of only about 6 MB, so for them the next check is the one
            // that shows an early stop.
            EXPECT_LE(e.part_bytes_read, 31 * MB) << "of " << part.size();
            EXPECT_LT(e.part_bytes_read, part.size());
        }
        // Without limits the same package reads whole, as the export's own files need.
        if (part.size() < 20 * MB)
            EXPECT_EQ(read_paragraphs(path("big.docx")).size(), 1'000'000u);
    }
}
