// What a tile costs in the store. Real tiles (drawn and written as the router writes them, with
// their metadata) are stored through the store's own call, into a fresh SQLite file and into a
// throw-away PostgreSQL database (fsync on), and, as routers before kept them, as files in a folder
// (written in place under a .part name, then renamed). Per way: tiles per second, and the bytes the
// store grew by per tile (past the first COUNTED_FROM) against the container's own size. Rounds alternate
// which way goes first.
#include "core/atomic_file.h"
#include "server/analysis.h"
#include "server/postgres_storage.h"
#include "server/sqlite_storage.h"
#include "server/tile_renderer.h"
#include "tests/support/pg_test_server.h"
#include "tiles/qnr_container.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace quenor;
using namespace quenor::server;
using namespace quenor::server::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int TILES = 600;
// Bytes are counted from this tile on, so that what an empty table or folder costs once is left out.
constexpr int COUNTED_FROM = 100;
constexpr int ROUNDS = 2;

std::string hex_name(int i, int round) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x%024x", round, i);
    return std::string(buf) + ".qnr";
}

long long sqlite_bytes(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    long long pages = 0, free_pages = 0, size = 0;
    auto one = [&](const char* sql) {
        sqlite3_stmt* q = nullptr;
        long long v = 0;
        if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
            v = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
        return v;
    };
    pages = one("PRAGMA page_count");
    free_pages = one("PRAGMA freelist_count");
    size = one("PRAGMA page_size");
    sqlite3_close(db);
    return (pages - free_pages) * size;
}

long long pg_bytes(const std::string& url) {
    return std::stoll(PgTestServer::query(
        url, "SELECT pg_total_relation_size('tiles') + pg_total_relation_size('tile_blobs')"));
}

long long folder_bytes(const fs::path& dir) {
    long long total = 0;
    for (const auto& f : fs::directory_iterator(dir))
        total += static_cast<long long>((f.file_size() + 4095) / 4096 * 4096); // blocks on disk
    return total;
}

// Stores every tile through the store's own call, one commit each; before receives the store's size
// once COUNTED_FROM tiles are in. The seconds it took.
double store_all(Storage& store, int round, const std::vector<std::string>& containers,
                 const std::function<long long()>& size, long long& before) {
    const auto t0 = Clock::now();
    for (int i = 0; i < TILES; ++i) {
        if (i == COUNTED_FROM)
            before = size();
        store.put_tile(std::string(32, 'a'), hex_name(i, round), containers[i]);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::unique_ptr<PgTestServer> pg;
    try {
        PgServerSettings settings;
        settings.durable = true;
        pg = std::make_unique<PgTestServer>(settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    // Tiles of the lengths a sentence-segmented job gives, each with its own metadata.
    std::vector<std::string> containers;
    long long container_bytes = 0; // of the tiles counted
    for (int i = 0; i < TILES; ++i) {
        std::string text = "Sentence " + std::to_string(i) + " of the benchmark, ";
        for (int k = 0; k < i % 7; ++k)
            text += "with a clause that makes it longer, ";
        text += "and an end.";
        const Assessment a = assess(text);
        const Json meta = tile_metadata(text, a, Json{{"session_id", std::string(32, 'a')}, {"index", i}});
        containers.push_back(tiles::qnr_container_bytes(render_tile_png(text, a), meta));
        if (i >= COUNTED_FROM)
            container_bytes += static_cast<long long>(containers.back().size());
    }
    const double mean_container = static_cast<double>(container_bytes) / (TILES - COUNTED_FROM);
    std::printf("%d tiles, mean container %.0f bytes\n", TILES, mean_container);

    struct Way {
        const char* name;
        std::function<void(int round, double& seconds, long long& bytes)> run;
    };
    const std::vector<Way> ways = {
        {"folder (files, as before)",
         [&](int round, double& seconds, long long& bytes) {
             QTemporaryDir dir;
             const fs::path root = dir.path().toStdString();
             const auto t0 = Clock::now();
             long long start = 0;
             for (int i = 0; i < TILES; ++i) {
                 if (i == COUNTED_FROM)
                     start = folder_bytes(root);
                 const fs::path part = root / (hex_name(i, round) + ".part");
                 write_file_atomic(part.string(), containers[i]);
                 fs::rename(part, root / hex_name(i, round));
             }
             seconds = std::chrono::duration<double>(Clock::now() - t0).count();
             bytes = folder_bytes(root) - start;
         }},
        {"SQLite file",
         [&](int round, double& seconds, long long& bytes) {
             QTemporaryDir dir;
             const std::string path = dir.filePath("router.db").toStdString();
             long long before = 0;
             {
                 SqliteStorage store(path);
                 seconds = store_all(
                     store, round, containers, [&] { return sqlite_bytes(path); }, before);
             }
             bytes = sqlite_bytes(path) - before;
         }},
        {"PostgreSQL",
         [&](int round, double& seconds, long long& bytes) {
             const std::string url = pg->create_database();
             PostgresStorage store(url, 4);
             long long before = 0;
             seconds = store_all(
                 store, round, containers, [&] { return pg_bytes(url); }, before);
             bytes = pg_bytes(url) - before;
         }},
    };
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t k = 0; k < ways.size(); ++k) {
            const Way& way = ways[(k + static_cast<std::size_t>(round)) % ways.size()];
            double seconds = 0;
            long long bytes = 0;
            way.run(round, seconds, bytes);
            std::printf("round %d  %-26s %7.0f tiles/s  %8.0f bytes per tile = container x %.4f\n", round + 1,
                        way.name, TILES / seconds, static_cast<double>(bytes) / (TILES - COUNTED_FROM),
                        static_cast<double>(bytes) / static_cast<double>(container_bytes));
            std::fflush(stdout);
        }
    }
    return 0;
}
