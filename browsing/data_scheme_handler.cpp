/*
 * Serves the "quenor:" scheme from three sources: numbered pages kept in memory, pages generated
 * for documents, and files under the data folder. put_page and put_document_page store HTML and
 * return the address under which requestStarted later finds it. Other request paths go through
 * resolve, which checks that the file lies inside the root. Both stores are bounded, so an old
 * address can stop working and then gets a not-found reply.
 */
#include "browsing/data_scheme_handler.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace quenor {
namespace {
const QString PAGE_PREFIX = QStringLiteral("__page_");
// Pages are re-read on reload; a few back steps stay available without keeping every page.
constexpr int MAX_KEPT_PAGES = 8;
// The document's own path follows, so the address reads as the document's.
const QString DOCUMENT_PREFIX = QStringLiteral("/__document/");
constexpr int MAX_KEPT_DOCUMENT_PAGES = 16;
const QString FILE_SCHEME = QStringLiteral("file");
} // namespace

// The inverse of put_document_page. The cut keeps the prefix's last slash as the first one of the
// path: "/__document/home/a.html" gives "/home/a.html".
QUrl document_of(const QUrl& page) {
    const QString path = page.path(QUrl::FullyDecoded);
    if (page.scheme() != QLatin1String(DATA_SCHEME) || !path.startsWith(DOCUMENT_PREFIX))
        return {};
    QUrl document;
    document.setScheme(FILE_SCHEME);
    document.setPath(path.mid(DOCUMENT_PREFIX.size() - 1), QUrl::DecodedMode);
    return document;
}

