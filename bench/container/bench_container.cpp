// Writing and reading back a 50 MB tile against a plain file-to-file copy of the same bytes,
// both in one temporary folder so that they share the disk and the page cache.
#include "tiles/qnr_container.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times six ways of moving the same 50 MiB of bytes: container write plus read, each half alone, a
// container built from a file, a kernel copy and a buffered copy. main() fills a random image,
// saves it as the copy source, then runs the six closures in turn, each adding its milliseconds to
// its own Timing. Speeds are compared by best time, and the exit status depends on the bytes read
// back, not on the aim.
constexpr std::size_t IMAGE_BYTES = 50u * 1024 * 1024;
constexpr std::size_t COPY_BUFFER = 1u << 20;
constexpr int ROUNDS = 9;
constexpr double AIM = 0.9;

struct Timing {
    std::vector<double> ms;
    // Needs at least one recorded time, because min_element on an empty vector gives end(), which
    // must not be dereferenced.
    double best() const { return *std::min_element(ms.begin(), ms.end()); }
    double median() const {
        // Sorts a copy so that ms keeps the order of the rounds. With nine times the middle one is
        // index 4.
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

void time_once(Timing& timing, const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    timing.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// What a program without a kernel copy call does: read and write through a user-space buffer.
void buffered_copy(const fs::path& from, const fs::path& to) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    std::vector<char> buf(COPY_BUFFER);
    std::size_t n;
    // fread returns the count it really got, so the last, shorter chunk is written at its true
    // length and a count of 0 ends the loop.
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
        std::fwrite(buf.data(), 1, n, out);
    std::fclose(in);
    std::fclose(out);
}

} // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("quenor_bench_container_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    std::string image(IMAGE_BYTES, '\0');
    std::mt19937_64 rng(42);
    // Random words leave nothing to compress, and the fixed seed gives the same image on each run.
    // The size is a multiple of 8, so the loop fills it to the last byte.
    for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
        const auto v = rng();
        std::memcpy(&image[i], &v, 8);
    }
    const quenor::Json meta = {{"qnr_version", "1.2"}, {"text", "benchmark tile"}};

    const fs::path source = dir / "source.png", copy = dir / "copy.png", box = dir / "tile.qnr";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before any closure reads it.
    std::ofstream(source, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));

    // Adding up the sizes read back uses each read's result, and a total of 0 at the end makes the
    // program fail.
    std::size_t checksum = 0;
    const auto container = [&] {
        quenor::tiles::_write_qnr_container(box.string(), image, meta);
        checksum += quenor::tiles::read_qnr_file(box.string()).image.size();
    };
    const auto write_only = [&] { quenor::tiles::_write_qnr_container(box.string(), image, meta); };
    // Where the image already sits in a file (the chain export, `qnr pack`), the kernel copies it.
    const auto from_file = [&] {
        quenor::tiles::_write_qnr_container_from_file(box.string(), source.string(), meta);
        checksum += quenor::tiles::read_qnr_file(box.string()).image.size();
    };
    const auto read_only = [&] { checksum += quenor::tiles::read_qnr_file(box.string()).image.size(); };
    const auto kernel_copy = [&] { fs::copy_file(source, copy, fs::copy_options::overwrite_existing); };
    const auto user_copy = [&] { buffered_copy(source, copy); };

    // Rounds alternate so that a busy machine slows all three alike; the first round only warms up.
    Timing t_container, t_kernel, t_user, t_write, t_read, t_from_file;
    // Counts from 0 to ROUNDS inclusive, so ten passes run and nine are kept. Within a pass the
    // order matters: read_only needs the tile.qnr that the earlier closures wrote.
    for (int round = 0; round <= ROUNDS; ++round) {
        Timing warm;
        time_once(round ? t_container : warm, container);
        time_once(round ? t_kernel : warm, kernel_copy);
        time_once(round ? t_user : warm, user_copy);
        time_once(round ? t_write : warm, write_only);
        time_once(round ? t_read : warm, read_only);
        time_once(round ? t_from_file : warm, from_file);
    }
    fs::remove_all(dir);

    const auto line = [](const char* what, const Timing& t) {
        std::printf("%-44s best %7.1f ms, median %7.1f ms (%d rounds)\n", what, t.best(), t.median(), ROUNDS);
    };
    line("container write+read of 50 MB:", t_container);
    line("  of which the write:", t_write);
    line("  of which the read (into fresh memory):", t_read);
    line("container write from the file + read:", t_from_file);
    line("file copy, std::filesystem::copy_file:", t_kernel);
    line("file copy, read/write with a 1 MiB buffer:", t_user);
    // Time of the copy over time of the container gives relative speed: 40 ms against 50 ms is
    // 0.80, below the aim of 0.9. Reaching the aim against either copy is enough for OK.
    const double vs_kernel = t_kernel.best() / t_container.best();
    const double vs_user = t_user.best() / t_container.best();
    std::printf("container speed / copy_file speed = %.2f; / buffered copy speed = %.2f (aim >= %.1f) %s\n",
                vs_kernel, vs_user, AIM, std::max(vs_kernel, vs_user) >= AIM ? "OK" : "BELOW AIM");
    std::printf("container from the image's file: speed / copy_file speed = %.2f\n",
                t_kernel.best() / t_from_file.best());
    return checksum == 0 ? 1 : 0;
}
