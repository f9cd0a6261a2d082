/*
 * Turns samples into folded, searchable text and marks which ones contain every word of a query. A
 * sample's text, URL, timestamp and tags are appended to one shared arena, and a span per id
 * records where that haystack lies. build() refills the whole set from in-memory entries, the
 * previous build's haystacks or a simdjson pass over the store file, while add() appends one
 * sample. set_query() folds its words the same way and updates one match flag per id. Ids are
 * positions in the span list, so clear() and build() invalidate earlier ones.
 */
#include "tiles/history_search.h"

#include "tiles/result_numbers.h"

#include <QString>

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace quenor::tiles {

namespace {

// Tags sit a few levels down ("Emo-cog assessment" -> "dominant_states" -> [{state}]); deeper
// structures are not walked, which also bounds the work on hostile metadata.
constexpr int TAG_DEPTH_LIMIT = 6;
// Query terms are split at whitespace, so no term can contain this character and no match can run
// from one field into the next.
constexpr char FIELD_SEPARATOR = '\n';

bool is_tag_list_name(std::string_view name) {
    return name == "tags" || name == "symbolic_tags";
}

// Appends to out without clearing it. Bytes from 0x80 up pass through unchanged, which spares
// timestamps the Unicode work of fold_into.
void fold_ascii(std::string_view in, std::string& out) {
    for (const char c : in)
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
}

// One code point folded: decomposed, its combining marks dropped, case folded. A mark on its own
// folds to nothing, so folding a text point by point gives what folding it whole gives.
std::string fold_code_point(std::string_view utf8) {
    // Decomposition has to come first: a precomposed "É" becomes E plus U+0301, the loop drops the
    // mark, and case folding leaves "e". Accented and plain spellings therefore share one folded
    // form.
    const QString decomposed = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))
                                   .normalized(QString::NormalizationForm_D);
    QString kept;
    for (const QChar c : decomposed) {
        const QChar::Category cat = c.category();
        if (cat != QChar::Mark_NonSpacing && cat != QChar::Mark_SpacingCombining &&
            cat != QChar::Mark_Enclosing)
            kept.append(c);
    }
    return kept.toCaseFolded().toStdString();
}

// The length comes from the lead byte alone, so 0xE2 gives 3. A stray continuation byte (0x80 to
// 0xBF) gives 1, which keeps fold_into moving forward through malformed input.
std::size_t utf8_sequence_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Appends the folded form to out, so a haystack can be built in place in the arena. Samples and
// queries must both pass through here, or their folded forms would stop agreeing.
void fold_into(std::string_view utf8, std::string& out) {
    // Texts repeat few distinct non-ASCII characters: each is folded once per thread.
    thread_local std::unordered_map<std::string, std::string> folded;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out.push_back(lead >= 'A' && lead <= 'Z' ? static_cast<char>(lead + ('a' - 'A'))
                                                     : static_cast<char>(lead));
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text is clipped to what is left: lead 0xE2 with two
        // bytes remaining gives min(3, 2) = 2.
        const std::size_t n = std::min(utf8_sequence_length(lead), utf8.size() - i);
        std::string point(utf8.substr(i, n));
        auto found = folded.find(point);
        if (found == folded.end())
            found = folded.emplace(point, fold_code_point(point)).first;
        out.append(found->second);
        i += n;
    }
}

void tags_from(const Json& value, int depth, std::vector<std::string>& out);

// Accepts a list or a single bare tag. A tag is either a string or an object with a string "name";
// other items are passed over without failing the walk.
void tag_list(const Json& list, std::vector<std::string>& out) {
    const auto take = [&out](const Json& item) {
        if (item.is_string()) {
            out.push_back(item.get<std::string>());
        } else if (item.is_object()) {
            const auto name = item.find("name");
            if (name != item.end() && name->is_string())
                out.push_back(name->get<std::string>());
        }
    };
    if (list.is_array()) {
        for (const Json& item : list)
            take(item);
    } else {
        take(list);
    }
}

// Collects tags in the order the walk meets them, duplicates included. The metadata itself is
// depth 0 and each nested object or array adds one, so values at depths 0 to 6 are examined and
// depth 7 returns at once.
void tags_from(const Json& value, int depth, std::vector<std::string>& out) {
    if (depth > TAG_DEPTH_LIMIT)
        return;
    if (value.is_array()) {
        for (const Json& item : value)
            tags_from(item, depth + 1, out);
        return;
    }
    if (!value.is_object())
        return;
    for (const auto& [name, member] : value.items()) {
        // A tag list is handed over whole and costs no depth, so a list found in an object at
        // depth 6 is still read.
        if (is_tag_list_name(name)) {
            tag_list(member, out);
        } else if (name == "dominant_states" && member.is_array()) {
            for (const Json& state : member) {
                // For a non-object state the iterator is only a placeholder; the is_object() test
                // in the condition below must stay first so that it is never dereferenced.
                const auto s = state.is_object() ? state.find("state") : state.end();
                if (state.is_object() && s != state.end() && s->is_string())
                    out.push_back(s->get<std::string>());
            }
        } else {
            tags_from(member, depth + 1, out);
        }
    }
}

