#include "core/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace quenor {

void write_file_atomic(const std::string& path, std::string_view data) {
    const QString qpath = QString::fromStdString(path);
    const QString folder = QFileInfo(qpath).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create folder " + folder.toStdString());

    QSaveFile file(qpath);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot open " + path + " for writing: " + file.errorString().toStdString());
    const auto size = static_cast<qint64>(data.size());
    if (file.write(data.data(), size) != size) {
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("cannot write " + path + ": " + reason);
    }
    if (!file.commit())
        throw std::runtime_error("cannot replace " + path + ": " + file.errorString().toStdString());
}

std::string read_file(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path + ": " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("cannot read " + path + ": " + file.errorString().toStdString());
    return bytes.toStdString();
}

} // namespace quenor
