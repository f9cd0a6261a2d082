// Joining 100 tile containers of 512x512 pixels into one contact sheet, phase by phase
// (decode, paste, encode), next to Pillow doing the same stack in the same run on the same files.
#include "core/atomic_file.h"
#include "core/json_forms.h"
#include "tiles/compose.h"
#include "tiles/png_decode.h"
#include "tiles/qnr_container.h"

#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace quenor::tiles;

namespace {

// Builds 100 synthetic tiles as container files, then times joining them in three phases: parallel
// read and decode, layout and paste, and PNG encoding. The Python peer is started afterwards with
// the same paths and round count, and its JSON answer supplies the times for the second table row.
// The phases feed one another within a round, so decoded images give the sizes, sizes give the
// places, and the pasted sheet is what gets encoded. Missing or malformed peer output ends the
// program with status 1.
constexpr int TILES = 100;
constexpr int SIDE = 512;
constexpr int ROUNDS = 5;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value so that sorting leaves the caller's round order alone. Five rounds
// give index 2; an empty vector is not allowed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Text-like tiles: white ground, dark strokes and some colour, so PNG compression has real work.
QImage make_tile(std::mt19937& rng) {
    QImage img(SIDE, SIDE, QImage::Format_RGB888);
    img.fill(Qt::white);
    std::uniform_int_distribution<int> byte(0, 255), coin(0, 9);
    for (int y = 0; y < SIDE; ++y) {
        uchar* row = img.scanLine(y);
        // Bands of 12 rows alternate: rows 0 to 11 carry strokes, 12 to 23 do not, and so on.
        const bool text_line = (y / 12) % 2 == 0;
        for (int x = 0; x < SIDE; ++x) {
            // coin is 0 to 9, so about three pixels in ten become strokes. Dividing the byte by 4
            // keeps them dark, at most 63, and equal channels keep them grey.
            if (text_line && coin(rng) < 3) {
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<uchar>(byte(rng) / 4);
            } else if (x < 64) {
                // Both gradients stay within a byte: y / 2 reaches 255 at row 511, and x * 4
                // reaches 252 at column 63.
                row[3 * x] = static_cast<uchar>(y / 2);
                row[3 * x + 1] = static_cast<uchar>(x * 4);
                row[3 * x + 2] = 180;
            }
        }
    }
    return img;
}

std::vector<double> json_list(const quenor::Json& j, const char* key) {
    return j.at(key).get<std::vector<double>>();
}

} // namespace

int main() {
    QTemporaryDir dir;
    std::mt19937 rng(7);
    std::vector<std::string> paths;
    for (int i = 0; i < TILES; ++i) {
        const std::string path = dir.path().toStdString() + "/qnr_tiles/t" + std::to_string(i) + ".qnr";
        _write_qnr_container(path, encode_png(make_tile(rng)), quenor::Json{{"i", i}});
        paths.push_back(path);
    }

    std::vector<double> decode_ms, paste_ms, encode_ms;
    std::size_t png_bytes = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        auto t = Clock::now();
        // As the Join button does: read and decode on every core, collect in order.
        std::vector<QImage> images(paths.size());
        // The vector has its full size before the workers start, so each one writes only its own
        // slot. Nothing reallocates, no lock is needed, and tile order is kept whichever worker
        // finishes first.
        for_each_tile_parallel(paths.size(), [&](std::size_t i) {
            images[i] = to_rgb(decode_image(read_qnr_file(paths[i]).image));
        });
        std::vector<QSize> sizes;
        for (const QImage& image : images) {
            sizes.push_back(image.size());
        }
        // Read, decode, RGB conversion and collecting the sizes all fall into this figure.
        decode_ms.push_back(ms_since(t));
        t = Clock::now();
        QSize canvas;
        const auto places = vertical_layout(sizes, JOIN_GUTTER, true, &canvas);
        const QImage sheet = stack_images(images, places, canvas, QImage::Format_RGB888, {255, 255, 255});
        paste_ms.push_back(ms_since(t));
        t = Clock::now();
        png_bytes = encode_png(sheet).size();
        encode_ms.push_back(ms_since(t));
    }

    // PYTHON_PEER_SCRIPT must be a string literal macro, since it is joined to its neighbours at
    // compile time. The quotes keep paths with spaces whole in the shell.
    std::string cmd = "/usr/bin/python3 '" PYTHON_PEER_SCRIPT "' " + std::to_string(ROUNDS);
    for (const std::string& p : paths) {
        cmd += " '" + p + "'";
    }
    std::string output;
    // The pipe carries only the peer's standard output. If it cannot be opened, output stays empty
    // and the parse below throws.
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, pipe)) {
            output += buf;
        }
        pclose(pipe);
    }

    std::printf("join of %d tiles %dx%d (sheet %dx%d), median of %d rounds, ms\n", TILES, SIDE, SIDE, SIDE,
                TILES * SIDE + JOIN_GUTTER * (TILES - 1), ROUNDS);
    std::printf("%-8s %10s %10s %10s %10s %12s\n", "", "decode", "paste", "encode", "total", "png bytes");
    // A sum of three medians, which may come from different rounds; the peer's total is formed the
    // same way, so the two compare.
    const double ours = median(decode_ms) + median(paste_ms) + median(encode_ms);
    std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %12zu\n", "quenor", median(decode_ms), median(paste_ms),
                median(encode_ms), ours, png_bytes);
    try {
        const quenor::Json peer = quenor::json::parse(output);
        const double d = median(json_list(peer, "decode")), p = median(json_list(peer, "paste")),
                     e = median(json_list(peer, "encode"));
        std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %12zu\n", "pillow", d, p, e, d + p + e,
                    peer.at("bytes").get<std::size_t>());
        // Below 1 means less time than the peer: 300 ms against 600 ms prints 0.50 and meets the
        // aim. The aim is only printed and does not change the exit status.
        std::printf("quenor / pillow total: %.2f (aim: <= 0.60)\n", ours / (d + p + e));
    } catch (const std::exception& ex) {
        std::printf("pillow peer did not run: %s\n", ex.what());
        return 1;
    }
    return 0;
}