namespace od = simdjson::ondemand;

// The same walk over the on-demand reader; every value it does not need is skipped unread.
simdjson::error_code od_tag_list(od::value list, std::vector<std::string>& out) {
    // Only errors met while reading the JSON are returned. An item of another type, or a "name"
    // that is not a string, adds nothing and still counts as success.
    const auto take = [&out](od::value item) -> simdjson::error_code {
        od::json_type type;
        if (auto error = item.type().get(type))
            return error;
        if (type == od::json_type::string) {
            // The view points into the parser's own buffer, so the text is copied into out rather
            // than kept as a view.
            std::string_view s;
            if (auto error = item.get_string().get(s))
                return error;
            out.emplace_back(s);
        } else if (type == od::json_type::object) {
            od::object object;
            if (auto error = item.get_object().get(object))
                return error;
            // The on-demand reader moves forward through the document, so the fields are taken as
            // they come instead of being looked up by name.
            for (auto field : object) {
                std::string_view key;
                if (auto error = field.unescaped_key().get(key))
                    return error;
                if (key != "name")
                    continue;
                std::string_view s;
                if (field.value().get_string().get(s) == simdjson::SUCCESS)
                    out.emplace_back(s);
            }
        }
        return simdjson::SUCCESS;
    };
    od::json_type type;
    if (auto error = list.type().get(type))
        return error;
    if (type != od::json_type::array)
        return take(list);
    od::array items;
    if (auto error = list.get_array().get(items))
        return error;
    for (auto item : items) {
        od::value v;
        if (auto error = item.get(v))
            return error;
        if (auto error = take(v))
            return error;
    }
    return simdjson::SUCCESS;
}

// Returns the first reading error so that od_record can abandon the whole record. Reaching the
// depth limit is success: the deeper value is left unread and the reader skips it.
simdjson::error_code od_tags_from(od::value value, int depth, std::vector<std::string>& out) {
    if (depth > TAG_DEPTH_LIMIT)
        return simdjson::SUCCESS;
    // Asking for the type does not consume the value, so it can still be opened below as an array
    // or object.
    od::json_type type;
    if (auto error = value.type().get(type))
        return error;
    if (type == od::json_type::array) {
        od::array items;
        if (auto error = value.get_array().get(items))
            return error;
        for (auto item : items) {
            od::value v;
            if (auto error = item.get(v))
                return error;
            if (auto error = od_tags_from(v, depth + 1, out))
                return error;
        }
        return simdjson::SUCCESS;
    }
    if (type != od::json_type::object)
        return simdjson::SUCCESS;
    od::object object;
    if (auto error = value.get_object().get(object))
        return error;
    for (auto field : object) {
        std::string_view name;
        if (auto error = field.unescaped_key().get(name))
            return error;
        od::value member = field.value();
        if (is_tag_list_name(name)) {
            if (auto error = od_tag_list(member, out))
                return error;
        } else if (name == "dominant_states") {
            // A value that is not an array is a type mismatch, not broken JSON, so the walk goes
            // on with the next field.
            od::array states;
            if (member.get_array().get(states) != simdjson::SUCCESS)
                continue;
            for (auto state : states) {
                od::object s;
                if (state.get_object().get(s) != simdjson::SUCCESS)
                    continue;
                for (auto f : s) {
                    std::string_view key;
                    if (auto error = f.unescaped_key().get(key))
                        return error;
                    std::string_view text;
                    // The key is tested before the value is touched, so other members of the state
                    // are skipped without being parsed.
                    if (key == "state" && f.value().get_string().get(text) == simdjson::SUCCESS)
                        out.emplace_back(text);
                }
            }
        } else if (auto error = od_tags_from(member, depth + 1, out)) {
            return error;
        }
    }
    return simdjson::SUCCESS;
}

