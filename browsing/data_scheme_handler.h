#pragma once
// The "quenor:" scheme: the application's own large pages and the data folder's files
// (tile images, joined images) for pages shown in the window's views. Reads are confined to the
// data folder; nothing outside it can be reached, whatever the path says.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace quenor {

inline constexpr const char* DATA_SCHEME = "quenor";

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
    // "quenor:/<rel>"; empty when rel is absolute or leaves the data folder.
    QUrl url_for(const QString& rel) const;
    // The file a request path maps to, or empty when it leaves the data folder or is missing.
    QString resolve(const QString& url_path) const;

    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    QString root; // canonical data folder
    QMap<QString, QByteArray> pages;
    quint64 next_page = 0;
};

} // namespace quenor
