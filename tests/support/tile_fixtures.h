/*
 * Builds single-colour images in memory, encodes them with Qt's image writers and puts the bytes
 * on disk, either as they are or wrapped in a tile container. DataDir joins these steps: its
 * writers encode an image, store it under root() and hand back the relative reference they were
 * given, so a call can stand where a test needs that reference. The folder is removed with the
 * DataDir object, which must therefore outlive whatever reads from it.
 */
#pragma once
// Small images and containers made on the spot, and a data folder per test.
#include "core/json_forms.h"
#include "tiles/qnr_container.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>

namespace fixtures {

inline QImage solid(int w, int h, QColor colour, QImage::Format format = QImage::Format_RGB888) {
    QImage img(w, h, format);
    img.fill(colour);
    return img;
}

inline std::string encode(const QImage& img, const char* format) {
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, format);
    // Qt's WebP writer loses detail at its default quality, which would shift the pixel values a
    // test compares.
    if (std::string(format) == "webp") {
        writer.setQuality(100);
    }
    if (!writer.write(img)) {
        throw std::runtime_error("fixture encode failed: " + writer.errorString().toStdString());
    }
    return out.toStdString();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the bytes can be read back once
    // the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A data folder with helpers for references relative to it.
struct DataDir {
    QTemporaryDir tmp;
    std::string root() const { return tmp.path().toStdString() + "/data"; }
    std::filesystem::path at(const std::string& rel) const { return std::filesystem::path(root()) / rel; }
    DataDir() { std::filesystem::create_directories(root()); }

    std::string png(const std::string& rel, const QImage& img) {
        write_bytes(at(rel), encode(img, "png"));
        return rel;
    }
    std::string container(const std::string& rel, const QImage& img,
                          const quenor::Json& meta = quenor::Json::object(), const char* format = "png") {
        quenor::tiles::_write_qnr_container(at(rel).string(), encode(img, format), meta);
        return rel;
    }
};

} // namespace fixtures