// Fills fields from one selection entry. A "url" that is not a string leaves the URL empty, while
// an error inside "metadata" is passed up and fails the record.
simdjson::error_code od_entry(od::value entry, SampleFields& fields) {
    od::object object;
    if (entry.get_object().get(object) != simdjson::SUCCESS)
        return simdjson::SUCCESS; // not an object: listed without fields
    for (auto field : object) {
        std::string_view name;
        if (auto error = field.unescaped_key().get(name))
            return error;
        if (name == "url") {
            std::string_view url;
            if (field.value().get_string().get(url) == simdjson::SUCCESS)
                fields.url.assign(url);
        } else if (name == "metadata") {
            if (auto error = od_tags_from(field.value(), 0, fields.tags))
                return error;
        }
    }
    return simdjson::SUCCESS;
}

// Appends one SampleFields per element of "selections", even for elements that are not objects,
// because build() finds a sample's fields by its index in that list. A record that is not an
// object, or has no such array, succeeds with nothing added.
simdjson::error_code od_record(od::value record, std::vector<SampleFields>& out) {
    od::object object;
    if (record.get_object().get(object) != simdjson::SUCCESS)
        return simdjson::SUCCESS;
    for (auto field : object) {
        std::string_view name;
        if (auto error = field.unescaped_key().get(name))
            return error;
        if (name != "selections")
            continue;
        od::array entries;
        if (field.value().get_array().get(entries) != simdjson::SUCCESS)
            return simdjson::SUCCESS;
        for (auto item : entries) {
            od::value entry;
            if (auto error = item.get(entry))
                return error;
            SampleFields fields;
            if (auto error = od_entry(entry, fields))
                return error;
            out.push_back(std::move(fields));
        }
    }
    return simdjson::SUCCESS;
}

} // namespace

// The folded form used for queries. It can be shorter than the input, or empty when the input
// holds nothing but combining marks.
std::string fold_for_search(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    fold_into(utf8, out);
    return out;
}

std::vector<std::string> metadata_tags(const Json& metadata) {
    std::vector<std::string> out;
    tags_from(metadata, 0, out);
    return out;
}

// In-memory counterpart of od_entry: a missing or mistyped member leaves its field empty, so any
// JSON value gives a usable result.
SampleFields sample_fields(const Json& entry) {
    SampleFields fields;
    if (!entry.is_object())
        return fields;
    const auto url = entry.find("url");
    if (url != entry.end() && url->is_string())
        fields.url = url->get<std::string>();
    const auto metadata = entry.find("metadata");
    if (metadata != entry.end())
        fields.tags = metadata_tags(*metadata);
    return fields;
}

// Maps each top-level key of the store file to the fields of its samples. A missing, empty,
// oversized or unreadable file gives an empty map, and the caller cannot tell these cases apart.
StoreFields read_store_fields(const std::string& path, std::size_t max_bytes) {
    StoreFields out;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > max_bytes)
        return out;
    // simdjson needs spare bytes after the text, which padded_string provides. The text and the
    // parser must both outlive the document, since it reads from them lazily.
    simdjson::padded_string text;
    if (simdjson::padded_string::load(path).get(text) != simdjson::SUCCESS)
        return out;
    od::parser parser;
    od::document doc;
    if (parser.iterate(text).get(doc) != simdjson::SUCCESS)
        return out;
    od::object records;
    if (doc.get_object().get(records) != simdjson::SUCCESS)
        return out;
    // A record read to its end counts; one cut short by an error is left to the caller's fallback.
    for (auto field : records) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS)
            break;
        // Entries are gathered locally and stored only after the record succeeds, so a half-read
        // record never appears in the map with too few samples.
        std::vector<SampleFields> entries;
        if (od_record(field.value(), entries) != simdjson::SUCCESS)
            break;
        out[std::string(key)] = std::move(entries);
    }
    return out;
}

// The query terms are kept, so samples added afterwards are matched against the current query at
// once. With the spans and file records gone, the next build has nothing to reuse.
void HistorySearch::clear() {
    arena_.clear();
    spans_.clear();
    match_.clear();
    file_records_.clear();
    file_path_.clear();
}

// Appends one haystack in the order text, URL, timestamp, tags. Text "Café", URL "u", timestamp
// "2024-01" and tag "Calm" give "cafe", "u", "2024-01" and "calm" with a newline between
// neighbours, 19 bytes in all.
std::uint32_t HistorySearch::add(std::string_view timestamp, std::string_view text,
                                 const SampleFields& fields) {
    Span span;
    span.offset = arena_.size();
    fold_into(text, arena_);
    arena_.push_back(FIELD_SEPARATOR);
    fold_into(fields.url, arena_);
    arena_.push_back(FIELD_SEPARATOR);
    fold_ascii(timestamp, arena_);
    for (const std::string& tag : fields.tags) {
        arena_.push_back(FIELD_SEPARATOR);
        fold_into(tag, arena_);
    }
    return finish(span.offset);
}