void register_data_scheme() {
    // A scheme already registered is left as it is, so a second call does nothing.
    if (QWebEngineUrlScheme::schemeByName(DATA_SCHEME).name() == DATA_SCHEME)
        return;
    QWebEngineUrlScheme scheme(DATA_SCHEME);
    // Path syntax means addresses have no host or port, only a path after the colon.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

// A folder that does not exist gives an empty root, and resolve then refuses every path.
DataSchemeHandler::DataSchemeHandler(const QString& data_folder, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), root(QFileInfo(data_folder).canonicalFilePath()) {}

// Pages already kept stay available; only the file lookups made from now on use the new folder.
void DataSchemeHandler::set_root(const QString& data_folder) {
    root = QFileInfo(data_folder).canonicalFilePath();
}

QUrl DataSchemeHandler::put_page(const QByteArray& html) {
    const QString name = PAGE_PREFIX + QString::number(++next_page) + QStringLiteral(".html");
    pages.insert(name, html);
    while (pages.size() > MAX_KEPT_PAGES) {
        // Names grow with the counter; drop the oldest by number.
        QString oldest;
        // The map sorts names as text, where "__page_10.html" comes before "__page_9.html", so its
        // first key is not always the oldest page and the numbers must be compared.
        quint64 oldest_n = UINT64_MAX;
        for (auto it = pages.cbegin(); it != pages.cend(); ++it) {
            // Removes the prefix and the five characters of ".html": "__page_12.html" gives 12.
            const quint64 n = it.key().mid(PAGE_PREFIX.size()).chopped(5).toULongLong();
            if (n < oldest_n) {
                oldest_n = n;
                oldest = it.key();
            }
        }
        pages.remove(oldest);
    }
    QUrl url;
    url.setScheme(QString::fromLatin1(DATA_SCHEME));
    url.setPath(QLatin1Char('/') + name);
    return url;
}

// Keyed by the decoded path, the form in which requestStarted looks it up, so names with spaces or
// percent signs are found again.
QUrl DataSchemeHandler::put_document_page(const QUrl& document, const QByteArray& html) {
    QUrl url;
    url.setScheme(QString::fromLatin1(DATA_SCHEME));
    // The file URL's path is absolute ("/C:/..." on Windows), so its slash ends the prefix.
    url.setPath(DOCUMENT_PREFIX.chopped(1) + document.path(QUrl::FullyDecoded), QUrl::DecodedMode);
    const QString key = url.path(QUrl::FullyDecoded);
    document_pages.insert(key, html);
    // Storing a document again moves it to the newest end and keeps one entry per key, so the
    // trimming below cannot drop a page that was just replaced.
    document_order.removeAll(key);
    document_order.append(key);
    while (document_order.size() > MAX_KEPT_DOCUMENT_PAGES)
        document_pages.remove(document_order.takeFirst());
    return url;
}

// The pointer leads into the map, so use it before the next put_document_page, which may replace
// or drop that entry.
const QByteArray* DataSchemeHandler::document_page(const QString& url_path) const {
    const auto it = document_pages.constFind(url_path);
    return it == document_pages.cend() ? nullptr : &it.value();
}

QUrl DataSchemeHandler::url_for(const QString& rel) const {
    if (rel.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(rel))
        return {};
    // Cleaning first reveals where the path ends up: "a/../b.png" becomes "b.png" and passes,
    // while "a/../../b.png" becomes "../b.png" and is refused.
    const QString clean = QDir::cleanPath(rel);
    if (clean == QLatin1String("..") || clean.startsWith(QLatin1String("../")))
        return {};
    QUrl url;
    url.setScheme(QString::fromLatin1(DATA_SCHEME));
    url.setPath(QLatin1Char('/') + (clean == QLatin1String(".") ? QString() : clean));
    return url;
}

QString DataSchemeHandler::resolve(const QString& url_path) const {
    if (root.isEmpty())
        return {};
    QString rel = url_path;
    // Leading slashes must go, because absoluteFilePath returns an absolute argument unchanged and
    // would ignore the root.
    while (rel.startsWith(QLatin1Char('/')))
        rel.remove(0, 1);
    if (rel.isEmpty() || rel.contains(QLatin1Char('\\')) || rel.contains(QChar(0)))
        return {};
    const QString candidate = QDir(root).absoluteFilePath(rel);
    // Canonical form follows symlinks, so a link inside the folder cannot lead out of it.
    const QString canonical = QFileInfo(candidate).canonicalFilePath();
    // The added slash keeps siblings out: with root /data, /database/x does not match. An empty
    // canonical path means that the file is missing.
    if (canonical.isEmpty() || !canonical.startsWith(root + QLatin1Char('/')))
        return {};
    if (!QFileInfo(canonical).isFile())
        return {};
    return canonical;
}

void DataSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestMethod() != QByteArrayLiteral("GET")) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString path = job->requestUrl().path();
    const QString name = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    // The buffer holds its own reference to the bytes, so dropping the page from its map does not
    // disturb a reply under way. The job is its parent and deletes it.
    const auto reply_page = [job](const QByteArray* page) {
        if (!page) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* buffer = new QBuffer(job);
        buffer->setData(*page);
        buffer->open(QIODevice::ReadOnly);
        job->reply(QByteArrayLiteral("text/html;charset=utf-8"), buffer);
    };
    // This prefix is reserved: a file in the data folder whose name starts with it cannot be
    // reached by a request.
    if (name.startsWith(PAGE_PREFIX)) {
        const auto it = pages.constFind(name);
        reply_page(it == pages.cend() ? nullptr : &it.value());
        return;
    }
    // Never falls through to the data folder: a document's address is not a file there.
    const QString decoded = job->requestUrl().path(QUrl::FullyDecoded);
    if (decoded.startsWith(DOCUMENT_PREFIX)) {
        reply_page(document_page(decoded));
        return;
    }
    const QString file_path = resolve(path);
    if (file_path.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* file = new QFile(file_path, job);
    if (!file->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    static const QMimeDatabase mime_db;
    // The type comes from the file name alone, without reading the content.
    const QByteArray mime = mime_db.mimeTypeForFile(file_path, QMimeDatabase::MatchExtension).name().toUtf8();
    job->reply(mime, file);
}

} // namespace quenor
