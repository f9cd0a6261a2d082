// The main window's address bar and document loading into the left view.
#include "app/quenor_browser_gui.h"
#include "browsing/data_scheme_handler.h"
#include "browsing/document_pages.h"
#include "browsing/pdf_text.h"
#include "core/console.h"
#include "docx/docx_reader.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QWebEngineView>

namespace {

const QString HTTPS_REQUIRED = QStringLiteral("Insecure HTTP connections are blocked. HTTPS is required.");
const QString OPEN_DIALOG_TITLE = QStringLiteral("Open File");
const QString OPEN_DIALOG_FILTER = QStringLiteral("Documents (*.pdf *.html *.txt *.docx)");

QUrl file_address(const QString& path) {
    QString absolute = QFileInfo(path).absoluteFilePath();
    absolute.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QUrl::fromLocalFile(absolute);
}

} // namespace

void QuenorBrowserGUI::load_url() {
    const QString text = url_entry->text().trimmed();
    if (!text.isEmpty() && QFileInfo::exists(text)) {
        load_file(text);
        return;
    }
    const auto address = quenor::documents::https_address(text.toStdString());
    if (!address) {
        show_error(HTTPS_REQUIRED);
        return;
    }
    left_view->load(QUrl(QString::fromStdString(*address)));
}

void QuenorBrowserGUI::open_file() {
    const QString path = QFileDialog::getOpenFileName(this, OPEN_DIALOG_TITLE, QString(), OPEN_DIALOG_FILTER);
    if (path.isEmpty())
        return;
    url_entry->setText(path);
    load_file(path);
}

void QuenorBrowserGUI::load_file(const QString& path) {
    namespace docs = quenor::documents;
    const std::string path_text = path.toStdString();
    const QFileInfo info(path);
    // Served from the application's own scheme at an address naming the document rather than
    // through setHtml: the address bar and the selection log then show the document, and Reload
    // and Back/Forward find a real address to return to.
    const auto show_generated_page = [this, &path](const std::string& html) {
        const QUrl page =
            _scheme_handler->put_document_page(file_address(path), QByteArray::fromStdString(html));
        allow_own_load(left_view, page);
        left_view->load(page);
    };
    const auto bytes = static_cast<std::uint64_t>(info.isFile() ? info.size() : 0);
    if (docs::too_large(bytes)) {
        const double mb = docs::size_mb(bytes);
        show_generated_page(docs::too_large_page(mb));
        quenor::console("[File Reject] ", path_text, " is ", docs::format_mb(mb), " MB — over limit.");
        return;
    }

    const auto load_temp_page = [this](const std::string& html) {
        const QUrl page = file_address(QString::fromStdString(docs::write_temp_page(html)));
        allow_own_load(left_view, page);
        left_view->load(page);
    };
    // Folders with a document ending, vanished files, non-UTF-8 text and broken DOCX files.
    const auto refuse_unreadable = [&](const char* heading, const std::string& error) {
        quenor::console("[File Error] Could not read ", path_text, ": ", error);
        show_generated_page(docs::failed_document_page(heading, error));
    };
    const auto require_file = [&] {
        if (!info.isFile())
            throw std::runtime_error("'" + path_text + "' is not a readable file");
    };

    switch (docs::kind_of(path_text)) {
    case docs::Kind::Pdf:
        try {
            require_file();
            load_temp_page(docs::preformatted_page(docs::pdf_text(path_text)));
        } catch (const std::exception& e) {
            quenor::console("[PDF Error] Could not read PDF: ", e.what());
            show_generated_page(docs::failed_pdf_page(e.what()));
        }
        return;
    case docs::Kind::Html:
        try {
            require_file();
            const QUrl address = file_address(path);
            allow_own_load(left_view, address);
            left_view->load(address);
        } catch (const std::exception& e) {
            refuse_unreadable("Failed to open HTML file", e.what());
        }
        return;
    case docs::Kind::Text:
        try {
            require_file();
            load_temp_page(docs::preformatted_page(docs::read_utf8_file(path_text)));
        } catch (const std::exception& e) {
            refuse_unreadable("Failed to open text file", e.what());
        }
        return;
    case docs::Kind::Docx:
        try {
            require_file();
            show_generated_page(docs::docx_page(quenor::docx::read_paragraphs(path_text)));
        } catch (const std::exception& e) {
            refuse_unreadable("Failed to open DOCX", e.what());
        }
        return;
    case docs::Kind::Unsupported:
        show_generated_page(docs::unsupported_page());
        return;
    }
}