// Closes the haystack that starts at offset and runs to the end of the arena, so its bytes must
// already be appended and nothing after them. The id returned is the new span's index.
std::uint32_t HistorySearch::finish(std::size_t offset) {
    Span span;
    span.offset = offset;
    span.length = static_cast<std::uint32_t>(arena_.size() - offset);
    // Pushed after the length is taken, so this newline lies outside the span and merely separates
    // it from the next haystack.
    arena_.push_back(FIELD_SEPARATOR);
    const auto id = static_cast<std::uint32_t>(spans_.size());
    spans_.push_back(span);
    // Without a query match_ stays empty. With one, it must keep the same length as spans_, since
    // set_query() compares the two before it narrows.
    if (!terms_.empty()) {
        match_.resize(spans_.size(), 0);
        match_[id] = hay_matches(id) ? 1 : 0;
    }
    return id;
}

std::uint32_t HistorySearch::add_entry(std::string_view timestamp, const Json& entry) {
    return add(timestamp, text_member(entry, "text"), sample_fields(entry));
}

// Lists the store's samples and rebuilds the search data for them. Samples with an entry in memory
// are folded afresh; the others reuse the previous build's haystack where possible and otherwise
// take their fields from the file.
std::vector<HistorySearch::Listed> HistorySearch::build(const ResultsStore& store,
                                                        const std::string& store_path) {
    std::vector<ResultsStore::Sample> samples = store.samples();
    // The last build's haystacks, for the records read from the same file.
    std::string old_arena;
    std::vector<Span> old_spans;
    std::unordered_map<std::string, FileRecord> old_records;
    // Old haystacks are kept only when the path is the same; for another file these three stay
    // empty and nothing is reused. They are moved out before the members are cleared because their
    // spans index the old arena.
    if (store_path == file_path_) {
        old_arena.swap(arena_);
        old_spans.swap(spans_);
        old_records.swap(file_records_);
    }
    arena_.clear();
    spans_.clear();
    match_.clear();
    file_records_.clear();
    file_path_ = store_path;
    // A rebuild reserves the old size plus an eighth, so 8000 bytes become 9000. With no old arena
    // the guess is 128 bytes per sample.
    arena_.reserve(old_arena.empty() ? samples.size() * 128 : old_arena.size() + old_arena.size() / 8);
    spans_.reserve(samples.size());

    // The file is read at most once per build, and only when a sample without an entry cannot be
    // reused. If all of them can, it is not opened.
    StoreFields file_fields;
    bool file_read = false;
    static const SampleFields NONE;
    std::vector<Listed> out;
    out.reserve(samples.size());
    const std::string* fields_key = nullptr;
    const std::vector<SampleFields>* fields_list = nullptr;
    const FileRecord* reused = nullptr;
    FileRecord* listed_from_file = nullptr;
    for (ResultsStore::Sample& s : samples) {
        Listed item;
        item.timestamp = *s.key;
        item.index = s.index;
        item.is_object = s.is_object;
        if (s.entry) {
            item.text = s.entry->is_object() ? text_member(*s.entry, "text") : std::string();
            const auto text = s.entry->is_object() ? s.entry->find("text") : s.entry->end();
            item.text_is_string = s.entry->is_object() && text != s.entry->end() && text->is_string();
            item.id = add(item.timestamp, item.text, sample_fields(*s.entry));
        } else {
            item.text_is_string = s.text_is_string;
            item.text = std::move(s.text);
            // The per-record state is reset when the key pointer changes, which relies on a
            // record's samples arriving in one run that shares the same key object.
            if (fields_key != s.key) {
                fields_key = s.key;
                listed_from_file = &file_records_[*s.key];
                // Remembers the id the record's first file-backed sample will get, so the next
                // build can find sample i at first + i.
                listed_from_file->first = static_cast<std::uint32_t>(spans_.size());
                const auto old = old_records.find(*s.key);
                reused = old != old_records.end() && old->second.in_order ? &old->second : nullptr;
                fields_list = nullptr;
            }
            // That lookup works only if indices run 0, 1, 2 without gaps. If sample 1 has an
            // in-memory entry, sample 2 arrives while count is 1, the record is marked out of
            // order, and the next build does not reuse it.
            if (s.index < 0 || static_cast<std::uint32_t>(s.index) != listed_from_file->count)
                listed_from_file->in_order = false;
            ++listed_from_file->count;
            if (reused && s.index >= 0 && static_cast<std::uint32_t>(s.index) < reused->count) {
                // With first = 10 and index 2 this picks old span 12. Its bytes are already
                // folded, so they are copied as they are and only need a new span.
                const Span& was = old_spans[reused->first + static_cast<std::uint32_t>(s.index)];
                const std::size_t offset = arena_.size();
                arena_.append(old_arena, was.offset, was.length);
                item.id = finish(offset);
                out.push_back(std::move(item));
                continue;
            }
            // Null means the current record's fields have not been found yet. Once found, the list
            // serves the record's remaining samples.
            if (!fields_list) {
                if (!file_read) {
                    // Our own file, which the store reads unbounded too; the cap only guards the
                    // address space.
                    constexpr std::size_t STORE_FILE_LIMIT = std::size_t{4} << 30;
                    file_fields = read_store_fields(store_path, STORE_FILE_LIMIT);
                    file_read = true;
                }
                const auto found = file_fields.find(*s.key);
                fields_list = found == file_fields.end() ? nullptr : &found->second;
                if (!fields_list) {
                    // Not in the file as read (it was changed by another program since): the
                    // record itself says it, parsed once.
                    if (const Json* record = store.find(*s.key)) {
                        std::vector<SampleFields> fields;
                        const auto list = record->is_object() ? record->find("selections") : record->end();
                        if (record->is_object() && list != record->end() && list->is_array())
                            for (const Json& entry : *list)
                                fields.push_back(sample_fields(entry));
                        fields_list = &(file_fields[*s.key] = std::move(fields));
                    }
                }
            }
            // When the list is missing or too short for this index, the sample gets empty fields
            // and remains searchable by its text and timestamp.
            const bool known =
                fields_list && s.index >= 0 && static_cast<std::size_t>(s.index) < fields_list->size();
            item.id = add(item.timestamp, item.text,
                          known ? (*fields_list)[static_cast<std::size_t>(s.index)] : NONE);
        }
        out.push_back(std::move(item));
    }
    // A first build grows the arena by doubling; what it will not use is given back.
    if (arena_.capacity() - arena_.size() > arena_.size() / 4)
        arena_.shrink_to_fit();
    if (!terms_.empty())
        match_all();
    return out;
}

