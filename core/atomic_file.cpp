#include "core/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/console.h"
#include "core/times.h"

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

std::string move_aside_unreadable(const std::string& path) {
    const QString base = QString::fromStdString(path) + QStringLiteral(".unreadable-") +
                         QString::fromStdString(times::local_second_stamp(times::now()));
    // QFile::rename refuses an existing target, so a file set aside earlier is never replaced.
    for (int n = 1; n < 1000; ++n) {
        const QString target = n == 1 ? base : base + QLatin1Char('-') + QString::number(n);
        if (QFileInfo::exists(target))
            continue;
        QFile file(QString::fromStdString(path));
        if (file.rename(target))
            return target.toStdString();
        if (!QFileInfo::exists(target))
            throw std::runtime_error("cannot move " + path + " aside: " + file.errorString().toStdString());
    }
    throw std::runtime_error("cannot move " + path + " aside: too many files set aside already");
}

void set_aside_unreadable(const std::string& path) {
    try {
        console("[Files] Unreadable file kept as: ", move_aside_unreadable(path));
    } catch (const std::exception& e) {
        console("[Files] ", e.what());
    }
}

void make_private_folder(const std::string& folder) {
    const QString path = QString::fromStdString(folder);
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw std::runtime_error("cannot create folder " + folder);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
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
