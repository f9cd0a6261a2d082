// Feeds arbitrary bytes through the container reader by way of a file, as the application reads them.
#include "core/json_forms.h"
#include "tiles/qnr_container.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_qnr_" + std::to_string(getpid()) + ".qnr";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string& path = scratch_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        const quenor::tiles::QnrTile tile = quenor::tiles::read_qnr_file(path);
        // A tile that reads back must never be longer than the file that held it.
        if (tile.image.empty() || tile.image.size() + 12 > size)
            std::abort();
        // What the history page and qnr inspect do next with the metadata.
        const quenor::Json copy = tile.metadata;
        quenor::json::indented(copy);
        quenor::json::compact_ascii(copy);
    } catch (const std::exception&) {
    }
    return 0;
}
