// Runs a fuzz target's entry point without libFuzzer: over the files and folders named on the
// command line (the committed seeds, a grown corpus, a crash file), then over hostile inputs of
// realistic size made here: megabytes of nesting, long strings, random bytes, and each of them
// inside a tile container. The test suite runs this as its short fuzz run; the long runs use
// libFuzzer (see README.md). A fault aborts the process, which fails the test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size);

namespace {

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const unsigned char*>(input.data()), input.size());
}

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
    return repeat(open, depth) + "1" + repeat(close, depth);
}

std::vector<std::string> hostile_json() {
    std::mt19937 random(20261215);
    std::string noise(3u << 20, '\0');
    for (char& c : noise)
        c = static_cast<char>(random() & 0xFF);
    std::string brackets(2u << 20, '\0');
    for (char& c : brackets)
        c = "[]{}\":,1"[random() % 8];
    return {
        std::string(4u << 20, '['),
        nested(200000, "[", "]"),
        nested(150000, "{\"a\":", "}"),
        nested(512, "[", "]"),
        nested(513, "[", "]"),
        "{\"k\":" + nested(100000, "[", "]") + ",\"password\":\"x\"}",
        "[\"" + repeat("\\u00e9\\ud83d\\ude00\\\"", 200000) + "\"]",
        "[" + repeat("NaN,Infinity,-Infinity,1e308,", 100000) + "0]",
        "{" + repeat("\"k\":1,", 300000) + "\"k\":2}",
        noise,
        brackets,
    };
}

std::string be32(std::size_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// The same text as a container's metadata, followed by a tiny image.
std::string in_container(const std::string& meta) {
    const std::string image("\x89PNG\r\n\x1a\n", 8);
    return std::string("QNR\x01", 4) + be32(meta.size()) + meta + be32(image.size()) + image;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            run(std::string(std::istreambuf_iterator<char>(in), {}));
            ++inputs;
        }
    }
    for (const std::string& text : hostile_json()) {
        run(text);
        run(in_container(text));
        inputs += 2;
    }
    std::printf("%zu inputs, 0 crashes\n", inputs);
    return 0;
}
