// Build-time helper: writes the application icon at the icon theme's sizes, as
//   <out>/<N>x<N>/apps/<name>.png
// for every size N given, from an icon file holding one or more images (.ico, .png). Each size is
// made from the smallest image at least that large (the largest when none is), scaled smoothly.
//   quenor_icon_sizes <source> <out> <name> <size>...
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <vector>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: quenor_icon_sizes <source> <out> <name> <size>...\n");
        return 2;
    }
    QImageReader reader(args[1]);
    std::vector<QImage> images;
    do {
        QImage image = reader.read();
        if (!image.isNull())
            images.push_back(image.convertToFormat(QImage::Format_ARGB32));
    } while (reader.jumpToNextImage());
    if (images.empty()) {
        std::fprintf(stderr, "quenor_icon_sizes: cannot read %s: %s\n", qPrintable(args[1]),
                     qPrintable(reader.errorString()));
        return 1;
    }
    for (qsizetype i = 4; i < args.size(); ++i) {
        bool ok = false;
        const int size = args[i].toInt(&ok);
        if (!ok || size <= 0 || size > 1024) {
            std::fprintf(stderr, "quenor_icon_sizes: bad size %s\n", qPrintable(args[i]));
            return 2;
        }
        const QImage* best = nullptr;
        for (const QImage& image : images) {
            const int side = qMax(image.width(), image.height());
            const int best_side = best ? qMax(best->width(), best->height()) : 0;
            const bool fits = side >= size;
            const bool best_fits = best && best_side >= size;
            if (!best || (fits && (!best_fits || side < best_side)) ||
                (!fits && !best_fits && side > best_side))
                best = &image;
        }
        const QImage scaled = best->scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QImage square(size, size, QImage::Format_ARGB32);
        square.fill(Qt::transparent);
        for (int y = 0; y < scaled.height(); ++y)
            for (int x = 0; x < scaled.width(); ++x)
                square.setPixel(x + (size - scaled.width()) / 2, y + (size - scaled.height()) / 2,
                                scaled.pixel(x, y));
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(args[2]).arg(size);
        const QString file = dir + QLatin1Char('/') + args[3] + QStringLiteral(".png");
        if (!QDir().mkpath(dir) || !square.save(file, "PNG")) {
            std::fprintf(stderr, "quenor_icon_sizes: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
