#include "results/results_store.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "core/times.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenor::results {
namespace {

// simdjson::SIMDJSON_PADDING, without its header here.
constexpr std::size_t simdjson_padding = 64;

// Builds the document like nlohmann's DOM parser, except that large objects find repeated
// keys through a hash index: the ordered map's own lookup is a linear scan, which makes a
// store of many thousand records quadratic to load. A repeated key keeps its first place and
// takes the last value, as the plain parser does.
class StoreSax {
  public:
    explicit StoreSax(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        Frame& frame = frames_.back();
        auto& members = frame.value->get_ref<Json::object_t&>();
        if (members.size() >= INDEX_FROM && frame.index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i)
                frame.index.emplace(members.begin()[i].first, i);
        }
        std::size_t slot = members.size();
        if (!frame.index.empty()) {
            auto [it, inserted] = frame.index.emplace(k, slot);
            slot = it->second;
        } else {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members.begin()[i].first == k) {
                    slot = i;
                    break;
                }
            }
        }
        if (slot == members.size())
            members.Json::object_t::Container::emplace_back(std::move(k), Json());
        frame.pending = slot;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }
    const std::string& error() const { return error_; }

  private:
    static constexpr std::size_t INDEX_FROM = 32;
    struct Frame {
        Json* value;
        std::size_t pending = 0;
        std::unordered_map<std::string, std::size_t> index;
    };

    Json* place(Json&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.value->is_array()) {
            frame.value->get_ref<Json::array_t&>().push_back(std::move(v));
            return &frame.value->get_ref<Json::array_t&>().back();
        }
        Json& slot = frame.value->get_ref<Json::object_t&>().begin()[frame.pending].second;
        slot = std::move(v);
        return &slot;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& v) {
        frames_.push_back(Frame{place(std::move(v)), 0, {}});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> frames_;
    std::string error_;
};

// The whole file, with spare capacity for simdjson's padding.
std::string read_padded(int fd, const std::string& path, std::size_t size) {
    std::string text;
    text.reserve(size + simdjson_padding);
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

Json parse_store_text(const std::string& text) {
    json::check_nesting(text);
    Json root;
    StoreSax sax(root);
    if (Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true))
        return root;
    // Non-finite numbers (NaN, Infinity) are not JSON proper; the general reader accepts them.
    return json::parse(text);
}

} // namespace

namespace {
template <class Taken> std::string free_key(const Taken& taken) {
    auto t = times::now();
    std::string key = times::timestamp_key(t);
    while (taken(key)) {
        t += std::chrono::microseconds(1);
        key = times::timestamp_key(t);
    }
    return key;
}
} // namespace

std::string unique_ts_key(const ResultsStore& store) {
    return free_key([&](const std::string& key) { return store.contains(key); });
}

Json normalise_store(Json loaded) {
    Json store = Json::object();
    if (!loaded.is_object())
        return store;
    for (auto& [key, record] : loaded.get_ref<Json::object_t&>()) {
        if (!record.is_object())
            continue;
        auto selections = record.find("selections");
        Json normalised = Json::object();
        normalised["selections"] =
            selections != record.end() && selections->is_array() ? std::move(*selections) : Json::array();
        // The loaded keys are already unique: append without the ordered map's linear key search,
        // which would make loading a large store quadratic.
        auto& records = store.get_ref<Json::object_t&>();
        records.Json::object_t::Container::emplace_back(key, std::move(normalised));
    }
    return store;
}

LoadOutcome load_store_file(const std::string& path) {
    LoadOutcome outcome;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return outcome;
    Json loaded = parse_store_text(read_file(path));
    if (!loaded.is_object()) {
        outcome.kind = LoadOutcome::NotObject;
        return outcome;
    }
    outcome.kind = LoadOutcome::Loaded;
    outcome.store = normalise_store(std::move(loaded));
    return outcome;
}

StoreLoad load_results_store(const std::string& path) {
    StoreLoad outcome;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return outcome;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // The file's pages are mapped from the page cache rather than copied; the bytes after its
    // end up to the page's end read as zeros, which is the parser's padding when there is room.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* mapped =
        size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
    std::string text;
    std::string_view view;
    bool padded = false;
    if (mapped != MAP_FAILED) {
        view = std::string_view(static_cast<const char*>(mapped), size);
        const std::size_t tail = size % static_cast<std::size_t>(page);
        padded = tail != 0 && static_cast<std::size_t>(page) - tail >= simdjson_padding;
    } else {
        try {
            text = read_padded(fd, path, size);
        } catch (...) {
            ::close(fd);
            throw;
        }
        view = text;
        padded = text.capacity() - text.size() >= simdjson_padding;
    }
    const bool indexed = outcome.store.index_file(view, padded, fd);
    if (mapped != MAP_FAILED) {
        if (!indexed)
            text.assign(view);
        ::munmap(mapped, size);
    }
    if (indexed) {
        outcome.kind = LoadOutcome::Loaded;
        return outcome;
    }
    ::close(fd);
    Json loaded = parse_store_text(text);
    if (!loaded.is_object()) {
        outcome.kind = LoadOutcome::NotObject;
        return outcome;
    }
    outcome.kind = LoadOutcome::Loaded;
    Json store = normalise_store(std::move(loaded));
    // Indexed in the form the next save writes; a store that form cannot hold exactly (numbers
    // that are not JSON, a text that is not a string) keeps its records as trees.
    std::string ours = json::indented(store);
    ours.reserve(ours.size() + simdjson_padding);
    if (!outcome.store.index_text(std::move(ours)))
        outcome.store = store;
    return outcome;
}

SaveOutcome save_store_file(const std::string& path, const Json& store) {
    std::error_code ec;
    if (store.empty() && !std::filesystem::exists(path, ec))
        return SaveOutcome::SkippedEmpty;
    write_file_atomic(path, json::indented(store.empty() ? Json::object() : store));
    return SaveOutcome::Written;
}

std::size_t memory_figure(const Json& store) {
    std::size_t total = 0;
    if (!store.is_object())
        return total;
    for (const auto& item : store.items())
        total += json::plain_line(item.value()).size();
    return total;
}

std::string memory_label_text(std::size_t bytes, double max_mb) {
    return "🧠 Memory: " + fixed_decimals(static_cast<double>(bytes) / BYTES_PER_MB, 2) + " MB / " +
           fixed_decimals(max_mb, 2) + " MB";
}

} // namespace quenor::results
