#pragma once
// The "quenor:" scheme: the application's own large pages, the pages it generates for local
// documents, and the data folder's files (tile images, joined images) for pages shown in the
// window's views. File reads are confined to the data folder; a document page is only ever what
// the application put there, so no path reaches the document itself or any other file.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace quenor {

inline constexpr const char* DATA_SCHEME = "quenor";

// The file: URL of the document whose generated page is served at page; an empty URL for any
// other address.
QUrl document_of(const QUrl& page);

// Registers the scheme with the engine. Must run before the Qt application object is created.
void register_data_scheme();

class DataSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

  public:
    DataSchemeHandler(const QString& data_folder, QObject* parent = nullptr);

    // The data folder that requests are confined to.
    void set_root(const QString& data_folder);

    // Keeps html in memory and returns its address at the root of the scheme, so that relative
    // references in it resolve against the data folder. Only the newest pages are kept.
    QUrl put_page(const QByteArray& html);
    // Keeps the page generated for the local document at document (a file: URL) and returns the
    // address it is served at, which names the document: history entries and reloads get the same
    // page back, and document_of turns the address back into the document's. A later page for the
    // same document replaces it; only the newest documents' pages are kept.
    QUrl put_document_page(const QUrl& document, const QByteArray& html);
    // The page kept for a request path, or null when none is.
    const QByteArray* document_page(const QString& url_path) const;
    // "quenor:/<rel>"; empty when rel is absolute or leaves the data folder.
    QUrl url_for(const QString& rel) const;
    // The file a request path maps to, or empty when it leaves the data folder or is missing.
    QString resolve(const QString& url_path) const;

    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    QString root; // canonical data folder
    QMap<QString, QByteArray> pages;
    quint64 next_page = 0;
    QMap<QString, QByteArray> document_pages; // by decoded request path
    QStringList document_order;               // oldest first
};

} // namespace quenor
