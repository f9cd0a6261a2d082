#pragma once
// The results store: a map from timestamp key to result record ({"selections": [...]}) and its
// file processed_results.json. No widgets.
//
// The results store held as an index over its file: per record its key, where its bytes are in
// the file, its memory figure and the (index, text) of its entries, and a parsed tree only for
// the records that are used or changed. A store of tens of thousands of samples is indexed in
// one pass, lists its history without a tree, and saves by copying the records it did not touch.
//
// Records keep their order (insertion order, as the file has them). Not thread-safe: one thread
// owns a store at a time (a loader thread hands it over by moving it).
#include "core/json_forms.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenor {

class ResultsStore {
  public:
    ResultsStore();
    ~ResultsStore();
    ResultsStore(ResultsStore&&) noexcept;
    ResultsStore& operator=(ResultsStore&&) noexcept;
    ResultsStore(const ResultsStore&) = delete;
    ResultsStore& operator=(const ResultsStore&) = delete;

    // Records taken as they are (a non-object takes nothing); every one counts as changed.
    explicit ResultsStore(const Json& records);
    ResultsStore& operator=(const Json& records);

    // Indexes text when it is byte for byte what indented() writes for the records it holds
    // (every file this application saved is); false, leaving the store as it was, otherwise.
    // padded: the 64 bytes after the text (simdjson::SIMDJSON_PADDING) may be read, else the
    // text is copied once. index_file: text is the content of the open file fd, which the store
    // then keeps and closes; unchanged records are read again from it. index_text: the store
    // keeps the text itself.
    bool index_file(std::string_view text, bool padded, int fd);
    bool index_text(std::string text);
    // Whether unchanged records are read from a file (the store was indexed from it or saved).
    bool reads_file() const;

    // While the store is still being read elsewhere: the first use of any member below (and
    // assigning records) first calls settle, which replaces this store with the one read, waiting
    // for it when it is not ready. So no caller ever sees a store that is only partly read.
    void defer(std::function<void()> settle) { settle_ = std::move(settle); }
    bool pending() const { return static_cast<bool>(settle_); }

    std::size_t size() const {
        settle();
        return records_.size();
    }
    bool empty() const {
        settle();
        return records_.empty();
    }
    bool contains(const std::string& key) const {
        settle();
        return slots_.count(key) != 0;
    }
    // The keys in store order.
    std::vector<std::string> keys() const;
    // The key at position in store order (position < size()), without copying the keys.
    const std::string& key_at(std::size_t position) const {
        settle();
        return records_[position].key;
    }
    // The greatest key ("" when empty).
    std::string latest_key() const;

    // The record under key, parsed on first use; nullptr when there is none. The pointer stays
    // valid until that record is erased or the store is replaced.
    const Json* find(const std::string& key) const;
    // The record under key for changing it (a null record is added when there is none). The
    // record is written afresh at the next save; change it through this reference only until then.
    Json& operator[](const std::string& key);
    bool erase(const std::string& key);
    // The key's place in store order; npos when there is none.
    std::size_t position(const std::string& key) const;
    // Adds record under key at place position in store order (at the end when past it), as
    // erase(key) took it out: saved, the file reads as it did before the erase. False, and
    // nothing changed, when the key is there already.
    bool insert(std::size_t position, const std::string& key, Json record);
    // insert, keeping the record's text instead of its tree: in a scratch file until the next
    // save, and then in the store's file like every record read from it. Many records arriving at
    // once (a history from another machine) then cost the store their index, not their trees.
    bool insert_unparsed(std::size_t position, const std::string& key, const Json& record);

    // Every record as one tree, in store order (for tests and exports of the whole store).
    Json to_json() const;
    friend bool operator==(const ResultsStore& store, const Json& tree) { return store.to_json() == tree; }
    friend bool operator==(const Json& tree, const ResultsStore& store) { return store.to_json() == tree; }

    // One entry of a record, as the history lists it; text follows tiles::text_member ("" for a
    // missing or null "text", the string itself, else the value's JSON text).
    // entry: the entry itself when its record is parsed (then text is not filled in).
    struct Sample {
        const std::string* key = nullptr;
        int index = 0;
        const Json* entry = nullptr;
        bool is_object = false;
        bool text_is_string = false;
        std::string text;
    };
    // The entries of every record whose "selections" is a list, keys in ascending text order,
    // entries in list order, without parsing any record that has not been parsed already.
    std::vector<Sample> samples() const;

    // Sum of the plain one-line JSON sizes of all records (quenor::results::memory_figure's measure).
    std::size_t memory_figure() const;

