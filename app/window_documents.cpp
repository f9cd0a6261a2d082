// The main window's address bar and document loading into the left view.
#include "app/quenor_browser_gui.h"

#include "app/browsing_panel.h"
#include "browsing/data_scheme_handler.h"
#include "core/console.h"
#include "documents/document_pages.h"
#include "documents/pdf_text.h"
#include "docx/docx_reader.h"
#include "router/job_runner.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPointer>
#include <QThreadPool>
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
    const QString text = browsing_->address();
    if (!text.isEmpty() && QFileInfo::exists(text)) {
        load_file(text);
        return;
    }
    const auto address = quenor::documents::https_address(text.toStdString());
    if (!address) {
        show_error(HTTPS_REQUIRED);
        return;
    }
    browsing_->begin_load(); // a document still converting is no longer what was asked for
    left_view_->load(QUrl(QString::fromStdString(*address)));
}

void QuenorBrowserGUI::open_file() {
    const QString path = QFileDialog::getOpenFileName(this, OPEN_DIALOG_TITLE, QString(), OPEN_DIALOG_FILTER);
    if (path.isEmpty())
        return;
    browsing_->show_address(path);
    load_file(path);
}

namespace {

// A converted document, made off the GUI thread: the page to show, and the console's line.
struct ConvertedDocument {
    enum class Shown { TempFile, OwnScheme } shown = Shown::OwnScheme;
    std::string page; // a temporary file's path, or the HTML served from the application's scheme
    std::string console_line;
};

// PDF, text and DOCX conversion: seconds for a large document, so never on the GUI thread.
ConvertedDocument convert_document(quenor::documents::Kind kind, const std::string& path, bool is_file) {
    namespace docs = quenor::documents;
    ConvertedDocument out;
    const auto refuse_unreadable = [&](const char* heading, const std::string& error) {
        out.console_line = "[File Error] Could not read " + path + ": " + error;
        out.page = docs::failed_document_page(heading, error);
    };
    const auto require_file = [&] {
        if (!is_file)
            throw std::runtime_error("'" + path + "' is not a readable file");
    };
    const auto temp_page = [&](const std::string& html) {
        out.shown = ConvertedDocument::Shown::TempFile;
        out.page = docs::write_temp_page(html);
    };
    switch (kind) {
    case docs::Kind::Pdf:
        try {
            require_file();
            temp_page(docs::preformatted_page(docs::pdf_text(path)));
        } catch (const std::exception& e) {
            out.console_line = std::string("[PDF Error] Could not read PDF: ") + e.what();
            out.page = docs::failed_pdf_page(e.what());
        }
        break;
    case docs::Kind::Text:
        try {
            require_file();
            temp_page(docs::preformatted_page(docs::read_utf8_file(path)));
        } catch (const std::exception& e) {
            refuse_unreadable("Failed to open text file", e.what());
        }
        break;
    case docs::Kind::Docx:
        try {
            require_file();
            out.page = docs::docx_page(quenor::docx::read_paragraphs(
                path, {docs::MAX_DOCUMENT_TEXT_CHARS, docs::MAX_DOCUMENT_PARAGRAPHS}));
        } catch (const quenor::docx::DocxTooLarge& e) {
            out.console_line = "[File Reject] " + path + " unpacks to more than the limit (" +
                               std::to_string(e.text_chars) + " characters in " +
                               std::to_string(e.paragraphs) + " paragraphs so far).";
            out.page = docs::too_large_text_page();
        } catch (const std::exception& e) {
            refuse_unreadable("Failed to open DOCX", e.what());
        }
        break;
    case docs::Kind::Html:
    case docs::Kind::Unsupported:
        break;
    }
    return out;
}

} // namespace

void QuenorBrowserGUI::load_file(const QString& path) {
    namespace docs = quenor::documents;
    const std::string path_text = path.toStdString();
    const QFileInfo info(path);
    // Whatever was asked last is shown: a conversion still under way for an earlier file is dropped.
    const unsigned long long serial = browsing_->begin_load();
    const auto bytes = static_cast<std::uint64_t>(info.isFile() ? info.size() : 0);
    if (docs::too_large(bytes)) {
        const double mb = docs::size_mb(bytes);
        show_document_page(path, docs::too_large_page(mb));
        quenor::console("[File Reject] ", path_text, " is ", docs::format_mb(mb), " MB — over limit.");
        return;
    }
    const docs::Kind kind = docs::kind_of(path_text);
    if (kind == docs::Kind::Html) {
        if (!info.isFile()) {
            const std::string error = "'" + path_text + "' is not a readable file";
            quenor::console("[File Error] Could not read ", path_text, ": ", error);
            show_document_page(path, docs::failed_document_page("Failed to open HTML file", error));
            return;
        }
        const QUrl address = file_address(path);
        allow_own_load(left_view_, address);
        left_view_->load(address);
        return;
    }
    if (kind == docs::Kind::Unsupported) {
        show_document_page(path, docs::unsupported_page());
        return;
    }

    browsing_->set_converting(true);
    QPointer<QuenorBrowserGUI> self(this);
    // The global pool is waited for when the application ends, so no conversion outlives it.
    QThreadPool::globalInstance()->start([self, serial, kind, path, path_text, is_file = info.isFile()] {
        ConvertedDocument done = convert_document(kind, path_text, is_file);
        QMetaObject::invokeMethod(
            qApp,
            [self, serial, path, done = std::move(done)] {
                if (!self)
                    return;
                self->browsing_->set_converting(false);
                if (!self->browsing_->is_newest_load(serial))
                    return;
                if (!done.console_line.empty())
                    quenor::console(done.console_line);
                if (done.shown == ConvertedDocument::Shown::TempFile) {
                    const QUrl page = file_address(QString::fromStdString(done.page));
                    self->allow_own_load(self->left_view(), page);
                    self->left_view()->load(page);
                } else {
                    self->show_document_page(path, done.page);
                }
            },
            Qt::QueuedConnection);
    });
}

// Served from the application's own scheme at an address naming the document rather than through
// setHtml: the address bar and the selection log then show the document, and Reload and
// Back/Forward find a real address to return to.
void QuenorBrowserGUI::show_document_page(const QString& path, const std::string& html) {
    const QUrl page = scheme_handler_->put_document_page(file_address(path), QByteArray::fromStdString(html));
    allow_own_load(left_view_, page);
    left_view_->load(page);
}
