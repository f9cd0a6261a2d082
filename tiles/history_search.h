#pragma once
// History search: every listed sample's text, address, date (its timestamp key) and the tag
// names of its metadata, folded once (case and accents dropped) so that a keystroke only scans
// prepared bytes. Plain C++ with Qt Core for the Unicode tables; no widgets.
//
// Samples get ids as they are added; the window keeps the id on the list item, so the index does
// not care where rows move or which rows are removed. Not thread-safe: the GUI thread owns it.
#include "core/json_forms.h"
#include "results/results_store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenor::tiles {

// Lower case by Unicode case folding, accents dropped (canonical decomposition without its
// combining marks): "Café ÉTÉ" -> "cafe ete". ASCII takes a fast path.
std::string fold_for_search(std::string_view utf8);

// The tag names a sample's metadata carries: strings under "tags" and "symbolic_tags" (or the
// "name" of objects there) and the "state" of each "dominant_states" element, at any depth up
// to a small limit.
std::vector<std::string> metadata_tags(const Json& metadata);

// The fields of one sample that the search reads besides its text.
struct SampleFields {
    std::string url;
    std::vector<std::string> tags;
};
SampleFields sample_fields(const Json& entry);

// url and tags of every entry of every record in a store file in our layout, by record key and
// entry position (non-object entries get empty fields). Read with simdjson's on-demand reader
// without building trees; a file that cannot be read, or a part of it that is not JSON, leaves
// those records out (the caller falls back to the parsed record). max_bytes bounds the file.
using StoreFields = std::unordered_map<std::string, std::vector<SampleFields>>;
StoreFields read_store_fields(const std::string& path, std::size_t max_bytes);

class HistorySearch {
  public:
    // One listed sample as the window lists it, with its search id.
    struct Listed {
        std::string timestamp;
        int index = 0;
        bool is_object = false;
        bool text_is_string = false;
        std::string text; // as tiles::text_member reads it
        std::uint32_t id = 0;
    };

    // Forgets every sample and the fields cache; the next build reads the store file again.
    void clear();

    // Indexes every sample of the store in history order (keys ascending, entries in list order)
    // and returns them with their ids. Ids start afresh: those handed out before are void (the
    // list they were on is rebuilt from this). Records parsed in memory are read from their tree;
    // the others take their address and tags from the store file at store_path the first time,
    // and their folded text as it was on the builds after (such records never change in memory:
    // a change parses them first), so neither the file nor its fields are kept or read again.
    std::vector<Listed> build(const ResultsStore& store, const std::string& store_path);

    // Indexes one sample (matched against the query at once); returns its id.
    std::uint32_t add(std::string_view timestamp, std::string_view text, const SampleFields& fields);
    // The same from the sample's entry in a parsed record.
    std::uint32_t add_entry(std::string_view timestamp, const Json& entry);

    // Sets the query: whitespace-separated words, each of which must occur in a sample's folded
    // text, address, date or tags. A query that extends the previous one only re-checks the
    // samples that matched before. Returns whether any word is set.
    bool set_query(std::string_view query);
    bool active() const { return !terms_.empty(); }
    // Whether sample id matches the query (every sample does when no word is set).
    bool matches(std::uint32_t id) const { return terms_.empty() || (id < match_.size() && match_[id] != 0); }
    std::size_t size() const { return spans_.size(); }

  private:
    void match_all();
    bool hay_matches(std::uint32_t id) const;
    // Ends the sample whose folded fields were just appended at `offset`.
    std::uint32_t finish(std::size_t offset);

    std::string arena_; // folded haystacks end to end, fields separated by '\n'
    struct Span {
        std::size_t offset = 0;
        std::uint32_t length = 0;
    };
    std::vector<Span> spans_; // per id
    std::string folded_query_;
    std::vector<std::string> terms_;
    std::vector<std::uint8_t> match_;
    // Where the last build's samples of each record read from the file are: their ids run from
    // `first`, one per entry position, when `in_order`.
    struct FileRecord {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        bool in_order = true;
    };
    std::unordered_map<std::string, FileRecord> file_records_;
    std::string file_path_; // the store file they were read from
};

} // namespace quenor::tiles
