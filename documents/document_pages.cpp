/*
 * Sorts local documents by path ending and size, and builds the HTML pages that show their text or
 * say why they cannot be shown. The pages share PAGE_HEAD, which declares UTF-8; read_utf8_file
 * keeps to that by refusing other bytes. The notices also share the body style of message_page. A
 * page can be written to a temporary file, and typed addresses are checked for https.
 */
#include "documents/document_pages.h"

#include "core/atomic_file.h"
#include "core/text_util.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QUrl>

#include <cstdio>
#include <stdexcept>

namespace quenor::documents {
namespace {

bool ends_with(const std::string& s, const char* suffix) {
    const std::string tail(suffix);
    // The size test comes first, because the subtraction would wrap around for a string shorter
    // than the suffix.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const char* const PAGE_HEAD = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>";

// body is inserted as markup, unescaped, so callers must pass outside text through html_escape
// first.
std::string message_page(const std::string& body) {
    return std::string(PAGE_HEAD) + "<body style=\"padding:2em;font-family:sans-serif\">" + body +
           "</body></html>";
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses values that fit in a shorter form, values above the Unicode range, and
        // surrogates: ED A0 80 decodes to 0xD800 and fails. An empty string never gets here and
        // counts as valid.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

} // namespace

// Only the last ending counts: "a.pdf.txt" is Text, while "a.PDF" is Unsupported.
Kind kind_of(const std::string& path) {
    if (ends_with(path, ".pdf"))
        return Kind::Pdf;
    if (ends_with(path, ".html"))
        return Kind::Html;
    if (ends_with(path, ".txt"))
        return Kind::Text;
    if (ends_with(path, ".docx"))
        return Kind::Docx;
    return Kind::Unsupported;
}

double size_mb(std::uint64_t bytes) {
    // Converted before dividing, so the fraction is kept: 1572864 bytes give 1.5.
    return static_cast<double>(bytes) / static_cast<double>(BYTES_PER_MB);
}

std::string format_mb(double mb) {
    return fixed_decimals(mb, 2);
}

bool too_large(std::uint64_t bytes) {
    // Exactly 10485760 bytes still pass. One byte more is refused, although format_mb shows 10.00
    // for both.
    return size_mb(bytes) > MAX_FILE_MB;
}

std::string preformatted_page(const std::string& text) {
    // pre-wrap keeps the text's own line breaks and runs of spaces while long lines still wrap, so
    // no <br> is needed.
    return std::string(PAGE_HEAD) +
           "<body style=\"font-family:monospace;white-space:pre-wrap;padding:1em\">" + html_escape(text) +
           "</body></html>";
}

std::string docx_page(const std::vector<std::string>& paragraphs) {
    std::string body;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        // The break goes between paragraphs, not after each one. An empty paragraph still adds a
        // break, so "a", "" and "b" give a<br><br>b.
        if (i > 0)
            body += "<br>";
        body += html_escape(paragraphs[i]);
    }
    return std::string(PAGE_HEAD) +
           "<body style=\"font-family:Arial,sans-serif;line-height:1.5;padding:1em\">" + body +
           "</body></html>";
}

// The limit in the wording is typed out here and in too_large_text_page; change both together with
// MAX_FILE_MB and the document limits in the header.
std::string too_large_page(double mb) {
    return message_page("<h2>File Too Large</h2><p>The selected file is " + format_mb(mb) +
                        " MB, which exceeds the limit of 10 MB.</p><p>Please choose a smaller file.</p>");
}

std::string too_large_text_page() {
    return message_page("<h2>File Too Large</h2><p>The selected file unpacks to more than 10 MB of text or "
                        "200,000 paragraphs, which exceeds the limit of 10 MB.</p><p>Please choose a smaller "
                        "file.</p>");
}

std::string failed_pdf_page(const std::string& error) {
    return message_page("<h2>Failed to open PDF</h2><p>" + html_escape(error) + "</p>");
}

std::string unsupported_page() {
    return message_page("<h2>Unsupported file type</h2>");
}

std::string failed_document_page(const std::string& heading, const std::string& error) {
    return message_page("<h2>" + html_escape(heading) + "</h2><p>" + html_escape(error) + "</p>");
}

std::string read_utf8_file(const std::string& path) {
    std::string bytes = read_file(path);
    if (!valid_utf8(bytes))
        throw std::runtime_error("the file is not valid UTF-8 text");
    return bytes;
}

std::optional<std::string> https_address(const std::string& text) {
    const QString typed = QString::fromStdString(text);
    QUrl url(typed);
    // Only an address without a scheme gets https put in front. One that names another scheme,
    // such as http or file, keeps it and is refused below.
    if (url.scheme().isEmpty())
        url = QUrl(QStringLiteral("https://") + typed);
    if (url.scheme().toLower() != QLatin1String("https"))
        return std::nullopt;
    return url.toString().toStdString();
}

std::string write_temp_page(const std::string& html) {
    // Qt replaces the XXXXXX with a unique part and keeps the .html ending.
    QTemporaryFile file(QDir::temp().filePath(QStringLiteral("quenor_doc_XXXXXX.html")));
    // Without this the destructor would delete the file on return, before the caller could use the
    // path.
    file.setAutoRemove(false);
    if (!file.open())
        throw std::runtime_error("cannot create a temporary file: " + file.errorString().toStdString());
    const qint64 written = file.write(html.data(), static_cast<qint64>(html.size()));
    // Written data may sit in the file object's buffer, so an error such as a full disk may only
    // show at the flush.
    if (written != static_cast<qint64>(html.size()) || !file.flush())
        throw std::runtime_error("cannot write the temporary file: " + file.errorString().toStdString());
    return QFileInfo(file.fileName()).absoluteFilePath().toStdString();
}

} // namespace quenor::documents