// Each term must occur somewhere in the haystack, in any field and also inside a longer word: "sun
// calm" matches a sample with "sunrise" in its text and the tag "calm".
bool HistorySearch::hay_matches(std::uint32_t id) const {
    const Span& span = spans_[id];
    const std::string_view hay(arena_.data() + span.offset, span.length);
    for (const std::string& term : terms_)
        if (hay.find(term) == std::string_view::npos)
            return false;
    return true;
}

void HistorySearch::match_all() {
    match_.assign(spans_.size(), 0);
    for (std::uint32_t id = 0; id < spans_.size(); ++id)
        match_[id] = hay_matches(id) ? 1 : 0;
}

// Returns whether a filter is in force. A query that folds to no words drops the terms and flags
// and returns false, so an empty match_ then means no filter rather than no matches.
bool HistorySearch::set_query(std::string_view query) {
    // Folding before splitting means the terms are already in haystack form: "Café  Été" yields
    // "cafe" and "ete".
    std::string folded = fold_for_search(query);
    std::vector<std::string> terms;
    std::size_t i = 0;
    while (i < folded.size()) {
        while (i < folded.size() && std::isspace(static_cast<unsigned char>(folded[i])))
            ++i;
        std::size_t j = i;
        while (j < folded.size() && !std::isspace(static_cast<unsigned char>(folded[j])))
            ++j;
        if (j > i)
            terms.emplace_back(folded, i, j - i);
        i = j;
    }
    if (terms.empty()) {
        terms_.clear();
        folded_query_.clear();
        match_.clear();
        return false;
    }
    // Every word of the previous query is contained in one of the new query's words: a sample
    // that failed before fails now, so only the earlier matches are checked again.
    const bool narrowing = !terms_.empty() && folded.size() >= folded_query_.size() &&
                           folded.compare(0, folded_query_.size(), folded_query_) == 0 &&
                           match_.size() == spans_.size();
    // Replaced only after the narrowing test, which needs the previous terms and folded query.
    terms_ = std::move(terms);
    folded_query_ = std::move(folded);
    // Going from "sun" to "sun r" extends the old query and narrows; going from "sun" to "sub"
    // does not, so samples rejected earlier must be tested again.
    if (!narrowing) {
        match_all();
        return true;
    }
    // This pass can only clear flags, never set them, which is why it is limited to the narrowing
    // case.
    for (std::uint32_t id = 0; id < spans_.size(); ++id)
        if (match_[id])
            match_[id] = hay_matches(id) ? 1 : 0;
    return true;
}

} // namespace quenor::tiles
