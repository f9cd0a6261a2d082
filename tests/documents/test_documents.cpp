// Document kinds, conversions and refusal pages, without a web view.
#include "documents/document_pages.h"
#include "documents/pdf_text.h"
#include "docx/docx_reader.h"
#include "tests/support/document_fixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace docs = quenor::documents;
using quenor::testing::make_pdf;
using quenor::testing::write_bytes;
using quenor::testing::write_docx;

// Only the end of the path decides: "dir.pdf/x.txt" is text, "a.txt.pdf" is a PDF, and a bare
// "pdf" without a dot is unsupported.
TEST(DocumentKinds, endingsAreCaseSensitiveAndTestedInOrder) {
    const std::vector<std::pair<std::string, docs::Kind>> cases = {
        {"a.pdf", docs::Kind::Pdf},          {"a.html", docs::Kind::Html},
        {"a.txt", docs::Kind::Text},         {"a.docx", docs::Kind::Docx},
        {"a.PDF", docs::Kind::Unsupported},  {"a.Html", docs::Kind::Unsupported},
        {"a.htm", docs::Kind::Unsupported},  {"a.doc", docs::Kind::Unsupported},
        {"dir.pdf/x.txt", docs::Kind::Text}, {"a.txt.pdf", docs::Kind::Pdf},
        {"pdf", docs::Kind::Unsupported},
    };
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(docs::kind_of(path), kind) << path;
}

TEST(DocumentLimits, tenMegabytesExactlyIsAcceptedOneByteMoreIsNot) {
    EXPECT_FALSE(docs::too_large(10'485'760));
    EXPECT_TRUE(docs::too_large(10'485'761));
    EXPECT_EQ(docs::format_mb(docs::size_mb(10'485'761)), "10.00");
    EXPECT_NE(docs::too_large_page(docs::size_mb(10'485'761))
                  .find("The selected file is 10.00 MB, which exceeds the limit of 10 MB."),
              std::string::npos);
}

TEST(TypedAddress, onlyHttpsIsLoaded) {
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"example.com", "https://example.com"},
        {"https://example.com/a?b=1", "https://example.com/a?b=1"},
        {"HTTPS://example.com", "https://example.com"},
    };
    for (const auto& [typed, url] : accepted) {
        auto got = docs::https_address(typed);
        // The fatal check guards the dereference on the next line.
        ASSERT_TRUE(got.has_value()) << typed;
        EXPECT_EQ(*got, url);
    }
    for (const char* refused : {"http://example.com", "ftp://example.com", "localhost:8080",
                                "C:\\missing.pdf", "javascript:alert(1)", "file:///etc/passwd"})
        EXPECT_FALSE(docs::https_address(refused).has_value()) << refused;
}

// Line breaks and leading spaces stay as typed in the markup, and it is the pre-wrap style that
// makes them visible, so both are checked.
TEST(GeneratedPages, textIsEscapedAndKeptPreformatted) {
    const std::string page = docs::preformatted_page("a < b && c > \"d\"\n  e");
    EXPECT_NE(page.find("a &lt; b &amp;&amp; c &gt; &quot;d&quot;\n  e"), std::string::npos);
    EXPECT_NE(page.find("font-family:monospace;white-space:pre-wrap;padding:1em"), std::string::npos);
    EXPECT_NE(docs::failed_pdf_page("<bad>").find("<h2>Failed to open PDF</h2><p>&lt;bad&gt;</p>"),
              std::string::npos);
    // Paragraphs are joined by one <br>, so the empty middle one shows up as two in a row.
    const std::string docx = docs::docx_page({"one", "", "<three>"});
    EXPECT_NE(docx.find("one<br><br>&lt;three&gt;"), std::string::npos);
    EXPECT_NE(docx.find("line-height:1.5"), std::string::npos);
}

// The framework builds a new fixture for each test, so each gets its own directory, which is
// removed with its contents when the fixture is destroyed.
class DocumentFiles : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::string path(const char* name) const { return dir.filePath(QString::fromUtf8(name)).toStdString(); }
};

TEST_F(DocumentFiles, pdfPagesAreJoinedWithTwoLineBreaks) {
    write_bytes(path("three.pdf"), make_pdf({"First page", "Second page", "Third page"}));
    const auto pages = docs::pdf_page_texts(path("three.pdf"));
    // Fatal on a wrong count, since the lines below index up to page 2.
    ASSERT_EQ(pages.size(), 3u);
    // Searches for the words instead of comparing whole pages, so whitespace added by extraction
    // does not matter.
    EXPECT_NE(pages[0].find("First page"), std::string::npos);
    EXPECT_NE(pages[2].find("Third page"), std::string::npos);
    EXPECT_EQ(docs::pdf_text(path("three.pdf")), pages[0] + "\n\n" + pages[1] + "\n\n" + pages[2]);
}

// Damaged content and a missing file both surface as std::runtime_error, so a caller can handle
// them in one place.
TEST_F(DocumentFiles, brokenPdfRaisesAReadableError) {
    write_bytes(path("broken.pdf"), "this is not a pdf");
    EXPECT_THROW(docs::pdf_text(path("broken.pdf")), std::runtime_error);
    EXPECT_THROW(docs::pdf_text(path("missing.pdf")), std::runtime_error);
}

// The ampersand and angle brackets come back as plain characters, not XML entities. Escaping for
// HTML is left to docx_page.
TEST_F(DocumentFiles, docxBodyParagraphsOnlyWithEmptyParagraphKept) {
    write_docx(path("a.docx"), {"First & <one>", "", "Third"});
    const auto paragraphs = quenor::docx::read_paragraphs(path("a.docx"));
    EXPECT_EQ(paragraphs, (std::vector<std::string>{"First & <one>", "", "Third"}));
}

TEST_F(DocumentFiles, brokenDocxRaises) {
    // Starts with the letters PK, as a ZIP archive does, so a check of those two bytes alone would
    // let it through.
    write_bytes(path("bad.docx"), "PK not really");
    EXPECT_THROW(quenor::docx::read_paragraphs(path("bad.docx")), quenor::docx::DocxError);
}

// The reader returns the bytes unchanged, markup included. In the second file \xe9 opens a
// three-byte sequence that never continues, so the text is refused instead of being read as
// Latin-1.
TEST_F(DocumentFiles, textMustBeUtf8) {
    write_bytes(path("ok.txt"), "caf\xc3\xa9 <b>");
    EXPECT_EQ(docs::read_utf8_file(path("ok.txt")), "caf\xc3\xa9 <b>");
    write_bytes(path("latin1.txt"), "caf\xe9");
    EXPECT_THROW(docs::read_utf8_file(path("latin1.txt")), std::runtime_error);
}

TEST_F(DocumentFiles, temporaryPagesAreKeptAfterWriting) {
    const std::string p = docs::write_temp_page("<p>x</p>");
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(p)));
    EXPECT_TRUE(QString::fromStdString(p).endsWith(QLatin1String(".html")));
    // The page outlives the call that wrote it, so the test removes it itself.
    QFile::remove(QString::fromStdString(p));
}
