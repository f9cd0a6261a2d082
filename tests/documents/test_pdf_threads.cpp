// PDF pages extracted on several threads: the text and the errors must be the ones a single
// thread reading the pages in order gives.
#include "documents/pdf_text.h"
#include "tests/support/document_fixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace docs = quenor::documents;
using quenor::testing::make_pdf;
using quenor::testing::write_bytes;

namespace {

std::vector<std::string> numbered_lines(int pages) {
    std::vector<std::string> lines;
    for (int i = 0; i < pages; ++i)
        lines.push_back("Page " + std::to_string(i + 1) + " of the report, line text " +
                        std::string(i % 7, 'x'));
    return lines;
}

// Replaces the dictionary of page `index` (0-based) of a make_pdf file with `replacement`,
// padded with blanks to the same length so the cross-reference offsets stay right.
std::string damage_page(std::string pdf, int index, const std::string& replacement) {
    const std::string head = "\n" + std::to_string(4 + 2 * index) + " 0 obj\n";
    const auto start = pdf.find(head) + head.size();
    const auto end = pdf.find("\nendobj", start);
    EXPECT_LE(replacement.size(), end - start);
    pdf.replace(start, end - start, replacement + std::string(end - start - replacement.size(), ' '));
    return pdf;
}

struct Outcome {
    std::optional<std::vector<std::string>> pages;
    std::string error;
};

Outcome extract(const std::string& path, std::optional<unsigned> threads) {
    try {
        return {threads ? docs::pdf_page_texts(path, *threads) : docs::pdf_page_texts(path), {}};
    } catch (const std::runtime_error& e) {
        return {std::nullopt, e.what()};
    }
}

class PdfThreads : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::string path(const char* name) const { return dir.filePath(QString::fromUtf8(name)).toStdString(); }

    // Every thread count gives what one thread gives: the same pages, or the same error.
    Outcome expect_same_on_any_thread_count(const std::string& file) {
        const Outcome one = extract(file, 1);
        for (std::optional<unsigned> threads : {std::optional<unsigned>(2), std::optional<unsigned>(3),
                                                std::optional<unsigned>(64), std::optional<unsigned>()}) {
            SCOPED_TRACE(threads ? std::to_string(*threads) + " threads" : std::string("default threads"));
            // Which thread reaches which page first varies from run to run.
            for (int run = 0; run < 5; ++run) {
                const Outcome many = extract(file, threads);
                EXPECT_EQ(many.pages, one.pages);
                EXPECT_EQ(many.error, one.error);
            }
        }
        return one;
    }
};

TEST_F(PdfThreads, pagesComeBackInOrderWithTheSameTextOnAnyThreadCount) {
    const auto lines = numbered_lines(41);
    write_bytes(path("many.pdf"), make_pdf(lines));
    const Outcome one = expect_same_on_any_thread_count(path("many.pdf"));
    ASSERT_TRUE(one.pages.has_value()) << one.error;
    ASSERT_EQ(one.pages->size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE((*one.pages)[i].find(lines[i]), std::string::npos) << i;

    std::string joined;
    for (std::size_t i = 0; i < one.pages->size(); ++i)
        joined += (i ? "\n\n" : "") + (*one.pages)[i];
    EXPECT_EQ(docs::pdf_text(path("many.pdf")), joined);
}

TEST_F(PdfThreads, firstDamagedPageInPageOrderIsTheErrorReported) {
    // Page 6 has a malformed page-tree node; page 9 a different fault with a different message.
    // A thread may reach page 9 first, but one thread in order stops at page 6.
    // The pages before them are long, so other threads reach the damaged pages while the first
    // one is still reading.
    auto lines = numbered_lines(12);
    for (int i = 0; i < 5; ++i)
        lines[i] += std::string(3000, 'w');
    const std::string pdf = make_pdf(lines);
    const std::string malformed = "<< /Type /Pages /Kids 7 /Count 1 >>";
    const std::string cycle = "<< /Type /Pages /Kids [2 0 R] /Count 1 /Parent 2 0 R >>";
    write_bytes(path("one_bad.pdf"), damage_page(pdf, 5, malformed));
    write_bytes(path("two_bad.pdf"), damage_page(damage_page(pdf, 5, malformed), 8, cycle));
    write_bytes(path("late_bad.pdf"), damage_page(pdf, 8, cycle));

    const Outcome one_bad = expect_same_on_any_thread_count(path("one_bad.pdf"));
    const Outcome two_bad = expect_same_on_any_thread_count(path("two_bad.pdf"));
    const Outcome late_bad = expect_same_on_any_thread_count(path("late_bad.pdf"));
    EXPECT_FALSE(one_bad.pages.has_value());
    EXPECT_FALSE(two_bad.pages.has_value());
    EXPECT_FALSE(late_bad.pages.has_value());
    EXPECT_EQ(two_bad.error, one_bad.error);
    EXPECT_NE(late_bad.error, one_bad.error);
    EXPECT_THROW(docs::pdf_text(path("two_bad.pdf")), std::runtime_error);
}

TEST_F(PdfThreads, unreadableFilesFailTheSameWayOnAnyThreadCount) {
    write_bytes(path("not.pdf"), "this is not a pdf");
    std::string cut = make_pdf(numbered_lines(9));
    cut.resize(cut.size() / 2);
    write_bytes(path("cut.pdf"), cut);
    for (const char* name : {"not.pdf", "cut.pdf", "missing.pdf"}) {
        SCOPED_TRACE(name);
        expect_same_on_any_thread_count(path(name));
    }
    EXPECT_FALSE(extract(path("missing.pdf"), 2).pages.has_value());
}

// A file locked with a user password: whatever MuPDF makes of it without the password, every
// thread count makes the same. mutool writes the encrypted copy.
TEST_F(PdfThreads, encryptedFileGivesTheSameOutcomeOnAnyThreadCount) {
    write_bytes(path("plain.pdf"), make_pdf(numbered_lines(10)));
    const std::string cmd = "mutool clean -E aes-128 -U secret -O owner " + path("plain.pdf") + " " +
                            path("locked.pdf") + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "mutool not available";
    expect_same_on_any_thread_count(path("locked.pdf"));
}

} // namespace