    // The file text save_store_file writes for the same records: indent 2, non-ASCII raw.
    std::string indented() const;
    enum class Saved { Written, SkippedEmpty };
    // Writes the store atomically; an empty store only over an existing file (it then holds
    // deleted records). Unchanged records are copied from the file they were read from. Throws
    // std::runtime_error on failure; the old file then stays whole and the store unchanged.
    Saved save(const std::string& path);

  private:
    struct Source;
    struct Spool;
    struct Record {
        std::string key;
        std::uint64_t begin = 0, end = 0; // the record's bytes in source_ (end 0: none)
        std::uint64_t figure = 0;         // plain size, when not changed
        std::uint32_t first_sample = 0, sample_count = 0;
        bool listed = false; // its "selections" is a list (the history lists its entries)
        bool changed = false;
        bool spooled = false; // its bytes are in spool_, not in source_
        mutable std::unique_ptr<Json> parsed;
    };
    struct SampleInfo {
        std::uint64_t text_begin = 0;
        std::uint32_t text_size = 0;
        std::int32_t index = 0;
        bool is_object = false;
        bool text_is_string = false;
    };

    static bool index_exact(std::string_view text, bool padded, ResultsStore& into);
    void append(std::string key, std::unique_ptr<Json> record);
    // Puts r at slot in store order.
    void place(std::size_t position, Record r);
    const Json& parsed(const Record& r) const;
    std::uint64_t file_size() const;
    // The file text as pieces: runs of unchanged records as ranges of source_, the rest in own.
    struct Layout {
        struct Piece {
            enum From { Own, Source, Spool } from;
            std::uint64_t offset, length;
        };
        std::string own;
        std::vector<Piece> pieces;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans; // each record's [begin, end)
        std::uint64_t size = 0;
    };
    Layout layout() const;
    // The file text; spans gets each record's [begin, end) in it.
    std::string write_text(std::vector<std::pair<std::uint64_t, std::uint64_t>>* spans) const;

    void settle() const {
        if (settle_) {
            const std::function<void()> run = std::move(settle_);
            settle_ = nullptr;
            run();
        }
    }

    mutable std::function<void()> settle_;
    std::vector<Record> records_;
    std::unordered_map<std::string, std::size_t> slots_;
    std::vector<SampleInfo> samples_;
    std::string texts_; // decoded entry texts of the indexed records, end to end
    std::shared_ptr<Source> source_;
    std::shared_ptr<Spool> spool_; // records inserted unparsed since the last save

    friend class StoreIndexer;
};

} // namespace quenor

namespace quenor::results {

inline constexpr const char* RESULTS_FILE_NAME = "processed_results.json";
inline constexpr const char* TILE_FOLDER = "qnr_tiles";
inline constexpr double MAX_RESULT_MEMORY_MB = 50.0;
inline constexpr double BYTES_PER_MB = 1048576.0;

// The timestamp key of now ("2026-03-14 19:15:02.123456", UTC+10:00); when the store already
// holds that key (two results within one microsecond), the next free microsecond is taken so
// that a new record never replaces an older one.
std::string unique_ts_key(const ResultsStore& store);

// Keeps the object-valued records, each reduced to its "selections" list (an empty list when
// that is missing or not a list); other keys and non-object records are dropped.
Json normalise_store(Json loaded);

struct LoadOutcome {
    enum Kind { Missing, NotObject, Loaded } kind = Missing;
    Json store = Json::object();
};
// Reads and normalises the store file. Throws on an unreadable file or invalid JSON.
LoadOutcome load_store_file(const std::string& path);

// load_store_file into the indexed store: the same outcomes, records and errors. A file in our
// own form (every file the application wrote) is indexed in one pass without building a tree;
// any other file is read the long way and indexed in our form.
struct StoreLoad {
    LoadOutcome::Kind kind = LoadOutcome::Missing;
    ResultsStore store;
};
StoreLoad load_results_store(const std::string& path);

enum class SaveOutcome { Written, SkippedEmpty };
// Writes the whole store atomically (temporary file and rename), indent 2, non-ASCII raw.
// An empty store is written only when a file is already there: then it holds deleted records
// that must not come back at the next start. Throws on failure; the old file then stays whole.
SaveOutcome save_store_file(const std::string& path, const Json& store);

// Sum of the plain one-line JSON sizes of all records, in UTF-8 bytes; keys are not counted.
std::size_t memory_figure(const Json& store);
// "🧠 Memory: 1.00 MB / 50.00 MB"
std::string memory_label_text(std::size_t bytes, double max_mb = MAX_RESULT_MEMORY_MB);

} // namespace quenor::results
