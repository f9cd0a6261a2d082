// Writing one router tile's PNG, which was most of a job's CPU time: the sheet writer's encoder
// (libdeflate, libpng's row filters) on the card as drawn, against Qt's PNG writer on the same
// card in the format the router used to draw it, alternating, in one run. The whole tile (drawing
// and writing) is timed too, to show what is left.
#include "server/analysis.h"
#include "server/tile_renderer.h"
#include "tiles/compose.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 7;
constexpr int TILES_PER_ROUND = 60;

std::string qt_png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string text =
        "The launch window is narrow, and every figure was checked twice before the crew agreed. "
        "A wonderful result! But we must utilize it carefully, because the margin is thin.";
    const quenor::server::Assessment assessment = quenor::server::assess(text);
    const QImage tile = quenor::server::draw_tile(text, assessment);
    const QImage before = tile.convertToFormat(QImage::Format_ARGB32);
    if (before.convertToFormat(QImage::Format_RGBA8888) != tile) {
        std::fprintf(stderr, "the two sides would not write the same pixels\n");
        return 1;
    }

    std::vector<double> ours, qt, whole;
    std::size_t our_bytes = 0, qt_bytes = 0;
    const auto per_tile = [](Clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / TILES_PER_ROUND;
    };
    for (int r = 0; r < ROUNDS; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < TILES_PER_ROUND; ++i)
            our_bytes = quenor::tiles::encode_png(tile).size();
        ours.push_back(per_tile(t0));
        t0 = Clock::now();
        for (int i = 0; i < TILES_PER_ROUND; ++i)
            qt_bytes = qt_png(before).size();
        qt.push_back(per_tile(t0));
        t0 = Clock::now();
        for (int i = 0; i < TILES_PER_ROUND; ++i)
            quenor::server::render_tile_png(text, assessment);
        whole.push_back(per_tile(t0));
    }
    const double a = median(ours), b = median(qt);
    std::printf(
        "tile %dx%d PNG: ours %.2f ms (%zu bytes), Qt's writer %.2f ms (%zu bytes) -> %.2f of Qt's time\n",
        tile.width(), tile.height(), a, our_bytes, b, qt_bytes, a / b);
    std::printf("whole tile (draw + PNG): %.2f ms, of which PNG %.0f %%\n", median(whole),
                100.0 * a / median(whole));
    return 0;
}
